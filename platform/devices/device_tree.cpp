/*
 * Validates instance ids, keeps which device nodes are present as one empty file per node under
 * the run directory, hands out the process's DEVINST numbers and reads the device instances under
 * Enum. A node file's name is the upper-case folded id with '#' for '\', so PresentNodes can turn
 * names back into ids by swapping '#' back. DEVINST numbers live in one table behind a mutex:
 * DevInstFor adds an id and InstanceIdOf reads it back. ReadTree reads every key three levels
 * below Enum in one call and keeps only those that CheckInstanceId accepts.
 */
#include "platform/devices/device_tree.h"

#include <dirent.h>
#include <fcntl.h>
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

namespace dev {
namespace {

// Only printable ASCII above the blank passes, so space, control characters, DEL and anything
// outside ASCII are refused, as well as the listed separators and wildcards.
bool IsIdChar(char16_t c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  return std::u16string_view(u"\\/,#*?\"<>|").find(c) == std::u16string_view::npos;
}

// Printable characters are quoted as themselves and others as a code point, so a tab reads "the
// character U+0009".
std::string CharText(char16_t c) {
  if (c > 0x20 && c < 0x7F) return std::string("the character '") + static_cast<char>(c) + "'";
  char text[40];
  std::snprintf(text, sizeof text, "the character U+%04X", static_cast<unsigned>(c));
  return text;
}

// Empty parts are kept: "ROOT\\\\0001" splits into "ROOT", "" and "0001", and a trailing '\' gives
// an empty last part, which CheckInstanceId then refuses.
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

// Any errno not listed here is reported as ERROR_WRITE_FAULT.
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
  std::vector<std::u16string> ids;                   // DEVINST n is ids[n - 1]
  std::unordered_map<std::u16string, DEVINST> byId;  // by folded id
};

DevInstTable& Table() {
  static auto* table = new DevInstTable;  // used by threads that may outlive static destruction
  return *table;
}

// ---- reading the tree -------------------------------------------------------------------

void AddIfWanted(const GUID* classGuid, std::u16string id, bool hasClass, const GUID& cls,
                 std::vector<TreeDevice>* out) {
  if (CheckInstanceId(id, nullptr) != ERROR_SUCCESS) return;  // not a device key
  if (classGuid && !(hasClass && cls == *classGuid)) return;
  out->push_back(TreeDevice{std::move(id), hasClass ? cls : GUID_NULL, hasClass});
}

}  // namespace

DWORD CheckInstanceId(std::u16string_view id, std::string* why) {
  auto fail = [&](const std::string& reason) {
    if (why) *why = reason;
    return ERROR_INVALID_DEVINST_NAME;
  };
  if (id.empty()) return fail("the instance id is empty");
  // With MAX_DEVICE_ID_LEN at 200, an id may have at most 199 characters, so a 200-character id is
  // refused here.
  if (id.size() >= MAX_DEVICE_ID_LEN)
    return fail("the instance id is longer than " + std::to_string(MAX_DEVICE_ID_LEN - 1) + " characters");
  const auto parts = Split(id);
  // "ROOT\\DISK" gives two parts and "A\\B\\C\\D" gives four; both fail here.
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

// The id keeps its case and only '\' becomes '#', so two spellings of one id give two different
// links.
std::u16string SymbolicLink(std::u16string_view instanceId, const GUID& interfaceClass) {
  std::u16string link = u"##?#";
  for (char16_t c : instanceId) link += c == u'\\' ? u'#' : c;
  return link + u"#" + GuidToString(interfaceClass);
}

// An odd trailing byte is dropped by the halving, and every trailing NUL is removed, not only the
// terminator.
bool StringFromData(DWORD type, const std::vector<BYTE>& data, std::u16string* out) {
  if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
  out->assign(data.size() / 2, u'\0');
  if (!out->empty()) std::memcpy(out->data(), data.data(), out->size() * 2);
  while (!out->empty() && out->back() == u'\0') out->pop_back();
  return true;
}

bool NodePresent(std::u16string_view instanceId) { return ::access(NodeFile(instanceId).c_str(), F_OK) == 0; }

DWORD SetNodePresent(std::u16string_view instanceId, bool present) {
  const std::string file = NodeFile(instanceId);
  // Removing a node that is already missing counts as success, so making a node absent twice does
  // no harm.
  if (!present) return ::unlink(file.c_str()) == 0 || errno == ENOENT ? ERROR_SUCCESS : FromErrno(errno);
  if (!MakeDirectories(NodeDir())) return FromErrno(errno);
  // An existing file is neither truncated nor rewritten; whether the file exists is the whole of
  // the state.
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
    // Any name starting with '.' is skipped, which covers "." and ".." along with hidden files.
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
    // A failed unlink does not stop the loop; the remaining nodes are still removed, and the error
    // of the last failure is returned.
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    if (::unlink((dirPath + "/" + entry->d_name).c_str()) != 0 && errno != ENOENT) result = FromErrno(errno);
  }
  ::closedir(dir);
  return result;
}

// Numbers are given out from 1 in the order ids are first seen and are never reused. "root\\x\\1"
// and later "ROOT\\X\\1" get the same number, and InstanceIdOf returns the spelling that was seen
// first.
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
  // 0 is never given out, and a number above the table size has never been issued, so both are
  // refused.
  if (devInst == 0 || devInst > t.ids.size()) return false;
  *instanceId = t.ids[devInst - 1];
  return true;
}

DWORD ReadTree(const GUID* classGuid, std::u16string_view enumerator, std::vector<TreeDevice>* out) {
  out->clear();
  UniqueKey enumKey;
  LSTATUS r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kEnumPath, 0, KEY_READ, enumKey.out());
  // A missing Enum key means there are no devices, not an error.
  if (r == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (r != ERROR_SUCCESS) return r;
  // Instance keys lie three levels below Enum: enumerator, device, instance.
  std::vector<RegKeyBelow> keys;
  if ((r = RegReadKeysBelowW(enumKey.get(), 3, u"ClassGUID", &keys)) != ERROR_SUCCESS) return r;
  for (auto& k : keys) {
    // Ids keep the stored spelling; the enumerator asked for matches any.
    if (!enumerator.empty() && !EqualNoCase(std::u16string_view(k.path).substr(0, k.path.find(u'\\')), enumerator))
      continue;
    std::u16string text;
    GUID cls = GUID_NULL;
    // A ClassGUID that is missing, not a string or not a well-formed GUID leaves hasClass false.
    // Such a device is dropped by a class filter but is still listed, with GUID_NULL, when no
    // class is asked for.
    const bool hasClass = k.hasValue && StringFromData(k.type, k.data, &text) && GuidFromString(text, &cls);
    AddIfWanted(classGuid, std::move(k.path), hasClass, cls, out);
  }
  return ERROR_SUCCESS;
}

}  // namespace dev
