#include "platform/devices/device_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/core/errors.h"
#include "platform/core/root.h"
#include "platform/core/text.h"
#include "platform/devices/devices.h"
#include "platform/registry/hive.h"

namespace dev {
namespace {

bool IsIdChar(char16_t c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  return std::u16string_view(u"\\/,#*?\"<>|").find(c) == std::u16string_view::npos;
}

std::string CharText(char16_t c) {
  if (c > 0x20 && c < 0x7F) return std::string("the character '") + static_cast<char>(c) + "'";
  char text[40];
  std::snprintf(text, sizeof text, "the character U+%04X", static_cast<unsigned>(c));
  return text;
}

std::vector<std::u16string_view> Split(std::u16string_view id) {
  std::vector<std::u16string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto cut = id.find(u'\\', start);
    parts.push_back(id.substr(start, cut == std::u16string_view::npos ? std::u16string_view::npos : cut - start));
    if (cut == std::u16string_view::npos) return parts;
    start = cut + 1;
  }
}

// ---- node state -------------------------------------------------------------------------

std::string NodeDir() { return PlatPath("run/devices"); }

// The folded id with '#' for '\': ids hold no '#' and no '/', so the name is a single file name
// and turns back into the id.
std::string NodeFile(std::u16string_view id) {
  std::u16string name = FoldUpper(id);
  for (auto& c : name)
    if (c == u'\\') c = u'#';
  return NodeDir() + "/" + ToUtf8(name);
}

DWORD FromErrno(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case ENOENT: return ERROR_PATH_NOT_FOUND;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_WRITE_FAULT;
  }
}

// ---- DEVINST numbers --------------------------------------------------------------------

struct DevInstTable {
  std::mutex mu;
  std::vector<std::u16string> ids;                    // DEVINST n is ids[n - 1]
  std::unordered_map<std::u16string, DEVINST> byId;  // by folded id
};

DevInstTable& Table() {
  static auto* table = new DevInstTable;  // used by threads that may outlive static destruction
  return *table;
}

// ---- reading the tree -------------------------------------------------------------------

bool ParseClass(DWORD type, const BYTE* data, std::size_t size, GUID* out) {
  if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
  std::u16string text(size / 2, u'\0');
  if (!text.empty()) std::memcpy(text.data(), data, text.size() * 2);
  while (!text.empty() && text.back() == u'\0') text.pop_back();
  return GuidFromString(text, out);
}

void AddIfWanted(const GUID* classGuid, std::u16string id, bool hasClass, const GUID& cls,
                 std::vector<TreeDevice>* out) {
  if (CheckInstanceId(id, nullptr) != ERROR_SUCCESS) return;  // not a device key
  if (classGuid && !(hasClass && cls == *classGuid)) return;
  out->push_back(TreeDevice{std::move(id), hasClass ? cls : GUID_NULL, hasClass});
}

// Subkey names of an open key, in order.
LSTATUS SubkeyNames(HKEY key, std::vector<std::u16string>* out) {
  for (DWORD i = 0;; ++i) {
    WCHAR name[kMaxKeyNameLength + 1];
    DWORD cch = kMaxKeyNameLength + 1;
    const LSTATUS r = RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
    if (r == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (r != ERROR_SUCCESS) return r;
    out->emplace_back(name, cch);
  }
}

// The fast way: the SYSTEM hive's tables read in one query on a read-only connection of our
// own. The registry functions enumerate a key's subkeys one position at a time, which costs
// time in proportion to the position, and a device's class then needs an open and a read of
// its own; a class walk over thousands of devices would spend far longer reading than the
// cleanup spends deleting. The query reads each instance key and its ClassGUID once.
// Returns false when the hive is not laid out as expected; the caller then walks key by key.
class HiveReader {
 public:
  ~HiveReader() {
    if (stmt_) sqlite3_finalize(stmt_);
    if (db_) sqlite3_close(db_);
  }
  bool Read(const GUID* classGuid, std::u16string_view enumerator, std::vector<TreeDevice>* out) {
    const std::string path = reg::HiveFilePath(u"SYSTEM");
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
      return false;
    sqlite3_busy_timeout(db_, 10000);
    if (IntOf("PRAGMA application_id") != 0x504C5247) return false;  // the registry's mark on its hives
    std::int64_t enumId = 1;  // the hive's root key
    for (const char16_t* part : {u"CurrentControlSet", u"Enum"})
      if (!Child(enumId, part, &enumId)) return false;
    const char* sql = enumerator.empty()
                          ? "SELECT e.name, d.name, i.name, v.type, v.data FROM keys e "
                            "JOIN keys d ON d.parent = e.id JOIN keys i ON i.parent = d.id "
                            "LEFT JOIN vals v ON v.key = i.id AND v.fold = ?2 "
                            "WHERE e.parent = ?1 ORDER BY e.fold, d.fold, i.fold"
                          : "SELECT e.name, d.name, i.name, v.type, v.data FROM keys e "
                            "JOIN keys d ON d.parent = e.id JOIN keys i ON i.parent = d.id "
                            "LEFT JOIN vals v ON v.key = i.id AND v.fold = ?2 "
                            "WHERE e.parent = ?1 AND e.fold = ?3 ORDER BY e.fold, d.fold, i.fold";
    if (!Prepare(sql)) return false;
    const std::string classFold = Fold(u"ClassGUID"), enumFold = Fold(enumerator);
    sqlite3_bind_int64(stmt_, 1, enumId);
    sqlite3_bind_blob(stmt_, 2, classFold.data(), static_cast<int>(classFold.size()), SQLITE_STATIC);
    if (!enumerator.empty())
      sqlite3_bind_blob(stmt_, 3, enumFold.data(), static_cast<int>(enumFold.size()), SQLITE_STATIC);
    int rc;
    while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) {
      std::u16string id = Name(0) + u"\\" + Name(1) + u"\\" + Name(2);
      GUID cls = GUID_NULL;
      const bool hasClass = sqlite3_column_type(stmt_, 3) != SQLITE_NULL &&
                            ParseClass(static_cast<DWORD>(sqlite3_column_int64(stmt_, 3)),
                                       static_cast<const BYTE*>(sqlite3_column_blob(stmt_, 4)),
                                       static_cast<std::size_t>(sqlite3_column_bytes(stmt_, 4)), &cls);
      AddIfWanted(classGuid, std::move(id), hasClass, cls, out);
    }
    if (rc != SQLITE_DONE) {
      out->clear();
      return false;
    }
    return true;
  }

 private:
  // Names are kept as their UTF-16 units, folded names as big-endian folded units.
  static std::string Fold(std::u16string_view name) {
    std::string out;
    for (char16_t c : name) {
      const char16_t f = FoldUpper(c);
      out += static_cast<char>(f >> 8);
      out += static_cast<char>(f & 0xFF);
    }
    return out;
  }
  std::u16string Name(int col) {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
    std::u16string name(static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)) / 2, u'\0');
    if (p && !name.empty()) std::memcpy(name.data(), p, name.size() * 2);
    return name;
  }
  bool Prepare(const char* sql) {
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    return sqlite3_prepare_v2(db_, sql, -1, &stmt_, nullptr) == SQLITE_OK;
  }
  std::int64_t IntOf(const char* sql) {
    if (!Prepare(sql) || sqlite3_step(stmt_) != SQLITE_ROW) return -1;
    return sqlite3_column_int64(stmt_, 0);
  }
  bool Child(std::int64_t parent, std::u16string_view name, std::int64_t* out) {
    if (!Prepare("SELECT id FROM keys WHERE parent = ?1 AND fold = ?2")) return false;
    const std::string fold = Fold(name);
    sqlite3_bind_int64(stmt_, 1, parent);
    sqlite3_bind_blob(stmt_, 2, fold.data(), static_cast<int>(fold.size()), SQLITE_STATIC);
    if (sqlite3_step(stmt_) != SQLITE_ROW) return false;
    *out = sqlite3_column_int64(stmt_, 0);
    return true;
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace

DWORD CheckInstanceId(std::u16string_view id, std::string* why) {
  auto fail = [&](const std::string& reason) {
    if (why) *why = reason;
    return ERROR_INVALID_DEVINST_NAME;
  };
  if (id.empty()) return fail("the instance id is empty");
  if (id.size() >= MAX_DEVICE_ID_LEN)
    return fail("the instance id is longer than " + std::to_string(MAX_DEVICE_ID_LEN - 1) + " characters");
  const auto parts = Split(id);
  if (parts.size() != 3) return fail("an instance id has the form ENUMERATOR\\DEVICE\\INSTANCE");
  for (auto part : parts) {
    if (part.empty()) return fail("the instance id has an empty part");
    if (part == u"." || part == u"..") return fail("the instance id has a part \".\" or \"..\"");
    for (char16_t c : part)
      if (!IsIdChar(c)) return fail("the instance id contains " + CharText(c));
  }
  return ERROR_SUCCESS;
}

bool IsIdPart(std::u16string_view part) {
  if (part.empty() || part.size() >= MAX_DEVICE_ID_LEN || part == u"." || part == u"..") return false;
  for (char16_t c : part)
    if (!IsIdChar(c)) return false;
  return true;
}

std::u16string SymbolicLink(std::u16string_view instanceId, const GUID& interfaceClass) {
  std::u16string link = u"##?#";
  for (char16_t c : instanceId) link += c == u'\\' ? u'#' : c;
  return link + u"#" + GuidToString(interfaceClass);
}

bool ReadString(HKEY key, const char16_t* name, std::u16string* out) {
  std::vector<BYTE> data(512);
  DWORD type = 0, size = static_cast<DWORD>(data.size());
  LSTATUS r = RegQueryValueExW(key, name, nullptr, &type, data.data(), &size);
  if (r == ERROR_MORE_DATA) {
    data.resize(size);
    r = RegQueryValueExW(key, name, nullptr, &type, data.data(), &size);
  }
  if (r != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
  out->assign(size / 2, u'\0');
  if (!out->empty()) std::memcpy(out->data(), data.data(), out->size() * 2);
  while (!out->empty() && out->back() == u'\0') out->pop_back();
  return true;
}

LSTATUS WriteString(HKEY key, const char16_t* name, std::u16string_view text) {
  const std::u16string stored(text);  // with its terminator, as strings are stored
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(stored.c_str()),
                        static_cast<DWORD>((stored.size() + 1) * 2));
}

bool NodePresent(std::u16string_view instanceId) { return ::access(NodeFile(instanceId).c_str(), F_OK) == 0; }

DWORD SetNodePresent(std::u16string_view instanceId, bool present) {
  const std::string file = NodeFile(instanceId);
  if (!present) return ::unlink(file.c_str()) == 0 || errno == ENOENT ? ERROR_SUCCESS : FromErrno(errno);
  if (!MakeDirectories(NodeDir())) return FromErrno(errno);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return FromErrno(errno);
  ::close(fd);
  return ERROR_SUCCESS;
}

std::unordered_set<std::u16string> PresentNodes() {
  std::unordered_set<std::u16string> nodes;
  DIR* dir = ::opendir(NodeDir().c_str());
  if (!dir) return nodes;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::u16string id = ToUtf16(entry->d_name);
    for (auto& c : id)
      if (c == u'#') c = u'\\';
    nodes.insert(std::move(id));
  }
  ::closedir(dir);
  return nodes;
}

DWORD ClearNodes() {
  const std::string dirPath = NodeDir();
  DIR* dir = ::opendir(dirPath.c_str());
  if (!dir) return errno == ENOENT ? ERROR_SUCCESS : FromErrno(errno);
  DWORD result = ERROR_SUCCESS;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    if (::unlink((dirPath + "/" + entry->d_name).c_str()) != 0 && errno != ENOENT) result = FromErrno(errno);
  }
  ::closedir(dir);
  return result;
}

DEVINST DevInstFor(std::u16string_view instanceId) {
  auto& t = Table();
  std::u16string folded = FoldUpper(instanceId);
  std::lock_guard lock(t.mu);
  auto it = t.byId.find(folded);
  if (it != t.byId.end()) return it->second;
  t.ids.emplace_back(instanceId);
  const auto devInst = static_cast<DEVINST>(t.ids.size());
  t.byId.emplace(std::move(folded), devInst);
  return devInst;
}

bool InstanceIdOf(DEVINST devInst, std::u16string* instanceId) {
  auto& t = Table();
  std::lock_guard lock(t.mu);
  if (devInst == 0 || devInst > t.ids.size()) return false;
  *instanceId = t.ids[devInst - 1];
  return true;
}

DWORD ReadTreeByKeys(const GUID* classGuid, std::u16string_view enumerator, std::vector<TreeDevice>* out) {
  out->clear();
  Key enumKey;
  LSTATUS r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kEnumPath, 0, KEY_READ, enumKey.out());
  if (r == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (r != ERROR_SUCCESS) return r;
  std::vector<std::u16string> enumerators;
  if ((r = SubkeyNames(enumKey.get(), &enumerators)) != ERROR_SUCCESS) return r;
  for (const auto& e : enumerators) {
    if (!enumerator.empty() && !EqualNoCase(e, enumerator)) continue;  // ids keep the stored spelling
    Key eKey;
    if (RegOpenKeyExW(enumKey.get(), e.c_str(), 0, KEY_READ, eKey.out()) != ERROR_SUCCESS) continue;
    std::vector<std::u16string> devices;
    if ((r = SubkeyNames(eKey.get(), &devices)) != ERROR_SUCCESS) return r;
    for (const auto& d : devices) {
      Key dKey;
      if (RegOpenKeyExW(eKey.get(), d.c_str(), 0, KEY_READ, dKey.out()) != ERROR_SUCCESS) continue;
      std::vector<std::u16string> instances;
      if ((r = SubkeyNames(dKey.get(), &instances)) != ERROR_SUCCESS) return r;
      for (const auto& i : instances) {
        Key iKey;
        if (RegOpenKeyExW(dKey.get(), i.c_str(), 0, KEY_READ, iKey.out()) != ERROR_SUCCESS) continue;
        std::u16string text;
        GUID cls = GUID_NULL;
        const bool hasClass = ReadString(iKey.get(), u"ClassGUID", &text) && GuidFromString(text, &cls);
        AddIfWanted(classGuid, e + u"\\" + d + u"\\" + i, hasClass, cls, out);
      }
    }
  }
  return ERROR_SUCCESS;
}

DWORD ReadTree(const GUID* classGuid, std::u16string_view enumerator, std::vector<TreeDevice>* out) {
  out->clear();
  // Through the registry first: this makes sure the hive exists and is sound, and tells a
  // missing tree from a failure.
  Key enumKey;
  const LSTATUS r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kEnumPath, 0, KEY_READ, enumKey.out());
  if (r == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (r != ERROR_SUCCESS) return r;
  if (ReadTreeFromHive(classGuid, enumerator, out)) return ERROR_SUCCESS;
  return ReadTreeByKeys(classGuid, enumerator, out);
}

bool ReadTreeFromHive(const GUID* classGuid, std::u16string_view enumerator, std::vector<TreeDevice>* out) {
  out->clear();
  return HiveReader().Read(classGuid, enumerator, out);
}

}  // namespace dev
