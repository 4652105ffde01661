#include "alert_server/outbox_worker.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>

#include "alert_server/log_event.h"
#include "alert_server/mail_job.h"
#include "alert_server/server_lifetime.h"
#include "platform/core/text.h"
#include "platform/mail/mail.h"
#include "platform/mail/outbox.h"

namespace {

std::mutex g_mutex;
bool g_holding = false;  // this thread holds a server reference for the waiting mail
bool g_started = false;
int g_wake = -1;  // eventfd: new mail, or the end
bool g_stop = false;
std::thread g_thread;

// Takes or gives back the server reference as the outbox now holds mail or not. Under the
// mutex, so that mail kept by a SendMail after the look cannot lose its reference.
void UpdateHold() {
  bool release = false;
  {
    const std::lock_guard<std::mutex> lock(g_mutex);
    const bool hasMail = MailOutboxHasMail();
    if (hasMail && !g_holding) ServerLock();
    release = !hasMail && g_holding;
    g_holding = hasMail;
  }
  if (release) ServerUnlock();  // may end the server: outside the mutex
}

std::string Quoted(const std::u16string& subject) { return "\"" + ToUtf8(subject) + "\""; }

// The event log's text for a message delivered `lateMs` after it was first tried.
std::string DeliveredText(const std::u16string& subject, long long lateMs, int attempts) {
  const long long seconds = lateMs / 1000;
  char late[64];
  if (seconds >= 3600) std::snprintf(late, sizeof late, "%lld h %02lld min", seconds / 3600, seconds / 60 % 60);
  else if (seconds >= 60) std::snprintf(late, sizeof late, "%lld min %02lld s", seconds / 60, seconds % 60);
  else std::snprintf(late, sizeof late, "%lld.%03lld s", seconds, lateMs % 1000);
  return "The alert mail " + Quoted(subject) + " was delivered from the outbox " + late + " late, after " +
         std::to_string(attempts) + (attempts == 1 ? " failed attempt." : " failed attempts.");
}

void Report(const MailOutboxEntry& entry, MailOutboxOutcome outcome, const std::u16string& description) {
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  if (outcome == MailOutboxOutcome::kDelivered)
    LogEvent(4, kMsgMailNotice, DeliveredText(entry.subject, now - entry.created, entry.attempts));
  else if (outcome == MailOutboxOutcome::kGivenUp)
    LogEvent(1, kMsgMailError,
             "The alert mail " + Quoted(entry.subject) + " was given up after " + std::to_string(entry.attempts) +
                 " attempts: " + ToUtf8(description));
}

void Run() {
  MailOutboxRemoveLeftovers();
  MailOutboxWatch watch;
  for (;;) {
    {
      const std::lock_guard<std::mutex> lock(g_mutex);
      if (g_stop) return;
    }
    const auto next = MailOutboxPass(ConfigureRetry, Report);
    UpdateHold();
    int timeout = -1;
    if (next) {
      const auto now =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count();
      timeout = static_cast<int>(std::clamp<long long>(*next - now, 0, INT_MAX));
    }
    // Without a watch, changes by other processes (notifyctl) are seen at the next due time.
    if (!watch.ok() && timeout < 0) timeout = 60000;
    watch.Wait(g_wake, timeout);
    std::uint64_t count;
    while (read(g_wake, &count, sizeof count) > 0) {}
  }
}

}  // namespace

void StartOutbox() {
  g_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  UpdateHold();
  {
    const std::lock_guard<std::mutex> lock(g_mutex);
    g_started = true;
  }
  g_thread = std::thread(Run);
}

void NoteOutboxMail() {
  {
    const std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_started) return;
    if (!g_holding) ServerLock();
    g_holding = true;
  }
  const std::uint64_t one = 1;
  if (write(g_wake, &one, sizeof one) < 0) {}
}

void StopOutbox() {
  {
    const std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_started) return;
    g_stop = true;
  }
  const std::uint64_t one = 1;
  if (write(g_wake, &one, sizeof one) < 0) {}
  g_thread.join();
  close(g_wake);
}
