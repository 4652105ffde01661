#include "platform/eventlog/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/core/root.h"
#include "platform/core/sqlite_setup.h"
#include "platform/core/text.h"

namespace evt {
namespace {

constexpr int kApplicationId = 0x504C4556;  // marks a file as one of our event logs
constexpr int kBusyTimeoutMs = 30000;

constexpr const char* kSchema = R"sql(
CREATE TABLE entries(
  record INTEGER PRIMARY KEY AUTOINCREMENT,
  generated INTEGER NOT NULL,
  source TEXT NOT NULL,
  source_fold TEXT NOT NULL,
  type INTEGER NOT NULL,
  category INTEGER NOT NULL,
  event_id INTEGER NOT NULL,
  string_count INTEGER NOT NULL,
  strings BLOB NOT NULL,
  data BLOB NOT NULL);
CREATE INDEX entries_source ON entries(source_fold, record);
)sql";

// Entries read at once: up to 64 of at most 256 KB each, whatever the size of the log.
constexpr int kReadBatch = 64;

// The first record of the newest ?1 entries (?1 >= 1), of the source ?2.
constexpr const char* kFirstOfNewest = "SELECT record FROM entries ORDER BY record DESC LIMIT 1 OFFSET ?1 - 1";
constexpr const char* kFirstOfNewestOfSource =
    "SELECT record FROM entries WHERE source_fold = ?2 ORDER BY record DESC LIMIT 1 OFFSET ?1 - 1";

// The next ?2 entries from record ?1 on, of the source ?3, in record order; columns as RowEntry
// reads them. One lower bound only: given two, SQLite searches from the weaker one and, for the
// newest few of a long log, walks it from its oldest entry.
constexpr const char* kReadBatchAll =
    "SELECT record, generated, source, type, category, event_id, string_count, strings, data "
    "FROM entries WHERE record >= ?1 ORDER BY record LIMIT ?2";
constexpr const char* kReadBatchOfSource =
    "SELECT record, generated, source, type, category, event_id, string_count, strings, data "
    "FROM entries WHERE source_fold = ?3 AND record >= ?1 ORDER BY record LIMIT ?2";

// The oldest ?1 entries other than record ?2.
constexpr const char* kRemoveOldest =
    "DELETE FROM entries WHERE record IN (SELECT record FROM entries WHERE record <> ?2 ORDER BY record LIMIT ?1)";

LONG MapSqlite(int rc, LONG otherwise) {
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE: return ERROR_SUCCESS;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return ERROR_EVENTLOG_FILE_CORRUPT;
    case SQLITE_NOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_FULL: return ERROR_LOG_FILE_FULL;
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_PERM: return ERROR_EVENTLOG_CANT_START;
    default: return otherwise;
  }
}

// A prepared statement, finalised when it goes.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &s_, nullptr); }
  ~Statement() { sqlite3_finalize(s_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& Bind(int i, std::int64_t v) { return Check(sqlite3_bind_int64(s_, i, v)); }
  Statement& Bind(int i, const std::string& text) {
    return Check(sqlite3_bind_text(s_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
  }
  Statement& BindBlob(int i, const void* p, std::size_t n) {
    return Check(sqlite3_bind_blob(s_, i, n ? p : "", static_cast<int>(n), SQLITE_TRANSIENT));
  }
  // SQLITE_ROW, SQLITE_DONE or the error of preparing, binding or stepping.
  int Step() { return rc_ != SQLITE_OK ? rc_ : sqlite3_step(s_); }

  std::int64_t Int(int col) const { return sqlite3_column_int64(s_, col); }
  std::string Text(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, col))) : std::string();
  }
  std::vector<BYTE> Blob(int col) const {
    const auto* p = static_cast<const BYTE*>(sqlite3_column_blob(s_, col));
    return p ? std::vector<BYTE>(p, p + sqlite3_column_bytes(s_, col)) : std::vector<BYTE>();
  }

 private:
  Statement& Check(int rc) {
    if (rc_ == SQLITE_OK) rc_ = rc;
    return *this;
  }
  sqlite3_stmt* s_ = nullptr;
  int rc_ = SQLITE_OK;
};

int Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

int PragmaInt(sqlite3* db, const char* sql, int* rc) {
  Statement s(db, sql);
  *rc = s.Step();
  if (*rc != SQLITE_ROW) return -1;
  *rc = SQLITE_OK;
  return static_cast<int>(s.Int(0));
}

// Makes the schema in a new file. Two processes creating the log at once both get here; the
// write lock lets one of them make it and the other find it made.
int Initialise(sqlite3* db) {
  int rc = Exec(db, "BEGIN IMMEDIATE");
  if (rc != SQLITE_OK) return rc;
  const int tables = PragmaInt(db, "SELECT count(*) FROM sqlite_master", &rc);
  if (rc == SQLITE_OK && tables == 0) {
    const std::string init = std::string(kSchema) + "PRAGMA application_id = " + std::to_string(kApplicationId) + ";";
    rc = Exec(db, init.c_str());
  }
  rc = rc == SQLITE_OK ? Exec(db, "COMMIT") : rc;
  if (rc != SQLITE_OK) Exec(db, "ROLLBACK");
  return rc;
}

// Sets up a connection to an existing or new log file and checks that it is one of ours.
LONG Prepare(sqlite3* db) {
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  int rc = SQLITE_OK;
  // Reading the header first: a file that is not a database fails here, before anything is written.
  const int appId = PragmaInt(db, "PRAGMA application_id", &rc);
  if (rc != SQLITE_OK) return MapSqlite(rc, ERROR_EVENTLOG_CANT_START);
  if (appId != kApplicationId && appId != 0) return ERROR_EVENTLOG_FILE_CORRUPT;
  rc = Exec(db, "PRAGMA journal_mode = WAL");
  if (rc == SQLITE_OK) rc = Exec(db, "PRAGMA synchronous = NORMAL");
  if (rc == SQLITE_OK && appId == 0) rc = Initialise(db);
  if (rc != SQLITE_OK) return MapSqlite(rc, ERROR_EVENTLOG_CANT_START);
  if (PragmaInt(db, "PRAGMA application_id", &rc) != kApplicationId) return ERROR_EVENTLOG_FILE_CORRUPT;
  return ERROR_SUCCESS;
}

LONG Connect(const std::string& path, bool create, sqlite3** out) {
  if (const LONG r = PrepareRootOf(path); r != ERROR_SUCCESS) return r;
  struct stat st;
  const bool exists = stat(path.c_str(), &st) == 0;
  if (!exists && !create) return ERROR_FILE_NOT_FOUND;
  if (!exists) {
    // Made here with the platform's file mode, which SQLite gives the -wal and -shm files too:
    // the log is for its owner only.
    if (!MakeDirectories(path.substr(0, path.find_last_of('/')), PlatDirectoryMode())) return ERROR_EVENTLOG_CANT_START;
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, PlatFileMode());
    if (fd < 0) return ERROR_EVENTLOG_CANT_START;
    fchmod(fd, PlatFileMode());
    close(fd);
  }
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  SetUpSqlite();
  LONG r = MapSqlite(sqlite3_open_v2(path.c_str(), &db, flags, nullptr), ERROR_EVENTLOG_CANT_START);
  if (r == ERROR_SUCCESS) r = Prepare(db);
  if (r != ERROR_SUCCESS) {
    sqlite3_close_v2(db);
    return r;
  }
  *out = db;
  return ERROR_SUCCESS;
}

std::string FoldedSource(const std::u16string& source) { return ToUtf8(FoldUpper(source)); }

std::vector<BYTE> PackStrings(const std::vector<std::u16string>& strings) {
  std::u16string units;
  for (const auto& s : strings) {
    units += s;
    units += u'\0';
  }
  std::vector<BYTE> bytes(units.size() * 2);
  if (!bytes.empty()) std::memcpy(bytes.data(), units.data(), bytes.size());
  return bytes;
}

std::vector<std::u16string> UnpackStrings(const std::vector<BYTE>& bytes, std::size_t count) {
  std::u16string units(bytes.size() / 2, u'\0');
  if (!units.empty()) std::memcpy(units.data(), bytes.data(), units.size() * 2);
  std::vector<std::u16string> out;
  std::size_t at = 0;
  while (out.size() < count && at < units.size()) {
    const std::size_t end = std::min(units.find(u'\0', at), units.size());
    out.push_back(units.substr(at, end - at));
    at = end + 1;
  }
  out.resize(count);  // a damaged row cannot make the count lie
  return out;
}

}  // namespace

class LogStore {
 public:
  explicit LogStore(sqlite3* db) : db_(db) {}
  // Stores live for the whole process; see OpenLogStore.
  ~LogStore() = default;
  LogStore(const LogStore&) = delete;
  LogStore& operator=(const LogStore&) = delete;

  LONG Append(const EventLogEntry& e, std::uint64_t maxBytes, DWORD* record) {
    std::lock_guard lock(mutex_);
    int rc = Exec(db_, "BEGIN IMMEDIATE");
    if (rc != SQLITE_OK) return MapSqlite(rc, ERROR_WRITE_FAULT);
    rc = Insert(e);
    std::int64_t added = 0;
    if (rc == SQLITE_DONE) {
      added = sqlite3_last_insert_rowid(db_);
      rc = RemoveOldestBeyond(maxBytes, added);
    }
    if (rc == SQLITE_OK) rc = Exec(db_, "COMMIT");
    if (rc != SQLITE_OK) {
      Exec(db_, "ROLLBACK");
      return MapSqlite(rc, ERROR_WRITE_FAULT);
    }
    *record = static_cast<DWORD>(added);
    return ERROR_SUCCESS;
  }

  LONG ForEach(const EventLogQuery& query, const std::function<bool(EventLogEntry&)>& each) {
    const bool all = query.source.empty();
    const std::string source = all ? std::string() : FoldedSource(query.source);
    std::int64_t from = 0;  // the first record of the newest `last`
    if (query.last != 0) {
      std::lock_guard lock(mutex_);
      Statement s(db_, all ? kFirstOfNewest : kFirstOfNewestOfSource);
      s.Bind(1, static_cast<std::int64_t>(std::min<std::size_t>(query.last, INT64_MAX)));
      if (!all) s.Bind(2, source);
      const int rc = s.Step();
      if (rc == SQLITE_ROW) from = s.Int(0);
      else if (rc != SQLITE_DONE) return MapSqlite(rc, ERROR_READ_FAULT);
    }
    std::vector<EventLogEntry> batch;
    std::int64_t next = from;
    do {
      if (const LONG r = ReadBatch(all ? nullptr : &source, next, &batch); r != ERROR_SUCCESS) return r;
      for (auto& e : batch) {
        next = static_cast<std::int64_t>(e.recordNumber) + 1;
        if (!each(e)) return ERROR_SUCCESS;
      }
    } while (batch.size() == static_cast<std::size_t>(kReadBatch));
    return ERROR_SUCCESS;
  }

 private:
  int Insert(const EventLogEntry& e) {
    const std::vector<BYTE> strings = PackStrings(e.strings);
    Statement s(db_,
                "INSERT INTO entries(generated, source, source_fold, type, category, event_id, string_count, "
                "strings, data) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    return s.Bind(1, static_cast<std::int64_t>(e.timeGenerated))
        .Bind(2, ToUtf8(e.source))
        .Bind(3, FoldedSource(e.source))
        .Bind(4, e.type)
        .Bind(5, e.category)
        .Bind(6, e.eventId)
        .Bind(7, static_cast<std::int64_t>(e.strings.size()))
        .BindBlob(8, strings.data(), strings.size())
        .BindBlob(9, e.data.data(), e.data.size())
        .Step();
  }

  std::uint64_t UsedPages(int* rc) {
    const int pages = PragmaInt(db_, "PRAGMA page_count", rc);
    if (*rc != SQLITE_OK) return 0;
    const int free = PragmaInt(db_, "PRAGMA freelist_count", rc);
    return *rc == SQLITE_OK && pages > free ? static_cast<std::uint64_t>(pages - free) : 0;
  }

  // Removes the oldest entries but `keep` until the pages in use fit `maxBytes`, in batches
  // that double (one large entry frees many pages, many small ones few). SQLITE_OK or the error.
  int RemoveOldestBeyond(std::uint64_t maxBytes, std::int64_t keep) {
    int rc = SQLITE_OK;
    const auto pageSize = static_cast<std::uint64_t>(PragmaInt(db_, "PRAGMA page_size", &rc));
    for (std::int64_t batch = 1; rc == SQLITE_OK; batch = std::min<std::int64_t>(batch * 2, 4096)) {
      const std::uint64_t used = UsedPages(&rc) * pageSize;
      if (rc != SQLITE_OK || used <= maxBytes) break;
      Statement remove(db_, kRemoveOldest);
      rc = remove.Bind(1, batch).Bind(2, keep).Step();
      if (rc != SQLITE_DONE) break;
      rc = SQLITE_OK;
      if (sqlite3_changes(db_) == 0) break;  // only the new entry is left
    }
    return rc;
  }

  LONG ReadBatch(const std::string* source, std::int64_t first, std::vector<EventLogEntry>* out) {
    std::lock_guard lock(mutex_);
    Statement s(db_, source == nullptr ? kReadBatchAll : kReadBatchOfSource);
    s.Bind(1, first).Bind(2, kReadBatch);
    if (source != nullptr) s.Bind(3, *source);
    out->clear();
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) out->push_back(RowEntry(s));
    return rc == SQLITE_DONE ? ERROR_SUCCESS : MapSqlite(rc, ERROR_READ_FAULT);
  }

  static EventLogEntry RowEntry(const Statement& s) {
    EventLogEntry e;
    e.recordNumber = static_cast<DWORD>(s.Int(0));
    e.timeGenerated = static_cast<ULONGLONG>(s.Int(1));
    e.source = ToUtf16(s.Text(2));
    e.type = static_cast<WORD>(s.Int(3));
    e.category = static_cast<WORD>(s.Int(4));
    e.eventId = static_cast<DWORD>(s.Int(5));
    e.strings = UnpackStrings(s.Blob(7), static_cast<std::size_t>(s.Int(6)));
    e.data = s.Blob(8);
    return e;
  }

  sqlite3* const db_;
  std::mutex mutex_;  // the connection is used by one thread at a time
};

namespace {
std::mutex g_storesMutex;
// Never destroyed: a thread may still report while the process runs its static destructors.
auto* g_stores = new std::map<std::string, std::shared_ptr<LogStore>>;
}  // namespace

LONG OpenLogStore(const std::string& path, bool create, std::shared_ptr<LogStore>* out) {
  std::lock_guard lock(g_storesMutex);
  if (const auto it = g_stores->find(path); it != g_stores->end()) {
    *out = it->second;
    return ERROR_SUCCESS;
  }
  sqlite3* db = nullptr;
  const LONG r = Connect(path, create, &db);
  if (r != ERROR_SUCCESS) return r;
  auto store = std::make_shared<LogStore>(db);
  g_stores->emplace(path, store);
  *out = std::move(store);
  return ERROR_SUCCESS;
}

LONG AppendEntry(LogStore& store, const EventLogEntry& entry, std::uint64_t maxBytes, DWORD* record) {
  return store.Append(entry, maxBytes, record);
}

LONG ForEachEntry(LogStore& store, const EventLogQuery& query, const std::function<bool(EventLogEntry&)>& each) {
  return store.ForEach(query, each);
}

}  // namespace evt
