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

// Appends `entry` (its recordNumber is ignored) and stores the number it got in *record.
// Safe from any thread.
LONG AppendEntry(LogStore& store, const EventLogEntry& entry, DWORD* record);

// Reads the entries that match `query`, oldest first, without their text (message empty).
// Safe from any thread.
LONG ReadEntries(LogStore& store, const EventLogQuery& query, std::vector<EventLogEntry>* out);

}  // namespace evt
