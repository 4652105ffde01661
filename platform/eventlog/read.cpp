// Reading the Application log: the stored entries, each with its text formed as a viewer forms
// it, at the time of reading, from the source's message file as it is now.
#include <memory>
#include <new>

#include "platform/eventlog/eventlog.h"
#include "platform/eventlog/format.h"
#include "platform/eventlog/store.h"

LONG ForEachEventLogEntry(const EventLogQuery& query, const std::function<bool(const EventLogEntry&)>& each) noexcept {
  if (!each) return ERROR_INVALID_PARAMETER;
  try {
    std::shared_ptr<evt::LogStore> store;
    const LONG r = evt::OpenLogStore(ApplicationLogPath(), false, &store);
    if (r == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;  // nothing reported yet
    if (r != ERROR_SUCCESS) return r;
    evt::MessageFiles files;  // each source's files are loaded once for the whole walk
    return evt::ForEachEntry(*store, query, [&](EventLogEntry& e) {
      e.message = files.Text(e.source, e.eventId, e.strings, &e.fromMessageFile);
      return each(e);
    });
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

LONG ReadEventLogEntries(const EventLogQuery& query, std::vector<EventLogEntry>* entries) noexcept {
  if (entries == nullptr) return ERROR_INVALID_PARAMETER;
  try {
    entries->clear();
    const LONG r = ForEachEventLogEntry(query, [&](const EventLogEntry& e) {
      entries->push_back(e);
      return true;
    });
    if (r != ERROR_SUCCESS) entries->clear();
    return r;
  } catch (const std::bad_alloc&) {
    entries->clear();
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}
