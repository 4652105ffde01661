// The store of one event log: a SQLite database file, one row per entry.
//
// Why SQLite rather than an append-only file with record locks: every process that reports
// must draw the next record number and append in one step, and a reader must never see half
// an entry, also when a writer is killed in the middle of one. A flat file would need its own
// framing, a recovery of torn tails and a counter kept under the same lock; SQLite in WAL mode
// gives all of that, lets readers run beside a writer, and is what the registry hives already
// rely on across processes (writes begin with BEGIN IMMEDIATE, so writers queue on the busy
// timeout instead of failing with a stale snapshot).
//
// Table entries: record (INTEGER PRIMARY KEY AUTOINCREMENT: numbers are never reused and grow
// in commit order), generated (100 ns since 1601 UTC), source, source_fold (upper-cased for
// look-ups ignoring case), type, category, event_id, string_count, strings (the strings as
// UTF-16 units, each followed by a zero unit) and data.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/eventlog/eventlog.h"

namespace evt {

class LogStore;

// The store at `path`, opened once per process and kept for the life of the process. When
// the file is missing, `create` makes a new, empty log (and its directory); otherwise the
// result is ERROR_FILE_NOT_FOUND. A file that is not one of our logs gives
// ERROR_EVENTLOG_FILE_CORRUPT and is left as it is; a file that cannot be opened
// ERROR_EVENTLOG_CANT_START.
LONG OpenLogStore(const std::string& path, bool create, std::shared_ptr<LogStore>* out);

// Appends `entry` (its recordNumber is ignored) and stores the number it got in *record. Then,
// in the same transaction, while the log's database uses more than `maxBytes` (its pages in
// use, free pages not counted: they are used again before the file grows), removes the oldest
// entries; never the new one, so one entry larger than the bound stays, alone. Safe from any
// thread.
LONG AppendEntry(LogStore& store, const EventLogEntry& entry, std::uint64_t maxBytes, DWORD* record);

// Calls `each` with every entry that matches `query`, oldest first, without its text (message
// empty), until it returns false. Entries are read 64 at a time, without a lock or
// a read transaction held while `each` runs: memory does not grow with the log, and `each`
// may report to the same log (entries appended meanwhile may be seen; entries removed
// meanwhile as the oldest are not). Safe from any thread.
LONG ForEachEntry(LogStore& store, const EventLogQuery& query, const std::function<bool(EventLogEntry&)>& each);

}  // namespace evt
