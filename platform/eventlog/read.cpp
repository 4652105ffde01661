// Reading the Application log: the stored entries, each with its text formed as a viewer forms
// it, at the time of reading, from the source's message file as it is now.
#include <memory>
#include <new>

#include "platform/eventlog/eventlog.h"
#include "platform/eventlog/format.h"
#include "platform/eventlog/store.h"

LONG ReadEventLogEntries(const EventLogQuery& query, std::vector<EventLogEntry>* entries) noexcept {
  if (entries == nullptr) return ERROR_INVALID_PARAMETER;
  try {
    entries->clear();
    std::shared_ptr<evt::LogStore> store;
    LONG r = evt::OpenLogStore(ApplicationLogPath(), false, &store);
    if (r == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;  // nothing reported yet
    if (r == ERROR_SUCCESS) r = evt::ReadEntries(*store, query, entries);
    if (r != ERROR_SUCCESS) {
      entries->clear();
      return r;
    }
    evt::MessageFiles files;  // each source's files are loaded once for the whole read
    for (auto& e : *entries) e.message = files.Text(e.source, e.eventId, e.strings, &e.fromMessageFile);
    return ERROR_SUCCESS;
  } catch (const std::bad_alloc&) {
    entries->clear();
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}
