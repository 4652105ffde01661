/*
 * Registers the server's event source on each call, reports the entry with the text as its only
 * ANSI insertion string and deregisters, returning the report's error ahead of a deregistration
 * error.
 */
#include "alert_server/log_event.h"

#include "alert_server/identifiers.h"
#include "platform/core/errors.h"
#include "platform/eventlog/eventlog.h"

LONG LogEvent(WORD type, DWORD id, const std::string& text) {
  if (type != 1 && type != 2 && type != 4 && type != 8 && type != 16) return E_INVALIDARG;
  if (id == 0) return E_INVALIDARG;
  HANDLE source = RegisterEventSourceW(nullptr, kEventSource);
  if (source == nullptr) return static_cast<LONG>(GetLastError());
  LPCSTR strings[] = {text.c_str()};
  const BOOL reported = ReportEventA(source, type, 0, id, nullptr, 1, 0, strings, nullptr);
  // This is read before deregistering, which may change the last error.
  const DWORD reportError = reported ? 0 : GetLastError();
  const BOOL deregistered = DeregisterEventSource(source);
  if (!reported) return static_cast<LONG>(reportError);
  if (!deregistered) return static_cast<LONG>(GetLastError());
  return 0;
}
