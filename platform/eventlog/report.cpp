// Event sources and reporting: RegisterEventSourceW, ReportEventA/W, DeregisterEventSource.
#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/core/handles.h"
#include "platform/core/root.h"
#include "platform/core/text.h"
#include "platform/core/time.h"
#include "platform/eventlog/eventlog.h"
#include "platform/eventlog/format.h"
#include "platform/eventlog/store.h"
#include "platform/eventlog/syslog_sink.h"
#include "platform/registry/key.h"
#include "platform/registry/registry.h"

namespace {

// What a source handle names: the source and the log it reports to, fixed at registration.
class EventSource : public HandleObject {
 public:
  EventSource(std::u16string name, std::string logPath) : name_(std::move(name)), logPath_(std::move(logPath)) {}
  const std::u16string& name() const { return name_; }
  const std::string& logPath() const { return logPath_; }

 private:
  const std::u16string name_;
  const std::string logPath_;
};

// Sets the thread's last error and returns FALSE, so that a failing path can end with `return
// Fail(code)`.
BOOL Fail(LONG error) {
  SetLastError(static_cast<DWORD>(error));
  return FALSE;
}

// Null, empty, or this computer's name with or without the leading "\\".
bool IsThisMachine(LPCWSTR serverName) {
  std::u16string_view name = WideView(serverName);
  // Only one leading "\\" is removed. "\\" alone and "" both count as this machine.
  if (name.substr(0, 2) == u"\\\\") name.remove_prefix(2);
  if (name.empty()) return true;
  WCHAR own[64];
  // The size goes in as the buffer length; on success it comes back as the name's length without
  // the terminator. If GetComputerNameW fails, the name counts as another machine.
  DWORD size = 64;
  return GetComputerNameW(own, &size) && EqualNoCase(name, std::u16string_view(own, size));
}

// Only these six single types are accepted; any other value, including flags combined, fails with
// ERROR_INVALID_PARAMETER.
bool ValidType(WORD type) {
  switch (type) {
    case EVENTLOG_SUCCESS:
    case EVENTLOG_ERROR_TYPE:
    case EVENTLOG_WARNING_TYPE:
    case EVENTLOG_INFORMATION_TYPE:
    case EVENTLOG_AUDIT_SUCCESS:
    case EVENTLOG_AUDIT_FAILURE: return true;
    default: return false;
  }
}

// Checks the counts against the pointers before anything is read through them.
template <class Char>
bool ValidArrays(WORD numStrings, const Char* const* strings, DWORD dataSize, LPCVOID rawData) {
  // A null array is allowed only with a zero count; with counts it must hold non-null strings.
  if (numStrings > 0 && strings == nullptr) return false;
  for (WORD i = 0; i < numStrings; ++i)
    if (strings[i] == nullptr) return false;
  return dataSize == 0 || rawData != nullptr;
}

bool WithinLimits(const EventLogEntry& e) {
  std::size_t bytes = e.data.size();
  for (const auto& s : e.strings) {
    if (s.size() > kMaxEventStringLength) return false;
    // Each string is counted as UTF-16 units plus its terminator, 2 bytes each. For example,
    // strings of 3 and 1 units with 10 data bytes total 10 + 8 + 4 = 22 bytes.
    bytes += (s.size() + 1) * 2;
  }
  return bytes <= kMaxEventEntryBytes;
}

// Stores the entry, then sends it to syslog. Syslog gets the entry also when the store
// fails, so that a broken log still leaves a trace on the host.
LONG Report(const EventSource& source, EventLogEntry& entry) {
  // The source name and the time are always set here, replacing whatever the caller filled in. The
  // record number comes from AppendEntry.
  entry.source = source.name();
  entry.timeGenerated = FileTimeNow();
  std::shared_ptr<evt::LogStore> store;
  LONG r = evt::OpenLogStore(source.logPath(), true, &store);
  // true creates the log and its directory when missing. An error from opening or appending is
  // kept in r, but the syslog line below is still sent.
  if (r == ERROR_SUCCESS) r = evt::AppendEntry(*store, entry, ApplicationLogMaxSize(), &entry.recordNumber);
  evt::MessageFiles files;
  evt::SendToSyslog(entry.source, entry.type, entry.eventId, files.Text(entry.source, entry.eventId, entry.strings));
  return r;
}

// Shared by ReportEventW and ReportEventA; `convert` turns each caller string into UTF-16, and
// everything else is the same for both.
template <class Char, class Convert>
BOOL ReportEventT(HANDLE eventLog, WORD type, WORD category, DWORD eventId, WORD numStrings, DWORD dataSize,
                  const Char* const* strings, LPCVOID rawData, Convert convert) {
  const auto source = LookupHandleAs<EventSource>(eventLog);
  if (!source) return Fail(ERROR_INVALID_HANDLE);
  if (!ValidType(type) || !ValidArrays(numStrings, strings, dataSize, rawData)) return Fail(ERROR_INVALID_PARAMETER);
  try {
    EventLogEntry entry;
    entry.type = type;
    entry.category = category;
    entry.eventId = eventId;
    for (WORD i = 0; i < numStrings; ++i) entry.strings.push_back(convert(strings[i]));
    const auto* data = static_cast<const BYTE*>(rawData);
    // Checking dataSize before copying means an oversized count fails without allocating.
    // WithinLimits then checks strings and data together.
    if (dataSize > kMaxEventEntryBytes) return Fail(ERROR_INVALID_PARAMETER);
    entry.data.assign(data, data + dataSize);
    if (!WithinLimits(entry)) return Fail(ERROR_INVALID_PARAMETER);
    const LONG r = Report(*source, entry);
    return r == ERROR_SUCCESS ? TRUE : Fail(r);
  } catch (const std::bad_alloc&) {
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
}

}  // namespace

std::string ApplicationLogPath() { return PlatPath("system32/winevt/Application.db"); }

DWORD ApplicationLogMaxSize() {
  UniqueKey key;
  DWORD value = 0;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application", 0,
                    KEY_QUERY_VALUE, key.out()) != ERROR_SUCCESS ||
      reg::ReadDword(key.get(), u"MaxSize", &value) != ERROR_SUCCESS)
    return kDefaultEventLogMaxSize;
  // A stored value below the minimum is raised to it, so MaxSize 0 gives kMinEventLogMaxSize. A
  // missing key or value gives the default.
  return std::max(value, kMinEventLogMaxSize);
}

// Any source name is accepted without looking it up; every handle reports to the Application log.
HANDLE RegisterEventSourceW(LPCWSTR serverName, LPCWSTR sourceName) {
  if (WideLength(sourceName) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (!IsThisMachine(serverName)) {
    SetLastError(RPC_S_SERVER_UNAVAILABLE);
    return nullptr;
  }
  try {
    // The handle keeps the EventSource alive through its shared_ptr until CloseHandle.
    return InsertHandle(std::make_shared<EventSource>(std::u16string(WideView(sourceName)), ApplicationLogPath()));
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

BOOL ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PSID, WORD numStrings, DWORD dataSize,
                  LPCWSTR* strings, LPVOID rawData) {
  return ReportEventT(eventLog, type, category, eventId, numStrings, dataSize, strings, rawData,
                      [](LPCWSTR s) { return std::u16string(WideView(s)); });
}

BOOL ReportEventA(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PSID, WORD numStrings, DWORD dataSize,
                  LPCSTR* strings, LPVOID rawData) {
  return ReportEventT(eventLog, type, category, eventId, numStrings, dataSize, strings, rawData,
                      [](LPCSTR s) { return ToUtf16(s); });
}

BOOL DeregisterEventSource(HANDLE eventLog) {
  // The type is checked first so that a handle of another kind is refused with
  // ERROR_INVALID_HANDLE rather than closed.
  if (!LookupHandleAs<EventSource>(eventLog)) return Fail(ERROR_INVALID_HANDLE);
  return CloseHandle(eventLog);
}
