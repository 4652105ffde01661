// The event log: event sources, reporting entries to the Application log, and reading them.
//
// Entries are kept in the Application log store below $PLAT_ROOT/system32/winevt/, shared by
// every process of the root (see store.h for the format). An entry keeps its source name and
// insertion strings; its text is formed when it is read, from the message table of the file
// named by the source's EventMessageFile value under
//   HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\Eventlog\Application\<source>
// A source need not be registered there, nor its message file exist: the entry is kept all
// the same, and its text is then its insertion strings as they are.
// Every entry reported is also sent to syslog (facility user, ident = the source).
//
// The log's size is bounded by the REG_DWORD value MaxSize (bytes) of its key
//   HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\Eventlog\Application
// read at every report: missing or not a REG_DWORD, kDefaultEventLogMaxSize; below
// kMinEventLogMaxSize, that minimum. A report that takes the log beyond it removes the oldest
// entries (the numbers of the remaining ones do not change); see evt::AppendEntry.
//
// All functions here are safe from any thread and any number of processes at once.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/core/errors.h"
#include "platform/core/types.h"

using PSID = void*;

inline constexpr WORD EVENTLOG_SUCCESS = 0x0000;
inline constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
inline constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
inline constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;
inline constexpr WORD EVENTLOG_AUDIT_SUCCESS = 0x0008;
inline constexpr WORD EVENTLOG_AUDIT_FAILURE = 0x0010;

// The log's own errors (ERROR_EVENTLOG_FILE_CORRUPT, ERROR_EVENTLOG_CANT_START,
// ERROR_LOG_FILE_FULL) are in errors.h with their texts.

// Limits of one entry: a string of more characters, or strings and data of more bytes
// together, is refused with ERROR_INVALID_PARAMETER.
inline constexpr std::size_t kMaxEventStringLength = 31839;
inline constexpr std::size_t kMaxEventEntryBytes = 256 * 1024;

inline constexpr DWORD kDefaultEventLogMaxSize = 20 * 1024 * 1024;
inline constexpr DWORD kMinEventLogMaxSize = 64 * 1024;

// Opens a source for reporting to the Application log of this machine. `serverName` must be
// null, empty or this computer's name (with or without a leading "\\"); any other machine is
// refused with RPC_S_SERVER_UNAVAILABLE. `sourceName` must be non-empty
// (ERROR_INVALID_PARAMETER); it need not be registered. Returns a new handle, which the
// caller releases with DeregisterEventSource; nullptr with the last error set on failure.
HANDLE RegisterEventSourceW(LPCWSTR serverName, LPCWSTR sourceName);

// Appends one entry to the source's log: `type` (EVENTLOG_SUCCESS or one of the five types
// above), `category`, `eventId` (kept whole, severity bits included), `numStrings` insertion
// strings (null-terminated; ReportEventA's are UTF-8) and `dataSize` bytes of raw data.
// `userSid` is not kept. The entry gets the next record number of the log and the current
// time, and is sent to syslog as well.
// TRUE when the entry is stored. FALSE with the last error: ERROR_INVALID_HANDLE (not a
// handle from RegisterEventSourceW, or already deregistered), ERROR_INVALID_PARAMETER (a
// type outside those six, strings or data missing where counts say they are, a null string,
// an entry over the limits above; nothing is stored), ERROR_EVENTLOG_CANT_START (the store
// cannot be opened or created), ERROR_EVENTLOG_FILE_CORRUPT (the store is not a sound log;
// it is left as it is), ERROR_LOG_FILE_FULL, ERROR_WRITE_FAULT, ERROR_NOT_ENOUGH_MEMORY.
BOOL ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PSID userSid, WORD numStrings,
                  DWORD dataSize, LPCWSTR* strings, LPVOID rawData);
BOOL ReportEventA(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PSID userSid, WORD numStrings,
                  DWORD dataSize, LPCSTR* strings, LPVOID rawData);

// Closes a handle from RegisterEventSourceW. FALSE with ERROR_INVALID_HANDLE for anything
// else, also for a handle already closed.
BOOL DeregisterEventSource(HANDLE eventLog);

// ---- Reading ----

// One entry of the Application log as stored, with its text.
struct EventLogEntry {
  DWORD recordNumber = 0;       // 1 for the first entry of a log, then one more per entry
  ULONGLONG timeGenerated = 0;  // 100-nanosecond intervals since 1601-01-01 UTC
  std::u16string source;
  WORD type = 0;
  WORD category = 0;
  DWORD eventId = 0;  // whole; the code a viewer shows is its low 16 bits
  std::vector<std::u16string> strings;
  std::vector<BYTE> data;
  // The text as a viewer shows it: the message `eventId` of the source's message file with
  // %1... replaced by the strings (fromMessageFile true), or, when the source is not
  // registered, its message file cannot be loaded or lacks the message, the strings as they
  // are, one a line (lines end in CR LF; fromMessageFile false).
  std::u16string message;
  bool fromMessageFile = false;
};

struct EventLogQuery {
  std::u16string source;  // only this source (compared ignoring case); empty: every source
  std::size_t last = 0;   // only the newest `last` matching entries; 0: all of them
};

// Reads the entries of the Application log of the current root that match `query`, oldest
// first, into *entries (replaced). A log that does not exist yet has no entries.
// ERROR_SUCCESS; ERROR_INVALID_PARAMETER (entries null); ERROR_EVENTLOG_FILE_CORRUPT (the
// store is not a sound log; it is left as it is); ERROR_READ_FAULT; ERROR_NOT_ENOUGH_MEMORY.
// Reading never blocks writers, and sees every entry whose ReportEvent call has returned.
LONG ReadEventLogEntries(const EventLogQuery& query, std::vector<EventLogEntry>* entries) noexcept;

// The same entries, oldest first, each handed to `each` in turn, until it returns false; the
// log is read 64 entries at a time, so memory does not grow with the log. Results
// as ReadEventLogEntries (ERROR_INVALID_PARAMETER: `each` empty); an error met after some
// entries were handed over ends the walk with that error.
LONG ForEachEventLogEntry(const EventLogQuery& query, const std::function<bool(const EventLogEntry&)>& each) noexcept;

// The Application log's size bound in bytes, as the next report will apply it.
DWORD ApplicationLogMaxSize();

// The host path of the Application log store of the current root.
std::string ApplicationLogPath();
