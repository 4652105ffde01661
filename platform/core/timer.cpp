#include "platform/core/timer.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// One timer. Its thread holds a reference, so a timer whose thread was detached (killed from
// its own callback, or a one-shot timer that has fired) stays alive until that thread ends.
struct Timer {
  UINT id = 0;
  LPTIMECALLBACK callback = nullptr;
  DWORD_PTR user = 0;
  Clock::duration period{};
  bool periodic = false;

  std::mutex mu;
  std::condition_variable wake;
  bool killed = false;
  std::thread thread;
};

std::mutex& TableMutex() {
  static std::mutex mu;
  return mu;
}

std::map<UINT, std::shared_ptr<Timer>>& Table() {
  static auto* table = new std::map<UINT, std::shared_ptr<Timer>>;  // outlives detached timer threads
  return *table;
}

UINT NextId() {
  static UINT next = 0;
  do ++next;
  while (next == 0 || Table().count(next) != 0);
  return next;
}

// Takes the timer out of the table; true when this call did, so exactly one caller ends it.
bool Unlist(const std::shared_ptr<Timer>& timer) {
  std::lock_guard lock(TableMutex());
  auto it = Table().find(timer->id);
  if (it == Table().end() || it->second != timer) return false;
  Table().erase(it);
  return true;
}

void Run(std::shared_ptr<Timer> timer) {
  std::unique_lock lock(timer->mu);
  auto due = Clock::now() + timer->period;
  for (;;) {
    if (timer->wake.wait_until(lock, due, [&] { return timer->killed; })) return;
    lock.unlock();
    timer->callback(timer->id, 0, timer->user, 0, 0);
    lock.lock();
    if (!timer->periodic) break;
    // Ticks that fell due while the callback ran are dropped: the next one is the first
    // still in the future, so a long callback is never followed by a burst.
    const auto now = Clock::now();
    due += timer->period;
    if (due <= now) due += ((now - due) / timer->period + 1) * timer->period;
  }
  // A one-shot timer ends itself once it has fired, unless a kill got there first.
  lock.unlock();
  if (Unlist(timer)) timer->thread.detach();
}

}  // namespace

double TimerScale() {
  const char* text = std::getenv("PLAT_TIMER_SCALE");
  if (text == nullptr || *text == '\0') return 1.0;
  char* end = nullptr;
  const double scale = std::strtod(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(scale) || scale <= 0) return 1.0;
  return scale;
}

DWORD ScaledMilliseconds(DWORD milliseconds) {
  const double scaled = std::floor(static_cast<double>(milliseconds) / TimerScale());
  if (scaled < 1) return 1;
  if (scaled >= static_cast<double>(std::numeric_limits<DWORD>::max())) return std::numeric_limits<DWORD>::max();
  return static_cast<DWORD>(scaled);
}

MMRESULT timeSetEvent(UINT delay, UINT /*resolution*/, LPTIMECALLBACK callback, DWORD_PTR user, UINT flags) {
  if (delay == 0 || callback == nullptr || (flags & ~TIME_PERIODIC) != 0) return 0;
  auto timer = std::make_shared<Timer>();
  timer->callback = callback;
  timer->user = user;
  timer->period = std::chrono::milliseconds(ScaledMilliseconds(delay));
  timer->periodic = (flags & TIME_PERIODIC) != 0;

  std::lock_guard tableLock(TableMutex());
  timer->id = NextId();
  // The thread starts by taking the timer's lock, so `thread` is assigned before it can look.
  std::lock_guard timerLock(timer->mu);
  try {
    timer->thread = std::thread(Run, timer);
  } catch (const std::system_error&) {
    return 0;
  }
  Table()[timer->id] = timer;
  return timer->id;
}

MMRESULT timeKillEvent(UINT timerId) {
  std::shared_ptr<Timer> timer;
  {
    std::lock_guard lock(TableMutex());
    auto it = Table().find(timerId);
    if (it == Table().end()) return MMSYSERR_INVALPARAM;
    timer = it->second;
    Table().erase(it);
  }
  {
    std::lock_guard lock(timer->mu);
    timer->killed = true;
  }
  timer->wake.notify_all();
  // From the timer's own callback the thread cannot wait for itself: it ends when the
  // callback returns and sees the kill. From elsewhere, wait for a callback under way so the
  // caller may release what the callback uses as soon as this returns.
  if (timer->thread.get_id() == std::this_thread::get_id()) timer->thread.detach();
  else timer->thread.join();
  return TIMERR_NOERROR;
}
