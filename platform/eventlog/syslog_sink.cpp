#include "platform/eventlog/syslog_sink.h"

#include <syslog.h>

#include <mutex>

#include "platform/core/text.h"
#include "platform/eventlog/eventlog.h"

namespace evt {
namespace {

int Priority(WORD type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE: return LOG_ERR;
    case EVENTLOG_WARNING_TYPE: return LOG_WARNING;
    default: return LOG_INFO;
  }
}

// One syslog line: each run of line breaks becomes one blank, none at the end.
std::string OneLine(const std::u16string& text) {
  std::string out;
  bool pendingBlank = false;
  for (const char c : ToUtf8(text)) {
    if (c == '\r' || c == '\n') {
      pendingBlank = !out.empty();
      continue;
    }
    if (pendingBlank) out += ' ';
    pendingBlank = false;
    out += c;
  }
  return out;
}

}  // namespace

void SendToSyslog(const std::u16string& source, WORD type, DWORD eventId, const std::u16string& text) {
  const std::string ident = ToUtf8(source);
  const std::string line = "event " + std::to_string(eventId & 0xFFFF) + ": " + OneLine(text);
  // The ident is process-wide state of the C library and openlog keeps the pointer, not a
  // copy: the lock keeps each source's ident in place until its line is sent and closelog
  // has dropped it.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  openlog(ident.c_str(), LOG_PID, LOG_USER);
  syslog(LOG_USER | Priority(type), "%s", line.c_str());
  closelog();
}

}  // namespace evt
