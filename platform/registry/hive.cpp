#include "platform/registry/hive.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "platform/core/errors.h"
#include "platform/core/root.h"
#include "platform/core/sqlite_setup.h"
#include "platform/core/text.h"
#include "platform/core/time.h"

namespace reg {
namespace {

constexpr int kApplicationId = 0x504C5247;  // marks a file as one of our hives
constexpr std::int64_t kRootId = 1;
constexpr int kKeepChanges = 4096;  // journal rows kept for notification readers
constexpr int kTrimEvery = 256;     // the journal is trimmed once in this many rows
constexpr int kSchemaVersion = 3;   // PRAGMA user_version of a hive of this schema
constexpr int kDeleted = 0x100;     // change kind: the key (and all below it) is gone

constexpr const char* kSchema = R"sql(
CREATE TABLE keys(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  parent INTEGER NOT NULL,
  name BLOB NOT NULL,
  fold BLOB NOT NULL,
  class BLOB NOT NULL DEFAULT x'',
  written INTEGER NOT NULL,
  serial INTEGER NOT NULL DEFAULT 0,
  UNIQUE(parent, fold));
CREATE TABLE vals(
  key INTEGER NOT NULL,
  fold BLOB NOT NULL,
  name BLOB NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY(key, fold)) WITHOUT ROWID;
CREATE TABLE changes(seq INTEGER PRIMARY KEY, chain TEXT NOT NULL, kind INTEGER NOT NULL);
)sql";

// What brings an older hive to this schema, each step done when the hive lacks it:
// - version 1: keys.serial counts the changes of a key's subkeys and values (walks check it
//   to know that where they stood is still valid);
// - version 2: the journal's sequence numbers are max(seq) + 1 instead of AUTOINCREMENT's,
//   which wrote sqlite_sequence on every change. The journal is never emptied on a live hive,
//   so its numbers still only grow;
// - version 3: keys no longer store the ids of all their ancestors (a column and an index that
//   grew with the square of a chain's depth); a key's place is its parent alone. The journal
//   keeps its rows: it still names a changed key by its ancestors' ids, in the same text.
constexpr const char* kHasSerial = "SELECT count(*) FROM pragma_table_info('keys') WHERE name = 'serial'";
constexpr const char* kAddSerial = "ALTER TABLE keys ADD COLUMN serial INTEGER NOT NULL DEFAULT 0";
constexpr const char* kChangesCounted =
    "SELECT count(*) FROM sqlite_master WHERE name = 'changes' AND sql LIKE '%AUTOINCREMENT%'";
constexpr const char* kRecreateChanges = R"sql(
CREATE TABLE changes_1(seq INTEGER PRIMARY KEY, chain TEXT NOT NULL, kind INTEGER NOT NULL);
INSERT INTO changes_1 SELECT seq, chain, kind FROM changes;
DROP TABLE changes;
ALTER TABLE changes_1 RENAME TO changes;
DELETE FROM sqlite_sequence WHERE name = 'changes';
)sql";
constexpr const char* kHasChain = "SELECT count(*) FROM pragma_table_info('keys') WHERE name = 'chain'";
constexpr const char* kDropChain = "DROP INDEX IF EXISTS keys_chain; ALTER TABLE keys DROP COLUMN chain;";

LSTATUS MapSqlite(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE: return ERROR_SUCCESS;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return ERROR_BADDB;
    case SQLITE_NOMEM: return ERROR_OUTOFMEMORY;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH: return ERROR_ACCESS_DENIED;
    case SQLITE_CANTOPEN: return ERROR_CANTOPEN;
    default: return ERROR_REGISTRY_IO_FAILED;
  }
}

// Names are stored as their UTF-16 units; folded names big-endian, so that byte order is the
// order of the folded UTF-16 units and ORDER BY fold gives the platform's enumeration order.
std::string FoldBytes(const std::u16string& name) {
  std::string out;
  out.reserve(name.size() * 2);
  for (char16_t c : name) {
    const char16_t f = FoldUpper(c);
    out += static_cast<char>(f >> 8);
    out += static_cast<char>(f & 0xFF);
  }
  return out;
}

std::u16string NameFromColumn(sqlite3_stmt* s, int col) {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(s, col));
  const int n = sqlite3_column_bytes(s, col);
  std::u16string out(static_cast<std::size_t>(n) / 2, u'\0');
  if (p && n > 0) std::memcpy(out.data(), p, out.size() * 2);
  return out;
}

Bytes BytesFromColumn(sqlite3_stmt* s, int col) {
  const auto* p = static_cast<const BYTE*>(sqlite3_column_blob(s, col));
  const int n = sqlite3_column_bytes(s, col);
  return p ? Bytes(p, p + n) : Bytes();
}

// A key's chain names it in the change journal: the ids of its ancestors and its own, root
// first, as "/1/7/42/". A chain is a prefix of another when its key is above the other's.
// The id of the key at `chain`: its last component.
std::int64_t IdOfChain(const std::string& chain) {
  const auto start = chain.find_last_of('/', chain.size() - 2) + 1;
  return std::strtoll(chain.c_str() + start, nullptr, 10);
}

std::string ParentChain(const std::string& chain) {
  const auto cut = chain.find_last_of('/', chain.size() - 2);
  return chain.substr(0, cut + 1);
}

bool StartsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// One reset-on-exit use of a cached prepared statement.
class Query {
 public:
  Query(sqlite3* db, std::unordered_map<const char*, sqlite3_stmt*>& cache, const char* sql) {
    auto& slot = cache[sql];
    if (slot == nullptr) rc_ = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &slot, nullptr);
    s_ = slot;
  }
  ~Query() {
    if (s_) {
      sqlite3_reset(s_);
      sqlite3_clear_bindings(s_);
    }
  }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  Query& Bind(int i, std::int64_t v) { return Check(sqlite3_bind_int64(s_, i, v)); }
  Query& Bind(int i, const std::string& text) {
    return Check(sqlite3_bind_text(s_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
  }
  Query& BindBlob(int i, const void* p, std::size_t n) {
    return Check(sqlite3_bind_blob(s_, i, n ? p : "", static_cast<int>(n), SQLITE_TRANSIENT));
  }
  Query& BindName(int i, const std::u16string& name) { return BindBlob(i, name.data(), name.size() * 2); }
  Query& BindFold(int i, const std::u16string& name) {
    const std::string f = FoldBytes(name);
    return BindBlob(i, f.data(), f.size());
  }
  // Steps once: ERROR_SUCCESS with a row, ERROR_NO_MORE_ITEMS at the end, or the mapped error.
  LSTATUS Step() {
    if (rc_ != SQLITE_OK) return MapSqlite(rc_);
    const int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return ERROR_SUCCESS;
    if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
    return MapSqlite(rc);
  }
  // Runs a statement that returns no rows.
  LSTATUS Run() {
    const LSTATUS r = Step();
    return r == ERROR_NO_MORE_ITEMS ? ERROR_SUCCESS : r;
  }
  sqlite3_stmt* get() const { return s_; }
  std::int64_t Int(int col) const { return sqlite3_column_int64(s_, col); }
  std::string Text(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, col))) : std::string();
  }
  bool IsNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }

 private:
  Query& Check(int rc) {
    if (rc_ == SQLITE_OK && rc != SQLITE_OK) rc_ = rc;
    return *this;
  }
  sqlite3_stmt* s_ = nullptr;
  int rc_ = SQLITE_OK;
};

LSTATUS Exec(sqlite3* db, const char* sql) { return MapSqlite(sqlite3_exec(db, sql, nullptr, nullptr, nullptr)); }

}  // namespace

class SqliteHive : public Store {
 public:
  SqliteHive(std::string path, sqlite3* db) : path_(std::move(path)), db_(db) {}
  // Hives live for the whole process; see OpenHive.
  ~SqliteHive() override = default;

  const std::string& path() const { return path_; }

  LSTATUS Root(Node* out) override {
    *out = Node{kRootId, u""};
    return ERROR_SUCCESS;
  }

  LSTATUS Open(const Node& base, const Path& path, Node* out) override {
    auto walk = [&] { return Find(base, path, out); };
    // One look-up is one statement, a transaction of its own.
    return path.size() == 1 ? ReadOne(walk) : Read(walk);
  }

  // The key and its value in one transaction, without a handle in between.
  LSTATUS GetValueAt(const Node& base, const Path& path, const std::u16string& name, Value* out) override {
    return Read([&] {
      Node key;
      const LSTATUS r = Find(base, path, &key);
      return r == ERROR_SUCCESS ? ValueOf(key, name, out) : r;
    });
  }

  LSTATUS Create(const Node& base, const Path& path, const std::u16string& keyClass, Node* out,
                 bool* created) override {
    *created = false;
    std::string chain;
    return Write([&] { return CreateIn(base, path, keyClass, out, created, &chain); });
  }

  LSTATUS Delete(const Node& base, const Path& path, bool withTree) override {
    return Write([&] { return DeleteIn(base, path, withTree); });
  }

  LSTATUS Clear(const Node& key) override {
    return Write([&] {
      std::string chain;
      LSTATUS r = Alive(key, &chain);
      if (r == ERROR_SUCCESS) r = RemoveBelow(key.id, false);
      if (r == ERROR_SUCCESS) {
        Query q(db_, cache_, "DELETE FROM vals WHERE key = ?1");
        r = q.Bind(1, key.id).Run();
      }
      if (r == ERROR_SUCCESS) r = Touch(chain, REG_NOTIFY_NAME | REG_NOTIFY_LAST_SET);
      return r;
    });
  }

  LSTATUS GetValue(const Node& key, const std::u16string& name, Value* out) override {
    return ReadOne([&] { return ValueOf(key, name, out); });
  }

  LSTATUS SetValue(const Node& key, const std::u16string& name, DWORD type, const BYTE* data, DWORD size) override {
    return Write([&] {
      std::string chain;
      const LSTATUS r = Alive(key, &chain);
      return r == ERROR_SUCCESS ? SetValueIn(key, chain, name, type, data, size) : r;
    });
  }

  LSTATUS DeleteValue(const Node& key, const std::u16string& name) override {
    return Write([&] {
      std::string chain;
      const LSTATUS r = Alive(key, &chain);
      return r == ERROR_SUCCESS ? DeleteValueIn(key, chain, name) : r;
    });
  }

  // The edits in one write transaction, by the same steps as the single calls. A key is
  // created or found once for the run of value edits that follow it.
  LSTATUS Apply(const HiveEditSource& forEach) {
    return Write([&] {
      batch_ = true;
      const Node root{kRootId, u""};
      Node current;
      std::string currentChain;
      Path currentPath;
      bool known = false;  // `current` is the key at currentPath, with its chain
      LSTATUS r = ERROR_SUCCESS;
      forEach([&](const HiveEdit& e) {
        if (e.kind == RegEdit::Kind::kDeleteTree) {
          known = false;
          r = DeleteIn(root, e.path, true);
          if (r == ERROR_FILE_NOT_FOUND) r = ERROR_SUCCESS;
          return r == ERROR_SUCCESS;
        }
        const bool onKey = e.kind != RegEdit::Kind::kDeleteValue;  // creates the key
        if (!known || currentPath != e.path) {
          bool created = false;
          r = onKey ? CreateIn(root, e.path, u"", &current, &created, &currentChain)
                    : OpenIn(root, e.path, &current, &currentChain);
          known = r == ERROR_SUCCESS;
          if (known) currentPath = e.path;
        }
        if (r == ERROR_SUCCESS && e.kind == RegEdit::Kind::kSetValue)
          r = SetValueIn(current, currentChain, e.name, e.type, e.data.data(), static_cast<DWORD>(e.data.size()));
        if (r == ERROR_SUCCESS && e.kind == RegEdit::Kind::kDeleteValue)
          r = DeleteValueIn(current, currentChain, e.name);
        // A value or key to delete that is not there is no failure.
        if (!onKey && r == ERROR_FILE_NOT_FOUND) r = ERROR_SUCCESS;
        return r == ERROR_SUCCESS;
      });
      batch_ = false;
      touched_.clear();
      return r;
    });
  }

  LSTATUS EnumKey(const Node& key, DWORD index, std::u16string* name, std::u16string* keyClass,
                  ULONGLONG* lastWrite) override {
    return EnumKeyAt(key, index, nullptr, name, keyClass, lastWrite);
  }

  LSTATUS EnumValue(const Node& key, DWORD index, Value* out) override { return EnumValueAt(key, index, nullptr, out); }

  // Entry `index` in fold order is found from the cursor (the entry after, or the same entry
  // again, as a caller retrying with a larger buffer asks) while the key's serial is the one
  // the cursor saw: no subkey or value of the key was added or removed since, so positions are
  // as they were. Otherwise by position, counting from the first entry. Each statement reads
  // the key's serial with the entry, in one snapshot.
  LSTATUS EnumKeyAt(const Node& key, DWORD index, EnumCursor* cursor, std::u16string* name, std::u16string* keyClass,
                    ULONGLONG* lastWrite) override {
    static constexpr EnumSql kSql{
        "SELECT k.serial, e.name, e.class, e.written, e.fold FROM keys k LEFT JOIN "
        "(SELECT name, class, written, fold FROM keys WHERE parent = ?1 ORDER BY fold LIMIT 1 OFFSET ?2) e "
        "WHERE k.id = ?1",
        "SELECT k.serial, e.name, e.class, e.written, e.fold FROM keys k "
        "LEFT JOIN keys e ON e.parent = k.id AND e.fold > ?2 WHERE k.id = ?1 ORDER BY e.fold LIMIT 1",
        "SELECT k.serial, e.name, e.class, e.written, e.fold FROM keys k "
        "LEFT JOIN keys e ON e.parent = k.id AND e.fold >= ?2 WHERE k.id = ?1 ORDER BY e.fold LIMIT 1"};
    return EnumAt(key, index, cursor, kSql, [&](const Query& q) {
      *name = NameFromColumn(q.get(), 1);
      if (keyClass) *keyClass = NameFromColumn(q.get(), 2);
      if (lastWrite) *lastWrite = static_cast<ULONGLONG>(q.Int(3));
    });
  }

  LSTATUS EnumValueAt(const Node& key, DWORD index, EnumCursor* cursor, Value* out) override {
    static constexpr EnumSql kSql{
        "SELECT k.serial, e.name, e.type, e.data, e.fold FROM keys k LEFT JOIN "
        "(SELECT name, type, data, fold FROM vals WHERE key = ?1 ORDER BY fold LIMIT 1 OFFSET ?2) e "
        "WHERE k.id = ?1",
        "SELECT k.serial, e.name, e.type, e.data, e.fold FROM keys k "
        "LEFT JOIN vals e ON e.key = k.id AND e.fold > ?2 WHERE k.id = ?1 ORDER BY e.fold LIMIT 1",
        "SELECT k.serial, e.name, e.type, e.data, e.fold FROM keys k "
        "LEFT JOIN vals e ON e.key = k.id AND e.fold >= ?2 WHERE k.id = ?1 ORDER BY e.fold LIMIT 1"};
    return EnumAt(key, index, cursor, kSql, [&](const Query& q) {
      out->name = NameFromColumn(q.get(), 1);
      out->type = static_cast<DWORD>(q.Int(2));
      out->data = BytesFromColumn(q.get(), 3);
    });
  }

  // Level by level: the keys of one level in order, then the children of each in order, which
  // is the order of nested walks. Every level but the last needs only ids and names.
  LSTATUS ReadBelow(const Node& key, DWORD depth, const std::u16string& valueName, std::vector<RegKeyBelow>* out) {
    return Read([&] {
      LSTATUS r = Exists(key);
      std::vector<std::pair<std::int64_t, std::u16string>> level{{key.id, u""}}, next;
      for (DWORD d = 1; r == ERROR_SUCCESS && d <= depth; ++d) {
        const bool last = d == depth;
        next.clear();
        for (const auto& [id, path] : level) {
          Query q(db_, cache_,
                  "SELECT k.id, k.name, v.type, v.data FROM keys k LEFT JOIN vals v ON v.key = k.id AND v.fold = ?2 "
                  "WHERE k.parent = ?1 ORDER BY k.fold");
          q.Bind(1, id).BindFold(2, valueName);
          for (r = q.Step(); r == ERROR_SUCCESS; r = q.Step()) {
            std::u16string below =
                path.empty() ? NameFromColumn(q.get(), 1) : path + u"\\" + NameFromColumn(q.get(), 1);
            if (!last) {
              next.emplace_back(q.Int(0), std::move(below));
              continue;
            }
            RegKeyBelow found{std::move(below)};
            found.hasValue = !q.IsNull(2);
            if (found.hasValue) {
              found.type = static_cast<DWORD>(q.Int(2));
              found.data = BytesFromColumn(q.get(), 3);
            }
            out->push_back(std::move(found));
          }
          if (r != ERROR_NO_MORE_ITEMS) return r;
          r = ERROR_SUCCESS;
        }
        level.swap(next);
      }
      return r;
    });
  }

  LSTATUS QueryInfo(const Node& key, KeyInfo* out) override {
    return Read([&] {
      Query k(db_, cache_, "SELECT class, written FROM keys WHERE id = ?1");
      LSTATUS r = k.Bind(1, key.id).Step();
      if (r == ERROR_NO_MORE_ITEMS) return ERROR_KEY_DELETED;
      if (r != ERROR_SUCCESS) return r;
      out->keyClass = NameFromColumn(k.get(), 0);
      out->lastWrite = static_cast<ULONGLONG>(k.Int(1));
      Query s(db_, cache_,
              "SELECT count(*), ifnull(max(length(name)), 0) / 2, ifnull(max(length(class)), 0) / 2 "
              "FROM keys WHERE parent = ?1");
      r = s.Bind(1, key.id).Step();
      if (r != ERROR_SUCCESS) return r;
      out->subKeys = static_cast<DWORD>(s.Int(0));
      out->maxSubKeyLen = static_cast<DWORD>(s.Int(1));
      out->maxClassLen = static_cast<DWORD>(s.Int(2));
      Query v(
          db_, cache_,
          "SELECT count(*), ifnull(max(length(name)), 0) / 2, ifnull(max(length(data)), 0) FROM vals WHERE key = ?1");
      r = v.Bind(1, key.id).Step();
      if (r != ERROR_SUCCESS) return r;
      out->values = static_cast<DWORD>(v.Int(0));
      out->maxValueNameLen = static_cast<DWORD>(v.Int(1));
      out->maxValueLen = static_cast<DWORD>(v.Int(2));
      return ERROR_SUCCESS;
    });
  }

  LSTATUS Watch(const Node& key, bool subtree, DWORD filter, std::function<void()> changed,
                std::uint64_t* cookie) override {
    std::string chain;
    const LSTATUS r = Read([&] { return Alive(key, &chain); });
    if (r != ERROR_SUCCESS) return r;
    if (!StartWatcher()) return ERROR_REGISTRY_IO_FAILED;
    std::lock_guard lock(watchMutex_);
    // Changes committed before this call are not this watch's business.
    DeliverLocked();
    *cookie = nextCookie_++;
    watches_.emplace(*cookie, WatchEntry{chain, subtree, filter, std::move(changed)});
    return ERROR_SUCCESS;
  }

  void Unwatch(std::uint64_t cookie) override {
    std::lock_guard lock(watchMutex_);
    watches_.erase(cookie);
  }

  // Runs `body` in a write transaction (BEGIN IMMEDIATE: writers of all processes queue on the
  // busy timeout instead of failing), committing when it succeeds.
  template <class F>
  LSTATUS Write(F&& body) {
    std::lock_guard lock(mutex_);
    LSTATUS r = Statement("BEGIN IMMEDIATE");
    if (r != ERROR_SUCCESS) return r;
    journaled_ = false;
    r = body();
    if (r == ERROR_SUCCESS) r = Statement("COMMIT");
    if (r != ERROR_SUCCESS) Statement("ROLLBACK");
    if (r == ERROR_SUCCESS && journaled_) Announce();
    return r;
  }

  // For a body of one statement, which is a transaction of its own.
  template <class F>
  LSTATUS ReadOne(F&& body) {
    std::lock_guard lock(mutex_);
    return body();
  }

  template <class F>
  LSTATUS Read(F&& body) {
    std::lock_guard lock(mutex_);
    LSTATUS r = Statement("BEGIN");
    if (r != ERROR_SUCCESS) return r;
    r = body();
    Statement(r == ERROR_SUCCESS ? "COMMIT" : "ROLLBACK");
    return r;
  }

  // ERROR_SUCCESS while `key` exists, else ERROR_KEY_DELETED (for SaveHive).
  LSTATUS Live(const Node& key) {
    return ReadOne([&] { return Exists(key); });
  }

  sqlite3* db() { return db_; }
  std::mutex& mutex() { return mutex_; }

 private:
  static constexpr int REG_NOTIFY_NAME = 0x1;
  static constexpr int REG_NOTIFY_LAST_SET = 0x4;

  // The bodies of the writes, run inside a write transaction. Those that find a key give its
  // chain too; those that change a key take it from their caller, who found the key.
  LSTATUS CreateIn(const Node& base, const Path& path, const std::u16string& keyClass, Node* out, bool* created,
                   std::string* chain) {
    LSTATUS r = Alive(base, chain);
    std::int64_t id = base.id;
    bool below = false;  // the key reached was made by this call
    for (std::size_t i = 0; r == ERROR_SUCCESS && i < path.size(); ++i) {
      r = below ? ERROR_FILE_NOT_FOUND : Child(&id, chain, path[i]);
      if (r == ERROR_FILE_NOT_FOUND) {
        r = AddChild(&id, chain, path[i], i + 1 == path.size() ? keyClass : std::u16string(), !below);
        *created = (i + 1 == path.size());
        below = true;
      }
    }
    if (r == ERROR_SUCCESS) *out = Node{id, u""};
    return r;
  }

  LSTATUS OpenIn(const Node& base, const Path& path, Node* out, std::string* chain) {
    LSTATUS r = Alive(base, chain);
    std::int64_t id = base.id;
    for (std::size_t i = 0; r == ERROR_SUCCESS && i < path.size(); ++i) r = Child(&id, chain, path[i]);
    if (r == ERROR_SUCCESS) *out = Node{id, u""};
    return r;
  }

  LSTATUS DeleteIn(const Node& base, const Path& path, bool withTree) {
    std::string chain;
    LSTATUS r = Alive(base, &chain);
    std::int64_t id = base.id;
    for (std::size_t i = 0; r == ERROR_SUCCESS && i < path.size(); ++i) r = Child(&id, &chain, path[i]);
    if (r != ERROR_SUCCESS) return r;
    if (id == kRootId) return ERROR_ACCESS_DENIED;
    if (!withTree) {
      Query q(db_, cache_, "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1");
      r = q.Bind(1, id).Step();
      if (r == ERROR_SUCCESS) return ERROR_ACCESS_DENIED;
      if (r != ERROR_NO_MORE_ITEMS) return r;
    }
    r = RemoveBelow(id, true);
    if (r == ERROR_SUCCESS) r = Record(chain, REG_NOTIFY_NAME | kDeleted);
    if (r == ERROR_SUCCESS) r = Touch(ParentChain(chain), REG_NOTIFY_NAME);
    return r;
  }

  LSTATUS SetValueIn(const Node& key, const std::string& chain, std::u16string_view name, DWORD type, const BYTE* data,
                     DWORD size) {
    // An existing value keeps the case of its name, as the platform does.
    Query q(db_, cache_,
            "INSERT INTO vals(key, fold, name, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
            "ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data");
    const std::u16string n(name);
    const LSTATUS r = q.Bind(1, key.id).BindFold(2, n).BindName(3, n).Bind(4, type).BindBlob(5, data, size).Run();
    return r == ERROR_SUCCESS ? Touch(chain, REG_NOTIFY_LAST_SET) : r;
  }

  LSTATUS DeleteValueIn(const Node& key, const std::string& chain, std::u16string_view name) {
    Query q(db_, cache_, "DELETE FROM vals WHERE key = ?1 AND fold = ?2");
    const LSTATUS r = q.Bind(1, key.id).BindFold(2, std::u16string(name)).Run();
    if (r != ERROR_SUCCESS) return r;
    if (sqlite3_changes(db_) == 0) return ERROR_FILE_NOT_FOUND;
    return Touch(chain, REG_NOTIFY_LAST_SET);
  }

  // Runs one of the transaction statements, prepared once.
  LSTATUS Statement(const char* sql) { return Query(db_, cache_, sql).Run(); }

  // The three ways to entry `index` of a walk. Each gives one row while the key exists: its
  // serial (column 0), then the entry's columns, null past the end, its fold last (column 4).
  struct EnumSql {
    const char* byPosition;  // ?2: the index
    const char* after;       // ?2: the cursor's fold
    const char* at;          // ?2: the cursor's fold
  };

  template <class Take>
  LSTATUS EnumAt(const Node& key, DWORD index, EnumCursor* cursor, const EnumSql& sql, Take take) {
    return ReadOne([&] {
      const bool near = cursor && cursor->valid && (index == cursor->index + 1 || index == cursor->index);
      // A seek from the cursor counts only when the serial read with it is the cursor's.
      const char* text = near ? (index == cursor->index ? sql.at : sql.after) : sql.byPosition;
      for (;;) {
        Query q(db_, cache_, text);
        q.Bind(1, key.id);
        if (text == sql.byPosition) q.Bind(2, index);
        else q.BindBlob(2, cursor->last.data(), cursor->last.size());
        const LSTATUS r = q.Step();
        if (r == ERROR_NO_MORE_ITEMS) return ERROR_KEY_DELETED;
        if (r != ERROR_SUCCESS) return r;
        const std::int64_t stamp = q.Int(0);
        if (text != sql.byPosition && stamp != cursor->stamp) {
          text = sql.byPosition;
          continue;
        }
        if (q.IsNull(4)) return ERROR_NO_MORE_ITEMS;
        take(q);
        if (cursor) {
          const auto* fold = static_cast<const char*>(sqlite3_column_blob(q.get(), 4));
          cursor->last.assign(fold ? fold : "", static_cast<std::size_t>(sqlite3_column_bytes(q.get(), 4)));
          cursor->index = index;
          cursor->stamp = stamp;
          cursor->valid = true;
        }
        return ERROR_SUCCESS;
      }
    });
  }

  struct WatchEntry {
    std::string chain;
    bool subtree;
    DWORD filter;
    std::function<void()> changed;
  };

  // A key is deleted with everything below it, and ids are never used again: a child found
  // proves its parent alive. Only a missing first child needs to ask whether `base` is gone.
  LSTATUS Find(const Node& base, const Path& path, Node* out) {
    std::int64_t id = base.id;
    LSTATUS r = ERROR_SUCCESS;
    for (std::size_t i = 0; r == ERROR_SUCCESS && i < path.size(); ++i) {
      r = ChildId(&id, path[i]);
      if (r == ERROR_FILE_NOT_FOUND && i == 0) {
        if (const LSTATUS alive = Exists(base); alive != ERROR_SUCCESS) r = alive;
      }
    }
    if (path.empty()) r = Exists(base);
    if (r == ERROR_SUCCESS) *out = Node{id, u""};
    return r;
  }

  // One statement: the value, or why there is none.
  LSTATUS ValueOf(const Node& key, const std::u16string& name, Value* out) {
    Query q(db_, cache_,
            "SELECT v.type, v.data, v.name FROM keys k LEFT JOIN vals v ON v.key = k.id AND v.fold = ?2 "
            "WHERE k.id = ?1");
    const LSTATUS r = q.Bind(1, key.id).BindFold(2, name).Step();
    if (r == ERROR_NO_MORE_ITEMS) return ERROR_KEY_DELETED;
    if (r != ERROR_SUCCESS) return r;
    if (q.IsNull(0)) return ERROR_FILE_NOT_FOUND;
    out->type = static_cast<DWORD>(q.Int(0));
    out->data = BytesFromColumn(q.get(), 1);
    out->name = NameFromColumn(q.get(), 2);
    return ERROR_SUCCESS;
  }

  LSTATUS Exists(const Node& key) {
    Query q(db_, cache_, "SELECT 1 FROM keys WHERE id = ?1");
    const LSTATUS r = q.Bind(1, key.id).Step();
    return r == ERROR_NO_MORE_ITEMS ? ERROR_KEY_DELETED : r;
  }

  // The chain of a live key, from its parents. A walk longer than any key can be deep, or one
  // that does not end at the root, is a damaged hive.
  LSTATUS Alive(const Node& key, std::string* chain) {
    Query q(db_, cache_,
            "WITH RECURSIVE up(id, parent, n) AS (SELECT id, parent, 0 FROM keys WHERE id = ?1 "
            "UNION ALL SELECT k.id, k.parent, up.n + 1 FROM keys k JOIN up ON k.id = up.parent WHERE up.n <= ?2) "
            "SELECT id FROM up ORDER BY n DESC");
    q.Bind(1, key.id).Bind(2, kMaxKeyDepth);
    LSTATUS r = q.Step();
    if (r == ERROR_NO_MORE_ITEMS) return ERROR_KEY_DELETED;
    if (r == ERROR_SUCCESS && q.Int(0) != kRootId) return ERROR_BADDB;
    chain->assign("/");
    for (; r == ERROR_SUCCESS; r = q.Step()) *chain += std::to_string(q.Int(0)) + "/";
    return r == ERROR_NO_MORE_ITEMS ? ERROR_SUCCESS : r;
  }

  // Moves *id and *chain to the named child; ERROR_FILE_NOT_FOUND when there is none.
  LSTATUS Child(std::int64_t* id, std::string* chain, const std::u16string& name) {
    const LSTATUS r = ChildId(id, name);
    if (r == ERROR_SUCCESS) *chain += std::to_string(*id) + "/";
    return r;
  }

  // Moves *id to the named child; ERROR_FILE_NOT_FOUND when there is none.
  LSTATUS ChildId(std::int64_t* id, const std::u16string& name) {
    Query q(db_, cache_, "SELECT id FROM keys WHERE parent = ?1 AND fold = ?2");
    const LSTATUS r = q.Bind(1, *id).BindFold(2, name).Step();
    if (r == ERROR_NO_MORE_ITEMS) return ERROR_FILE_NOT_FOUND;
    if (r == ERROR_SUCCESS) *id = q.Int(0);
    return r;
  }

  // Adds the named child below *id, unless it would lie more than kMaxKeyDepth levels below
  // the root (ERROR_INVALID_PARAMETER); *id and *chain move to it. The parent's change is
  // journaled when `touchParent`: a parent made in the same transaction is news to nobody (no
  // one can watch or walk a key before it is committed), and journaling each level of a new
  // chain of keys would cost the journal the square of its depth.
  LSTATUS AddChild(std::int64_t* id, std::string* chain, const std::u16string& name, const std::u16string& keyClass,
                   bool touchParent) {
    // The chain holds one id per level from the root's (level 0): the child's level is their count.
    if (std::count(chain->begin(), chain->end(), '/') - 1 > static_cast<std::ptrdiff_t>(kMaxKeyDepth))
      return ERROR_INVALID_PARAMETER;
    Query q(db_, cache_, "INSERT INTO keys(parent, name, fold, class, written) VALUES(?1, ?2, ?3, ?4, ?5)");
    LSTATUS r = q.Bind(1, *id)
                    .BindName(2, name)
                    .BindFold(3, name)
                    .BindName(4, keyClass)
                    .Bind(5, static_cast<std::int64_t>(FileTimeNow()))
                    .Run();
    if (r != ERROR_SUCCESS) return r;
    const std::string parentChain = *chain;
    *id = sqlite3_last_insert_rowid(db_);
    *chain = parentChain + std::to_string(*id) + "/";
    return touchParent ? Touch(parentChain, REG_NOTIFY_NAME) : ERROR_SUCCESS;
  }

  // Deletes the keys below `id` and their values, and the key itself when `withSelf`: the tree
  // found from parent to children (each step an index look-up), at a cost of its own size.
  LSTATUS RemoveBelow(std::int64_t id, bool withSelf) {
    Query v(db_, cache_,
            "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN tree ON k.parent = tree.id) "
            "DELETE FROM vals WHERE key IN (SELECT id FROM tree WHERE ?2 OR id != ?1)");
    LSTATUS r = v.Bind(1, id).Bind(2, withSelf ? 1 : 0).Run();
    if (r != ERROR_SUCCESS) return r;
    Query k(db_, cache_,
            "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN tree ON k.parent = tree.id) "
            "DELETE FROM keys WHERE id IN (SELECT id FROM tree WHERE ?2 OR id != ?1)");
    return k.Bind(1, id).Bind(2, withSelf ? 1 : 0).Run();
  }

  // Sets the last-write time of the key at `chain`, counts a change of its subkeys or values
  // (which moves every walk of it off its cursor) and journals the change. Within one batch a
  // key is touched once per kind: readers see the batch as one commit, and a journal row per
  // value of a big load would push the rows other processes have not read yet out of the journal.
  LSTATUS Touch(const std::string& chain, int kind) {
    const std::int64_t id = IdOfChain(chain);
    if (batch_ && !touched_.emplace(id, kind).second) return ERROR_SUCCESS;
    Query q(db_, cache_, "UPDATE keys SET written = ?2, serial = serial + 1 WHERE id = ?1");
    const LSTATUS r = q.Bind(1, id).Bind(2, static_cast<std::int64_t>(FileTimeNow())).Run();
    return r == ERROR_SUCCESS ? Record(chain, kind) : r;
  }

  // Journals a change. The journal keeps at least kKeepChanges rows; trimming it once in
  // kTrimEvery rows keeps its first page out of most commits.
  LSTATUS Record(const std::string& chain, int kind) {
    journaled_ = true;
    Query q(db_, cache_, "INSERT INTO changes(chain, kind) VALUES(?1, ?2)");
    LSTATUS r = q.Bind(1, chain).Bind(2, kind).Run();
    if (r != ERROR_SUCCESS) return r;
    const std::int64_t seq = sqlite3_last_insert_rowid(db_);
    if (seq % kTrimEvery != 0) return ERROR_SUCCESS;
    Query trim(db_, cache_, "DELETE FROM changes WHERE seq <= ?1");
    return trim.Bind(1, seq - kKeepChanges).Run();
  }

  // Tells watchers in every process that a commit is visible now. The write to the -wal file
  // is not enough: its last write() comes before the commit is published in the shared index,
  // so a watcher woken by it may read too early and never hear of the commit.
  // REQUIRES: mutex_ held.
  void Announce() {
    if (announceFd_ < 0) {
      announceFd_ = open((path_ + ".notify").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, PlatFileMode());
      // Whatever the umask: in a root shared with a group, every member announces its commits.
      if (announceFd_ >= 0) fchmod(announceFd_, PlatFileMode());
    }
    if (announceFd_ >= 0 && pwrite(announceFd_, "", 1, 0) != 1) {
      close(announceFd_);
      announceFd_ = -1;
    }
  }

  static bool Matches(const WatchEntry& w, const std::string& chain, int kind) {
    if ((kind & kDeleted) && StartsWith(w.chain, chain)) return true;
    if ((static_cast<DWORD>(kind) & w.filter & 0xF) == 0) return false;
    return chain == w.chain || (w.subtree && StartsWith(chain, w.chain));
  }

  // Reads the journal past what this process has seen and fires the watches it matches.
  // REQUIRES: watchMutex_ held.
  void DeliverLocked() {
    std::vector<std::function<void()>> fire;
    {
      std::lock_guard lock(mutex_);
      Query first(db_, cache_, "SELECT ifnull(min(seq), 0), ifnull(max(seq), 0) FROM changes");
      if (first.Step() != ERROR_SUCCESS) return;
      const std::int64_t minSeq = first.Int(0), maxSeq = first.Int(1);
      if (seen_ < 0) seen_ = maxSeq;
      // Journal rows we never read were trimmed: every watch may have been hit.
      const bool lost = seen_ + 1 < minSeq;
      Query q(db_, cache_, "SELECT seq, chain, kind FROM changes WHERE seq > ?1 ORDER BY seq");
      q.Bind(1, seen_);
      while (q.Step() == ERROR_SUCCESS) {
        const std::string chain = q.Text(1);
        const int kind = static_cast<int>(q.Int(2));
        for (auto it = watches_.begin(); it != watches_.end();) {
          if (lost || Matches(it->second, chain, kind)) {
            fire.push_back(std::move(it->second.changed));
            it = watches_.erase(it);
          } else {
            ++it;
          }
        }
        seen_ = q.Int(0);
      }
      if (seen_ < maxSeq) seen_ = maxSeq;
    }
    for (auto& f : fire) f();
  }

  // One thread per hive waits on inotify for writes to the hive's files (a commit by any
  // process writes the -wal file) and then reads the journal.
  bool StartWatcher() {
    std::lock_guard lock(watchMutex_);
    if (watcherStarted_) return true;
    const int fd = inotify_init1(IN_CLOEXEC);
    if (fd < 0) return false;
    const std::string dir = path_.substr(0, path_.find_last_of('/'));
    if (inotify_add_watch(fd, dir.c_str(), IN_MODIFY) < 0) {
      close(fd);
      return false;
    }
    const std::string announce = path_.substr(path_.find_last_of('/') + 1) + ".notify";
    std::thread([this, fd, announce] {
      alignas(inotify_event) char buf[8192];
      for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) continue;
        bool ours = false;
        for (char* p = buf; p < buf + n;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(p);
          if (ev->len > 0 && announce == ev->name) ours = true;
          p += sizeof(inotify_event) + ev->len;
        }
        if (!ours) continue;
        std::lock_guard watchLock(watchMutex_);
        if (!watches_.empty()) DeliverLocked();
      }
    }).detach();
    watcherStarted_ = true;
    return true;
  }

  const std::string path_;
  sqlite3* const db_;
  std::mutex mutex_;  // the connection and the statement cache
  std::unordered_map<const char*, sqlite3_stmt*> cache_;
  bool journaled_ = false;                          // the current write transaction journaled a change
  bool batch_ = false;                              // the current write transaction is an Apply
  std::set<std::pair<std::int64_t, int>> touched_;  // keys and kinds the current Apply has touched
  int announceFd_ = -1;

  std::mutex watchMutex_;  // taken before mutex_, never after
  std::map<std::uint64_t, WatchEntry> watches_;
  std::uint64_t nextCookie_ = 1;
  std::int64_t seen_ = -1;
  bool watcherStarted_ = false;
};

namespace {

std::mutex g_hivesMutex;
// Never destroyed: watcher threads may use a hive until the process ends.
auto* g_hives = new std::map<std::string, std::shared_ptr<SqliteHive>>;

// Builds a new, empty hive in the file `db` is connected to: schema, mark, root key, then WAL
// mode, which the file keeps.
LSTATUS Initialise(sqlite3* db) {
  const std::string init = "BEGIN IMMEDIATE;" + std::string(kSchema) +
                           "PRAGMA application_id = " + std::to_string(kApplicationId) +
                           ";PRAGMA user_version = " + std::to_string(kSchemaVersion) +
                           ";INSERT INTO keys(id, parent, name, fold, written) VALUES(1, 0, x'', x'', " +
                           std::to_string(FileTimeNow()) + ");COMMIT;";
  LSTATUS r = Exec(db, init.c_str());
  if (r != ERROR_SUCCESS) Exec(db, "ROLLBACK");
  if (r == ERROR_SUCCESS) r = Exec(db, "PRAGMA journal_mode = WAL");
  return r;
}

int PragmaInt(sqlite3* db, const char* sql, int* rc) {
  sqlite3_stmt* s = nullptr;
  int value = -1;
  *rc = sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
  if (*rc == SQLITE_OK) {
    *rc = sqlite3_step(s);
    if (*rc == SQLITE_ROW) {
      value = sqlite3_column_int(s, 0);
      *rc = SQLITE_OK;
    }
  }
  sqlite3_finalize(s);
  return value;
}

// Brings an older hive to this schema, in one transaction, whichever process opens it first.
LSTATUS Migrate(sqlite3* db) {
  int rc;
  if (PragmaInt(db, "PRAGMA user_version", &rc) >= kSchemaVersion || rc != SQLITE_OK) return MapSqlite(rc);
  LSTATUS r = Exec(db, "BEGIN IMMEDIATE");
  if (r != ERROR_SUCCESS) return r;
  const bool hasSerial = PragmaInt(db, kHasSerial, &rc) == 1;
  r = MapSqlite(rc);
  if (r == ERROR_SUCCESS && !hasSerial) r = Exec(db, kAddSerial);
  const bool counted = r == ERROR_SUCCESS && PragmaInt(db, kChangesCounted, &rc) == 1;
  if (r == ERROR_SUCCESS) r = MapSqlite(rc);
  if (r == ERROR_SUCCESS && counted) r = Exec(db, kRecreateChanges);
  const bool chained = r == ERROR_SUCCESS && PragmaInt(db, kHasChain, &rc) == 1;
  if (r == ERROR_SUCCESS) r = MapSqlite(rc);
  if (r == ERROR_SUCCESS && chained) r = Exec(db, kDropChain);
  if (r == ERROR_SUCCESS) r = Exec(db, ("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
  if (r == ERROR_SUCCESS) r = Exec(db, "COMMIT");
  if (r != ERROR_SUCCESS) Exec(db, "ROLLBACK");
  return r;
}

bool Exists(const std::string& path, struct stat* st) { return stat(path.c_str(), st) == 0; }

// Makes a new hive at `path`, whole: it is built under a private name (with the platform's
// file mode, which its -wal and -shm files take over) and linked into place, so a hive file
// never exists half made and a hive a racing process linked first is never replaced.
// ERROR_SUCCESS also when that happened; *created tells whether this call made it.
LSTATUS CreateHiveFile(const std::string& path, bool* created) {
  static std::atomic<unsigned> counter{0};
  const std::string temp = path + ".new." + std::to_string(getpid()) + "." + std::to_string(counter++);
  const int fd = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, PlatFileMode());
  if (fd < 0) return errno == ENOSPC ? ERROR_REGISTRY_IO_FAILED : ERROR_ACCESS_DENIED;
  fchmod(fd, PlatFileMode());  // whatever the umask
  close(fd);
  sqlite3* db = nullptr;
  SetUpSqlite();
  LSTATUS r = MapSqlite(sqlite3_open_v2(temp.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr));
  if (r == ERROR_SUCCESS) r = Initialise(db);
  // The only connection: closing it moves the WAL into the file and removes it.
  if (sqlite3_close_v2(db) != SQLITE_OK && r == ERROR_SUCCESS) r = ERROR_REGISTRY_IO_FAILED;
  if (r == ERROR_SUCCESS && link(temp.c_str(), path.c_str()) == 0) *created = true;
  else if (r == ERROR_SUCCESS && errno != EEXIST) r = ERROR_ACCESS_DENIED;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) unlink((temp + suffix).c_str());
  return r;
}

// Opens a connection to an existing or new hive file and checks that it is one of ours.
// Nothing is ever created over existing files: a hive whose file is missing or empty while
// its -wal is there (the data may be all in the WAL), an empty file, and any file that is not
// one of our hives (another program's database included) give ERROR_BADDB and are left as they
// are, header included.
LSTATUS Connect(const std::string& path, sqlite3** out, bool* created) {
  if (const LSTATUS r = PrepareRootOf(path); r != ERROR_SUCCESS) return r;
  struct stat st, wal;
  const bool exists = Exists(path, &st);
  if ((!exists || st.st_size == 0) && Exists(path + "-wal", &wal)) return ERROR_BADDB;
  if (exists && st.st_size == 0) return ERROR_BADDB;
  if (!exists) {
    if (!MakeDirectories(path.substr(0, path.find_last_of('/')), PlatDirectoryMode())) return ERROR_ACCESS_DENIED;
    if (const LSTATUS r = CreateHiveFile(path, created); r != ERROR_SUCCESS) return r;
  }
  sqlite3* db = nullptr;
  SetUpSqlite();
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  LSTATUS r = MapSqlite(rc);
  if (r == ERROR_SUCCESS) {
    sqlite3_busy_timeout(db, 30000);
    // Reading the header first: a file that is not a database, or not ours, fails here,
    // before anything is written.
    const int appId = PragmaInt(db, "PRAGMA application_id", &rc);
    r = MapSqlite(rc);
    if (r == ERROR_SUCCESS && appId != kApplicationId) r = ERROR_BADDB;
    if (r == ERROR_SUCCESS) r = Exec(db, "PRAGMA journal_mode = WAL");
    if (r == ERROR_SUCCESS) r = Exec(db, "PRAGMA synchronous = NORMAL");
    // A log that a checkpoint emptied is cut back to this when it is next written from its
    // start, so a process that lives long does not keep the largest log it ever had.
    if (r == ERROR_SUCCESS) r = Exec(db, "PRAGMA journal_size_limit = 1048576");
    if (r == ERROR_SUCCESS) r = Migrate(db);
  }
  if (r != ERROR_SUCCESS) {
    sqlite3_close_v2(db);
    return r;
  }
  *out = db;
  return ERROR_SUCCESS;
}

// Hives stay open for the life of the process, so their connections never close and SQLite's
// own checkpoint on the last close never runs. At exit every hive's WAL is copied into its main
// file, so that the main file alone, copied or backed up, is a whole hive, and emptied when no
// other process reads it, so that the next process to open the hive does not read it all
// again. Without waiting: a hive another process is using is left to that process's end. A
// hive busy in another thread of this process is left; its WAL is still read by the next open.
void CheckpointHivesAtExit() {
  std::unique_lock lock(g_hivesMutex, std::try_to_lock);
  if (!lock) return;
  for (auto& [path, hive] : *g_hives) {
    std::unique_lock use(hive->mutex(), std::try_to_lock);
    if (!use) continue;
    sqlite3_busy_timeout(hive->db(), 0);
    if (sqlite3_wal_checkpoint_v2(hive->db(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) != SQLITE_OK)
      sqlite3_wal_checkpoint_v2(hive->db(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
}

}  // namespace

LSTATUS OpenHive(const std::string& path, std::shared_ptr<SqliteHive>* out, bool* created) {
  std::lock_guard lock(g_hivesMutex);
  bool made = false;
  auto& slot = (*g_hives)[path];
  if (!slot) {
    sqlite3* db = nullptr;
    const LSTATUS r = Connect(path, &db, &made);
    if (r != ERROR_SUCCESS) {
      g_hives->erase(path);
      return r;
    }
    slot = std::make_shared<SqliteHive>(path, db);
    static const bool registered = std::atexit(CheckpointHivesAtExit) == 0;
    (void)registered;
  }
  *out = slot;
  if (created) *created = made;
  return ERROR_SUCCESS;
}

std::string HiveFilePath(const std::u16string& hiveName) {
  return PlatPath("system32/config/" + ToUtf8(FoldUpper(hiveName)));
}

std::shared_ptr<Store> StoreOf(const std::shared_ptr<SqliteHive>& hive) { return hive; }

SqliteHive* AsHive(Store* store) { return dynamic_cast<SqliteHive*>(store); }

const std::string& HivePath(const SqliteHive& hive) { return hive.path(); }

LSTATUS ApplyEdits(SqliteHive& hive, const HiveEditSource& forEach) { return hive.Apply(forEach); }

LSTATUS ReadKeysBelow(SqliteHive& hive, const Node& key, DWORD depth, const std::u16string& valueName,
                      std::vector<RegKeyBelow>* out) {
  return hive.ReadBelow(key, depth, valueName, out);
}

LSTATUS CheckHiveFile(const std::string& path, std::string* why) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    *why = "the file does not exist";
    return ERROR_FILE_NOT_FOUND;
  }
  sqlite3* db = nullptr;
  SetUpSqlite();
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  LSTATUS r = ERROR_SUCCESS;
  if (rc != SQLITE_OK) {
    *why = "the file cannot be opened";
    r = ERROR_BADDB;
  } else if (PragmaInt(db, "PRAGMA application_id", &rc) != kApplicationId || rc != SQLITE_OK) {
    *why = "the file is not a hive";
    r = ERROR_BADDB;
  } else {
    sqlite3_stmt* s = nullptr;
    std::string check;
    if (sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
      check = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    sqlite3_finalize(s);
    if (check != "ok") {
      *why = "the hive is damaged";
      r = ERROR_BADDB;
    } else if (PragmaInt(db, "SELECT count(*) FROM keys WHERE id = 1", &rc) != 1) {
      *why = "the hive has no root key";
      r = ERROR_BADDB;
    }
  }
  sqlite3_close_v2(db);
  return r;
}

LSTATUS SaveHive(SqliteHive& hive, const Node& key, const std::string& target) {
  struct stat st;
  if (stat(target.c_str(), &st) == 0) return ERROR_ALREADY_EXISTS;
  LSTATUS r = hive.Live(key);
  if (r != ERROR_SUCCESS) return r;
  const std::string temp = target + ".saving";
  unlink(temp.c_str());
  // The copy holds the hive's settings: it is private before anything is written into it
  // (VACUUM INTO fills an empty file and keeps its mode, where a file it made would take the umask's).
  const int made = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, PlatFileMode());
  if (made < 0) return errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED;
  const bool privateNow = fchmod(made, PlatFileMode()) == 0;  // whatever the umask
  close(made);
  if (!privateNow) {
    unlink(temp.c_str());
    return ERROR_ACCESS_DENIED;
  }
  {
    std::lock_guard lock(hive.mutex());
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(hive.db(), "VACUUM INTO ?1", -1, &s, nullptr);
    if (rc == SQLITE_OK) {
      sqlite3_bind_text(s, 1, temp.c_str(), -1, SQLITE_TRANSIENT);
      rc = sqlite3_step(s);
    }
    sqlite3_finalize(s);
    r = MapSqlite(rc);
  }
  if (r != ERROR_SUCCESS) {
    unlink(temp.c_str());
    return r == ERROR_CANTOPEN ? ERROR_PATH_NOT_FOUND : r;
  }
  // The copy holds the whole hive: keep only `key` and below, with `key` as the new root,
  // drop the notification journal, and compact again.
  sqlite3* db = nullptr;
  SetUpSqlite();
  r = MapSqlite(sqlite3_open_v2(temp.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr));
  if (r == ERROR_SUCCESS && key.id != kRootId) {
    const std::string id = std::to_string(key.id);
    const std::string tree = "WITH RECURSIVE tree(id) AS (SELECT " + id +
                             " UNION ALL SELECT k.id FROM keys k JOIN tree ON k.parent = tree.id) ";
    const std::string sql = "BEGIN;" + tree + "DELETE FROM vals WHERE key NOT IN tree;" + tree +
                            "DELETE FROM keys WHERE id NOT IN tree;"
                            "UPDATE keys SET id = 1, parent = 0, name = x'', fold = x'' WHERE id = " +
                            id +
                            ";"
                            "UPDATE keys SET parent = 1 WHERE parent = " +
                            id +
                            ";"
                            "UPDATE vals SET key = 1 WHERE key = " +
                            id +
                            ";"
                            "COMMIT;";
    r = Exec(db, sql.c_str());
  }
  // The journal is a few thousand small rows: dropping them from a whole-hive copy frees too
  // little to pay for compacting the copy a second time. A subtree copy has lost the rest of the
  // hive and is compacted again.
  if (r == ERROR_SUCCESS) r = Exec(db, key.id == kRootId ? "DELETE FROM changes;" : "DELETE FROM changes; VACUUM;");
  sqlite3_close_v2(db);
  if (r == ERROR_SUCCESS && link(temp.c_str(), target.c_str()) != 0)
    r = errno == EEXIST ? ERROR_ALREADY_EXISTS : ERROR_ACCESS_DENIED;
  unlink(temp.c_str());
  return r;
}

}  // namespace reg
