/*
 * Keeps the storage service's state in one SQLite database under the platform root: settings,
 * pools, disks, migrations, injected failures and recorded virtual devices. The database is opened
 * on first use and kept for the process. Each public call runs inside a Transaction, which holds a
 * process-wide mutex and a SQLite transaction and rolls back unless committed, and runs its
 * statements through Stmt, which caches them on the open connection. Migrations do not advance on
 * a timer: a row stores the KB moved, a base time and a rate, and progress is computed from the
 * clock whenever it is read. Settle completes a finished migration, moving its total from the
 * source disk to the target disk, before the calls that read or change a pool's migration act on
 * it. Injected failures are single rows, used up by the operation they are keyed to.
 */
#include "product_sim/storage_store.h"

#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "platform/core/errors.h"
#include "platform/core/root.h"
#include "platform/core/text.h"
#include "product_sim/storage_interfaces.h"

namespace storage {
namespace {

// Used when the settings table has no 'rate' row, both by Rate() and when StartMigration stamps a
// new migration.
constexpr DWORD kDefaultRate = 10240;       // KB per second
// Open writes this into the header of a fresh file and checks it each time it opens an existing
// one.
constexpr int kApplicationId = 0x53544F52;  // "STOR"

// Every statement is IF NOT EXISTS, so Open can run the whole schema on each open without touching
// existing data. NOCASE makes pool names and instance ids match and collide regardless of ASCII
// case. failures keeps one row per point and disk.
const char* const kSchema = R"(
CREATE TABLE IF NOT EXISTS settings(name TEXT PRIMARY KEY, value INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS pools(name TEXT PRIMARY KEY COLLATE NOCASE);
CREATE TABLE IF NOT EXISTS disks(number INTEGER PRIMARY KEY, pool TEXT NOT NULL COLLATE NOCASE,
                                 data_kb INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS migrations(pool TEXT PRIMARY KEY COLLATE NOCASE, source INTEGER NOT NULL,
  target INTEGER NOT NULL, total_kb INTEGER NOT NULL, start_option INTEGER NOT NULL, rate INTEGER NOT NULL,
  moved_kb INTEGER NOT NULL, base_ms INTEGER NOT NULL, state INTEGER NOT NULL, message TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS virtual_devices(instance_id TEXT PRIMARY KEY COLLATE NOCASE);
CREATE TABLE IF NOT EXISTS failures(point INTEGER NOT NULL, disk INTEGER NOT NULL, message TEXT NOT NULL,
  PRIMARY KEY(point, disk));
)";

// Wall-clock milliseconds. MovedNow adds progress only when now is later than base, so a clock
// that steps backwards adds nothing.
long long NowMs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

Result Refuse(HRESULT hr, std::string text) { return {hr, std::move(text)}; }

std::string Quoted(const std::u16string& name) { return "'" + ToUtf8(name) + "'"; }
// Produces the spelling that ParseUnitName reads back: 7 gives "Disk7".
std::string DiskName(LONG disk) { return "Disk" + std::to_string(disk); }

// The one open connection and its prepared statements. The destructor finalizes the statements
// before sqlite3_close_v2, which would otherwise keep the connection alive until they were
// finalized.
struct Database {
  std::string path;
  sqlite3* db = nullptr;
  // Statements stay prepared for the life of the connection, keyed by their text's address.
  std::map<const char*, sqlite3_stmt*> statements;
  ~Database() {
    for (auto& [sql, s] : statements) sqlite3_finalize(s);
    sqlite3_close_v2(db);
  }
};

// Replaced by Open when the root path changes. Stmt reads it to decide whether a statement may be
// cached.
Database* g_open = nullptr;  // under g_mutex

// One statement of the open database, reset after each use.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) {
    if (g_open && g_open->db == db) {
      auto& slot = g_open->statements[sql];
      if (!slot) sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &slot, nullptr);
      s_ = slot;
      cached_ = true;
    } else {
      sqlite3_prepare_v2(db, sql, -1, &s_, nullptr);
    }
  }
  // A cached statement is only reset and unbound, so the next Stmt on the same text starts clean.
  // An uncached one is finalized.
  ~Stmt() {
    if (cached_) {
      sqlite3_reset(s_);
      sqlite3_clear_bindings(s_);
    } else {
      sqlite3_finalize(s_);
    }
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt& Bind(int i, long long v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  Stmt& Bind(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so a temporary string can be bound.
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error.
  int Step() { return s_ ? sqlite3_step(s_) : SQLITE_ERROR; }
  // Meant for statements that return no rows: it succeeds only on SQLITE_DONE. It resets at once
  // so the same Stmt can be bound and run again, as CreatePool's loop does with addDisk.
  bool Run() {
    const int rc = Step();
    Reset();
    return rc == SQLITE_DONE;
  }
  void Reset() { sqlite3_reset(s_); }
  long long Int(int i) const { return sqlite3_column_int64(s_, i); }
  std::string Text(int i) const {
    const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s_, i));
    // A NULL column reads as an empty string.
    return t ? t : "";
  }

 private:
  sqlite3_stmt* s_ = nullptr;
  bool cached_ = false;
};

// Each Transaction holds this for its whole life, so calls from this process's threads run one at
// a time. Other processes are kept apart by SQLite's own locks.
std::mutex g_mutex;

// The service's database for the current root, opened (and created) on first use.
sqlite3* Open(Result* error) {
  // The path follows PlatPath, so a different root leads to a different database.
  const std::string dir = PlatPath("storage"), path = dir + "/storage.db";
  if (g_open && g_open->path == path) return g_open->db;
  // Closing the old connection also drops its cached statements.
  delete std::exchange(g_open, nullptr);
  sqlite3* db = nullptr;
  bool good = MakeDirectories(dir) &&
              sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                              nullptr) == SQLITE_OK;
  if (good) {
    // Waits up to 30 seconds for another process's lock before giving up with SQLITE_BUSY.
    sqlite3_busy_timeout(db, 30000);
    // A file that is not the service's database is left alone.
    long long app = -1;
    {
      Stmt id(db, "PRAGMA application_id");
      if (id.Step() == SQLITE_ROW) app = id.Int(0);
    }
    good = (app == 0 || app == kApplicationId) &&
           sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr) ==
               SQLITE_OK &&
           sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) == SQLITE_OK &&
           (app != 0 || sqlite3_exec(db, "PRAGMA application_id = 1398034258", nullptr, nullptr, nullptr) == SQLITE_OK);
  }
  // The partly opened connection is closed, and sqlite3_close_v2 accepts null. g_open stays null,
  // so the next call tries again.
  if (!good) {
    *error = Refuse(STG_E_SERVICE, "The storage service's state in " + path +
                                       " cannot be opened: " + (db ? sqlite3_errmsg(db) : "no database"));
    sqlite3_close_v2(db);
    return nullptr;
  }
  // g_open now owns the connection. It is deleted when a different root is opened.
  g_open = new Database{path, db, {}};
  return db;
}

// Runs BEGIN, COMMIT, ROLLBACK and single-row writes. Against the open connection these are cached
// like any other statement.
bool Exec(sqlite3* db, const char* sql) {
  Stmt s(db, sql);
  return s.Run();
}

// A transaction over the service's state; rolled back unless committed. A writing one begins
// IMMEDIATE, so concurrent writers queue instead of failing on a stale snapshot; a reading one
// takes no lock and must not write.
class Transaction {
 public:
  enum Kind { kWrite, kRead };
  // The lock is taken before Open, so g_open is never opened or swapped concurrently. If BEGIN
  // fails, db_ is cleared, so the caller returns error() and the destructor issues no ROLLBACK.
  explicit Transaction(Kind kind = kWrite) : lock_(g_mutex) {
    db_ = Open(&error_);
    if (db_ && !Exec(db_, kind == kWrite ? "BEGIN IMMEDIATE" : "BEGIN")) {
      error_ = Refuse(STG_E_SERVICE, std::string("The storage service is busy: ") + sqlite3_errmsg(db_));
      db_ = nullptr;
    }
  }
  ~Transaction() {
    // Any early return rolls back. This is how CreatePool drops the pool row it inserted when a
    // later disk is refused.
    if (db_ && !done_) Exec(db_, "ROLLBACK");
  }
  sqlite3* db() const { return db_; }
  const Result& error() const { return error_; }
  // done_ is set first so the destructor does not roll back a second time. If COMMIT fails, the
  // message is taken before the explicit ROLLBACK ends the transaction.
  Result Commit() {
    done_ = true;
    if (!Exec(db_, "COMMIT")) {
      Result r = Refuse(STG_E_SERVICE, std::string("The storage service could not save: ") + sqlite3_errmsg(db_));
      Exec(db_, "ROLLBACK");
      return r;
    }
    return {};
  }
  // Leaves the transaction open, so the destructor rolls it back.
  Result Failed() {
    return Refuse(STG_E_SERVICE, std::string("The storage service's state cannot be read: ") + sqlite3_errmsg(db_));
  }

 private:
  std::lock_guard<std::mutex> lock_;
  sqlite3* db_ = nullptr;
  Result error_;
  bool done_ = false;
};

// One migrations row as loaded. present is false when the pool has no migration. moved (KB) and
// base (ms) are the values at the last rebase.
struct Row {
  bool present = false;
  LONG source = 0, target = 0, startOption = 0, state = 0;
  long long total = 0, rate = 0, moved = 0, base = 0;
  std::string message;
  // Worked example: moved 100, rate 10240, base 1000 and now 3500 give 100 + 2500 * 10240 / 1000 =
  // 25700, then capped at total. A paused or failed row returns moved unchanged.
  long long MovedNow(long long now) const {
    long long m = moved;
    if (state == MIG_STATE_RUNNING && now > base) m += (now - base) * rate / 1000;
    return std::min(m, total);
  }
};

// The stored spelling of a pool's name; empty when there is no such pool.
std::string PoolName(sqlite3* db, const std::string& name) {
  // Matching is NOCASE, so "data" finds a pool stored as "Data", and the stored spelling is what
  // callers use from then on.
  Stmt s(db, "SELECT name FROM pools WHERE name = ?");
  s.Bind(1, name);
  return s.Step() == SQLITE_ROW ? s.Text(0) : std::string();
}

Row LoadMigration(sqlite3* db, const std::string& pool) {
  Stmt s(db,
         "SELECT source, target, total_kb, start_option, rate, moved_kb, base_ms, state, message "
         "FROM migrations WHERE pool = ?");
  s.Bind(1, pool);
  Row r;
  // With no row, the default Row (present false) is returned.
  if (s.Step() != SQLITE_ROW) return r;
  r.present = true;
  r.source = static_cast<LONG>(s.Int(0));
  r.target = static_cast<LONG>(s.Int(1));
  r.total = s.Int(2);
  r.startOption = static_cast<LONG>(s.Int(3));
  r.rate = s.Int(4);
  r.moved = s.Int(5);
  r.base = s.Int(6);
  r.state = static_cast<LONG>(s.Int(7));
  r.message = s.Text(8);
  return r;
}

// number is the primary key of disks, so a disk belongs to at most one pool. Pass a null dataKB
// when only membership matters.
bool DiskOfPool(sqlite3* db, const std::string& pool, LONG disk, long long* dataKB) {
  Stmt s(db, "SELECT data_kb FROM disks WHERE number = ? AND pool = ?");
  s.Bind(1, disk).Bind(2, pool);
  if (s.Step() != SQLITE_ROW) return false;
  if (dataKB) *dataKB = s.Int(0);
  return true;
}

// Completes the pool's migration when its data has all moved. False on a database failure.
bool Settle(sqlite3* db, const std::string& pool, long long now, Row* row) {
  *row = LoadMigration(db, pool);
  // There is nothing to settle for a missing, paused or failed migration, or for a running one
  // that has not reached its total.
  if (!row->present || row->state != MIG_STATE_RUNNING || row->MovedNow(now) < row->total) return true;
  // Worked example: total 20000, source holding 30000 and target holding 5000 end at 10000 and
  // 25000. The floor at 0 and the cap at the DWORD maximum keep both values in range.
  Stmt out(db, "UPDATE disks SET data_kb = max(0, data_kb - ?) WHERE number = ?");
  Stmt in(db, "UPDATE disks SET data_kb = min(4294967295, data_kb + ?) WHERE number = ?");
  Stmt drop(db, "DELETE FROM migrations WHERE pool = ?");
  const bool ok = out.Bind(1, row->total).Bind(2, row->source).Run() &&
                  in.Bind(1, row->total).Bind(2, row->target).Run() && drop.Bind(1, pool).Run();
  *row = Row{};
  return ok;
}

// Takes the failure injected for `point` and `disk`, if any, into *message.
bool TakeFailure(sqlite3* db, FailPoint point, LONG disk, std::string* message) {
  // Reading and removing in one statement makes each injection fire once. The caller has to commit
  // for the removal to persist.
  Stmt s(db, "DELETE FROM failures WHERE point = ? AND disk = ? RETURNING message");
  s.Bind(1, static_cast<int>(point)).Bind(2, disk);
  if (s.Step() != SQLITE_ROW) return false;
  *message = s.Text(0);
  return true;
}

// A failed migration is present but not active: it blocks neither StartMigration nor RemoveDisk,
// and ControlMigration accepts only cancel for it.
bool Active(const Row& r) { return r.present && (r.state == MIG_STATE_RUNNING || r.state == MIG_STATE_PAUSED); }

std::string Describe(const Row& r) { return DiskName(r.source) + " to " + DiskName(r.target); }

}  // namespace

// Only an exact lowercase word matches. On no match *point is left untouched.
bool ParseFailPoint(const std::string& text, FailPoint* point) {
  static const std::map<std::string, FailPoint> kPoints = {
      {"start", FailPoint::kStart},   {"pause", FailPoint::kPause},   {"resume", FailPoint::kResume},
      {"cancel", FailPoint::kCancel}, {"status", FailPoint::kStatus}, {"remove", FailPoint::kRemove}};
  const auto it = kPoints.find(text);
  if (it == kPoints.end()) return false;
  *point = it->second;
  return true;
}

// Length is counted in UTF-16 units. Only C0 controls and DEL are refused.
bool ValidPoolName(const std::u16string& name) {
  if (name.empty() || name.size() > 31) return false;
  return std::none_of(name.begin(), name.end(), [](char16_t c) { return c < 0x20 || c == 0x7F; });
}

// "Disk" followed by 1 to 6 digits, with a value from 1 to kMaxDiskNumber. "Disk012" gives 12,
// while "Disk" and "Disk0" are refused. The length cap keeps n from overflowing.
bool ParseUnitName(const std::u16string& unit, LONG* disk) {
  if (unit.size() < 5 || unit.size() > 10 || unit.compare(0, 4, u"Disk") != 0) return false;
  long long n = 0;
  for (std::size_t i = 4; i < unit.size(); ++i) {
    if (unit[i] < u'0' || unit[i] > u'9') return false;
    n = n * 10 + (unit[i] - u'0');
  }
  if (n < 1 || n > kMaxDiskNumber) return false;
  *disk = static_cast<LONG>(n);
  return true;
}

// Succeeds only if the database opens and an empty write transaction can begin and commit.
Result CheckService() {
  Transaction t;
  if (!t.db()) return t.error();
  return t.Commit();
}

Result CreatePool(const std::u16string& name, const std::vector<Disk>& disks) {
  if (!ValidPoolName(name))
    return Refuse(E_INVALIDARG, "A pool name has 1 to 31 characters and no control characters.");
  if (disks.empty()) return Refuse(E_INVALIDARG, "A pool needs at least one disk.");
  Transaction t;
  if (!t.db()) return t.error();
  const std::string pool = ToUtf8(name);
  // This check is case-insensitive, so "Data" is refused when "data" exists.
  if (!PoolName(t.db(), pool).empty()) return Refuse(STG_E_REFUSED, "Pool " + Quoted(name) + " exists already.");
  Stmt addPool(t.db(), "INSERT INTO pools(name) VALUES(?)");
  if (!addPool.Bind(1, pool).Run()) return t.Failed();
  // This searches every pool. A number repeated within disks is refused too: its first insert is
  // visible to the later lookup in the same transaction, which then names this pool.
  Stmt owner(t.db(), "SELECT pool FROM disks WHERE number = ?");
  Stmt addDisk(t.db(), "INSERT INTO disks(number, pool, data_kb) VALUES(?, ?, ?)");
  for (const Disk& d : disks) {
    // Returning here rolls back the pool row and any disks already inserted.
    if (d.number < 1 || d.number > kMaxDiskNumber)
      return Refuse(E_INVALIDARG, "Disk numbers are 1 to " + std::to_string(kMaxDiskNumber) + ".");
    owner.Bind(1, d.number);
    if (owner.Step() == SQLITE_ROW) {
      const std::string other = owner.Text(0);
      return Refuse(STG_E_REFUSED, DiskName(d.number) + " is already a unit of pool '" + other + "'.");
    }
    // owner was stepped directly rather than through Run, so it must be reset before it is bound
    // again.
    owner.Reset();
    if (!addDisk.Bind(1, d.number).Bind(2, pool).Bind(3, d.dataKB).Run()) return t.Failed();
  }
  return t.Commit();
}

// Settles first, so the disks shown already reflect a completed migration. Remaining KB is total
// minus MovedNow. The commit keeps Settle's writes.
Result ShowPool(const std::u16string& name, Pool* out) {
  Transaction t;
  if (!t.db()) return t.error();
  const std::string pool = PoolName(t.db(), ToUtf8(name));
  if (pool.empty())
    return Refuse(STG_E_NO_SUCH_POOL, "Pool " + Quoted(name) + " does not exist on this storage server.");
  const long long now = NowMs();
  Row row;
  if (!Settle(t.db(), pool, now, &row)) return t.Failed();
  *out = Pool{};
  out->name = pool;
  Stmt disks(t.db(), "SELECT number, data_kb FROM disks WHERE pool = ? ORDER BY number");
  disks.Bind(1, pool);
  while (disks.Step() == SQLITE_ROW)
    out->disks.push_back({static_cast<LONG>(disks.Int(0)), static_cast<DWORD>(disks.Int(1))});
  if (row.present) {
    out->migrating = true;
    out->migration = {row.source,
                      row.target,
                      row.state,
                      static_cast<DWORD>(row.total),
                      static_cast<DWORD>(row.total - row.MovedNow(now)),
                      row.startOption,
                      row.message};
  }
  return t.Commit();
}

Result SetRate(DWORD kbPerSecond) {
  if (kbPerSecond == 0) return Refuse(E_INVALIDARG, "The rate must be at least 1 KB/s.");
  Transaction t;
  if (!t.db()) return t.error();
  // Running migrations keep what they moved so far and go on at the new rate.
  const long long now = NowMs();
  // Worked example: moved 0, base 1000, old rate 10240 and now 2000 become moved 10240 and base
  // 2000 at the new rate.
  Stmt rebase(t.db(),
              "UPDATE migrations SET moved_kb = min(total_kb, moved_kb + max(0, ? - base_ms) * rate / 1000), "
              "base_ms = ?, rate = ? WHERE state = 257");
  Stmt set(
      t.db(),
      "INSERT INTO settings(name, value) VALUES('rate', ?) ON CONFLICT(name) DO UPDATE SET value = excluded.value");
  if (!rebase.Bind(1, now).Bind(2, now).Bind(3, kbPerSecond).Run() || !set.Bind(1, kbPerSecond).Run())
    return t.Failed();
  return t.Commit();
}

// Runs in a write transaction that is never committed, so the destructor rolls it back. Falls back
// to the default when the database cannot be opened.
DWORD Rate() {
  Transaction t;
  if (!t.db()) return kDefaultRate;
  Stmt s(t.db(), "SELECT value FROM settings WHERE name = 'rate'");
  return s.Step() == SQLITE_ROW ? static_cast<DWORD>(s.Int(0)) : kDefaultRate;
}

// The disk does not have to exist. Injecting the same point and disk again replaces the message.
Result InjectFailure(FailPoint point, LONG disk, const std::string& message) {
  if (disk < 1 || disk > kMaxDiskNumber)
    return Refuse(E_INVALIDARG, "Disk numbers are 1 to " + std::to_string(kMaxDiskNumber) + ".");
  Transaction t;
  if (!t.db()) return t.error();
  Stmt s(t.db(), "INSERT OR REPLACE INTO failures(point, disk, message) VALUES(?, ?, ?)");
  if (!s.Bind(1, static_cast<int>(point)).Bind(2, disk).Bind(3, message).Run()) return t.Failed();
  return t.Commit();
}

Result ClearFailures() {
  Transaction t;
  if (!t.db()) return t.error();
  Stmt s(t.db(), "DELETE FROM failures");
  if (!s.Run()) return t.Failed();
  return t.Commit();
}

// The checks run in order: pool, Settle, disk membership, distinct disks, no active migration, and
// finally an injected failure. A failure is therefore used up only when the start would otherwise
// go ahead.
Result StartMigration(const std::u16string& name, LONG source, LONG target, LONG startOption) {
  Transaction t;
  if (!t.db()) return t.error();
  const std::string pool = PoolName(t.db(), ToUtf8(name));
  if (pool.empty())
    return Refuse(STG_E_NO_SUCH_POOL, "Pool " + Quoted(name) + " does not exist on this storage server.");
  const long long now = NowMs();
  Row row;
  if (!Settle(t.db(), pool, now, &row)) return t.Failed();
  long long dataKB = 0;
  // total_kb is the source's data at start. The target is checked only for membership.
  for (LONG disk : {source, target})
    if (!DiskOfPool(t.db(), pool, disk, disk == source ? &dataKB : nullptr))
      return Refuse(STG_E_NO_SUCH_DISK, DiskName(disk) + " is not a unit of pool '" + pool + "'.");
  if (source == target)
    return Refuse(E_INVALIDARG, "The source and the target of a migration must differ (" + DiskName(source) + ").");
  // A failed row is not active, so INSERT OR REPLACE below overwrites it.
  if (Active(row))
    return Refuse(STG_E_MIGRATION_ACTIVE,
                  "A migration is already active on pool '" + pool + "' (" + Describe(row) + ").");
  std::string injected;
  if (TakeFailure(t.db(), FailPoint::kStart, source, &injected)) {
    // The commit also keeps whatever Settle wrote.
    t.Commit();  // the failure is used up
    return Refuse(STG_E_REFUSED, injected);
  }
  Stmt rate(t.db(), "SELECT value FROM settings WHERE name = 'rate'");
  // The rate is copied into the row. SetRate later rebases running rows to a new rate.
  const long long kbPerSecond = rate.Step() == SQLITE_ROW ? rate.Int(0) : kDefaultRate;
  Stmt add(t.db(),
           "INSERT OR REPLACE INTO migrations(pool, source, target, total_kb, start_option, rate, moved_kb, "
           "base_ms, state, message) VALUES(?, ?, ?, ?, ?, ?, 0, ?, 257, '')");
  if (!add.Bind(1, pool)
           .Bind(2, source)
           .Bind(3, target)
           .Bind(4, dataKB)
           .Bind(5, startOption)
           .Bind(6, kbPerSecond)
           .Bind(7, now)
           .Run())
    return t.Failed();
  return t.Commit();
}

Result ControlMigration(const std::u16string& name, LONG action) {
  if (action != MIG_ACTION_CANCEL && action != MIG_ACTION_PAUSE && action != MIG_ACTION_RESUME)
    return Refuse(E_INVALIDARG, "Unknown migration action " + std::to_string(action) + ".");
  Transaction t;
  if (!t.db()) return t.error();
  const std::string pool = PoolName(t.db(), ToUtf8(name));
  if (pool.empty())
    return Refuse(STG_E_NO_SUCH_POOL, "Pool " + Quoted(name) + " does not exist on this storage server.");
  const long long now = NowMs();
  Row row;
  if (!Settle(t.db(), pool, now, &row)) return t.Failed();
  // A failed migration still counts as present, so it can be cancelled.
  if (!row.present) return Refuse(STG_E_NO_MIGRATION, "No migration is active on pool '" + pool + "'.");
  if (row.state == MIG_STATE_FAILED && action != MIG_ACTION_CANCEL)
    return Refuse(STG_E_WRONG_STATE, "The migration on pool '" + pool + "' has failed: " + row.message);
  if (action == MIG_ACTION_PAUSE && row.state == MIG_STATE_PAUSED)
    return Refuse(STG_E_WRONG_STATE, "The migration on pool '" + pool + "' is already paused.");
  if (action == MIG_ACTION_RESUME && row.state != MIG_STATE_PAUSED)
    return Refuse(STG_E_WRONG_STATE, "The migration on pool '" + pool + "' is not paused.");
  // Failures are keyed by the migration's source disk.
  const FailPoint point = action == MIG_ACTION_CANCEL  ? FailPoint::kCancel
                          : action == MIG_ACTION_PAUSE ? FailPoint::kPause
                                                       : FailPoint::kResume;
  std::string injected;
  if (TakeFailure(t.db(), point, row.source, &injected)) {
    t.Commit();
    return Refuse(STG_E_REFUSED, injected);
  }
  bool ok;
  if (action == MIG_ACTION_CANCEL) {
    Stmt s(t.db(), "DELETE FROM migrations WHERE pool = ?");
    ok = s.Bind(1, pool).Run();
  } else if (action == MIG_ACTION_PAUSE) {
    // Freezes progress at MovedNow and restamps the base.
    Stmt s(t.db(), "UPDATE migrations SET moved_kb = ?, base_ms = ?, state = 258 WHERE pool = ?");
    ok = s.Bind(1, row.MovedNow(now)).Bind(2, now).Bind(3, pool).Run();
  } else {
    // moved_kb is kept and base_ms restarts at now, so the paused time adds no progress.
    Stmt s(t.db(), "UPDATE migrations SET base_ms = ?, state = 257 WHERE pool = ?");
    ok = s.Bind(1, now).Bind(2, pool).Run();
  }
  if (!ok) return t.Failed();
  return t.Commit();
}

namespace {

// Checks without consuming, for the lock-free read pass.
bool HasFailure(sqlite3* db, FailPoint point, LONG disk) {
  Stmt s(db, "SELECT 1 FROM failures WHERE point = ? AND disk = ?");
  s.Bind(1, static_cast<int>(point)).Bind(2, disk);
  return s.Step() == SQLITE_ROW;
}

// The monitor polls often and other processes write rarely, so queries first read without a
// lock and take the write lock only when they have something to write: a migration to
// complete, or an injected status failure to apply. kMustWrite says so.
constexpr HRESULT kMustWrite = 0x7FFF0001;

// The read pass returns kMustWrite instead of settling. The size reported is the disk's stored
// data_kb after any settle. A target of 0 skips the target check.
Result QuerySizeIn(Transaction& t, bool write, const std::u16string& name, LONG disk, LONG target, DWORD* kb) {
  if (!t.db()) return t.error();
  const std::string pool = PoolName(t.db(), ToUtf8(name));
  if (pool.empty())
    return Refuse(STG_E_NO_SUCH_POOL, "Pool " + Quoted(name) + " does not exist on this storage server.");
  const long long now = NowMs();
  Row row;
  if (!write) {
    row = LoadMigration(t.db(), pool);
    if (row.present && row.state == MIG_STATE_RUNNING && row.MovedNow(now) >= row.total) return {kMustWrite, ""};
  } else if (!Settle(t.db(), pool, now, &row)) {
    return t.Failed();
  }
  long long dataKB = 0;
  if (!DiskOfPool(t.db(), pool, disk, &dataKB))
    return Refuse(STG_E_NO_SUCH_DISK, DiskName(disk) + " is not a unit of pool '" + pool + "'.");
  if (target != 0 && !DiskOfPool(t.db(), pool, target, nullptr))
    return Refuse(STG_E_NO_SUCH_DISK, DiskName(target) + " is not a unit of pool '" + pool + "'.");
  *kb = static_cast<DWORD>(dataKB);
  return t.Commit();
}

// Same two-pass scheme as QuerySizeIn. The read pass also defers when a status failure is waiting
// for an active migration, because applying it writes.
Result QueryStatusIn(Transaction& t, bool write, const std::u16string& name, LONG* state, DWORD* remainingKB,
                     std::string* failure) {
  if (!t.db()) return t.error();
  const std::string pool = PoolName(t.db(), ToUtf8(name));
  if (pool.empty())
    return Refuse(STG_E_NO_SUCH_POOL, "Pool " + Quoted(name) + " does not exist on this storage server.");
  const long long now = NowMs();
  Row row;
  if (!write) {
    row = LoadMigration(t.db(), pool);
    if ((row.present && row.state == MIG_STATE_RUNNING && row.MovedNow(now) >= row.total) ||
        (Active(row) && HasFailure(t.db(), FailPoint::kStatus, row.source)))
      return {kMustWrite, ""};
  } else if (!Settle(t.db(), pool, now, &row)) {
    return t.Failed();
  }
  // Cleared first so no text from an earlier call remains.
  failure->clear();
  if (!row.present) {
    *state = MIG_STATE_IDLE;
    *remainingKB = 0;
    return t.Commit();
  }
  std::string injected;
  // The failure is used up and progress is frozen at its current value. The row is updated in
  // memory so the outputs below show the failed state and its message.
  if (write && Active(row) && TakeFailure(t.db(), FailPoint::kStatus, row.source, &injected)) {
    Stmt fail(t.db(), "UPDATE migrations SET moved_kb = ?, base_ms = ?, state = 259, message = ? WHERE pool = ?");
    if (!fail.Bind(1, row.MovedNow(now)).Bind(2, now).Bind(3, injected).Bind(4, pool).Run()) return t.Failed();
    row.state = MIG_STATE_FAILED;
    row.message = injected;
  }
  *state = row.state;
  *remainingKB = static_cast<DWORD>(row.total - row.MovedNow(now));
  if (row.state == MIG_STATE_FAILED) *failure = row.message;
  return t.Commit();
}

}  // namespace

// The braces release the read transaction, and with it the non-recursive g_mutex, before the write
// transaction locks it again. The write pass re-checks everything, since another process may have
// settled the migration in between.
Result QuerySize(const std::u16string& name, LONG disk, LONG target, DWORD* kb) {
  {
    Transaction read(Transaction::kRead);
    Result r = QuerySizeIn(read, false, name, disk, target, kb);
    if (r.hr != kMustWrite) return r;
  }
  Transaction write(Transaction::kWrite);
  return QuerySizeIn(write, true, name, disk, target, kb);
}

// Same two-pass flow as QuerySize.
Result QueryStatus(const std::u16string& name, LONG* state, DWORD* remainingKB, std::string* failure) {
  {
    Transaction read(Transaction::kRead);
    Result r = QueryStatusIn(read, false, name, state, remainingKB, failure);
    if (r.hr != kMustWrite) return r;
  }
  Transaction write(Transaction::kWrite);
  return QueryStatusIn(write, true, name, state, remainingKB, failure);
}

Result RemoveDisk(const std::u16string& name, LONG disk) {
  Transaction t;
  if (!t.db()) return t.error();
  const std::string pool = PoolName(t.db(), ToUtf8(name));
  if (pool.empty())
    return Refuse(STG_E_NO_SUCH_POOL, "Pool " + Quoted(name) + " does not exist on this storage server.");
  Row row;
  if (!Settle(t.db(), pool, NowMs(), &row)) return t.Failed();
  long long dataKB = 0;
  if (!DiskOfPool(t.db(), pool, disk, &dataKB))
    return Refuse(STG_E_NO_SUCH_DISK, DiskName(disk) + " is not a unit of pool '" + pool + "'.");
  // Only an active migration blocks this. A failed migration naming the disk does not.
  if (Active(row) && (row.source == disk || row.target == disk))
    return Refuse(STG_E_MIGRATION_ACTIVE,
                  DiskName(disk) + " takes part in the active migration of pool '" + pool + "'.");
  // A disk can only leave its pool once it is empty. Settle above has already moved data away from
  // a finished source.
  if (dataKB != 0)
    return Refuse(STG_E_DISK_NOT_EMPTY, DiskName(disk) + " still holds " + std::to_string(dataKB) + " KB of data.");
  std::string injected;
  // Keyed by the disk being removed. A failure is used up only when removal would otherwise
  // succeed.
  if (TakeFailure(t.db(), FailPoint::kRemove, disk, &injected)) {
    t.Commit();  // the failure is used up
    return Refuse(STG_E_REFUSED, injected);
  }
  Stmt s(t.db(), "DELETE FROM disks WHERE number = ?");
  if (!s.Bind(1, disk).Run()) return t.Failed();
  return t.Commit();
}

Result RecordVirtualDevice(const std::u16string& instanceId) {
  Transaction t;
  if (!t.db()) return t.error();
  // OR IGNORE makes recording an id twice succeed.
  Stmt s(t.db(), "INSERT OR IGNORE INTO virtual_devices(instance_id) VALUES(?)");
  if (!s.Bind(1, ToUtf8(instanceId)).Run()) return t.Failed();
  return t.Commit();
}

Result ForgetVirtualDevice(const std::u16string& instanceId) {
  Transaction t;
  if (!t.db()) return t.error();
  // Deleting an id that was never recorded also succeeds.
  Stmt s(t.db(), "DELETE FROM virtual_devices WHERE instance_id = ?");
  if (!s.Bind(1, ToUtf8(instanceId)).Run()) return t.Failed();
  return t.Commit();
}

Result VirtualDevices(std::vector<std::u16string>* instanceIds) {
  // The output is emptied before any work, so on failure it holds no earlier contents.
  instanceIds->clear();
  Transaction t(Transaction::kRead);
  if (!t.db()) return t.error();
  Stmt s(t.db(), "SELECT instance_id FROM virtual_devices ORDER BY instance_id");
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) instanceIds->push_back(ToUtf16(s.Text(0)));
  // Any code other than SQLITE_DONE ends the loop and is treated as a read failure.
  if (rc != SQLITE_DONE) return t.Failed();
  return t.Commit();
}

}  // namespace storage
