/*
 * Carries out the registry calls over stores: an opened key is a KeyObject kept in the process
 * handle table, and each call turns its handle, or the predefined HKEY_LOCAL_MACHINE or
 * HKEY_CLASSES_ROOT, into a store, a node and a path left to walk. Below HKEY_LOCAL_MACHINE lie
 * the SYSTEM and SOFTWARE hive files and any stores registered with RegisterMount;
 * HKEY_CLASSES_ROOT is read as SOFTWARE\Classes. Value and enumeration calls go through KeyFor,
 * which checks the handle's granted access, and subkey and value walks keep a cursor on the
 * handle. Change notification registers a watch with the store and signals the caller's event
 * once, on the change or on RegCloseKey. Batches of edits are checked whole first, then written as
 * one transaction per hive.
 */
#include "platform/registry/registry.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/handles.h"
#include "platform/core/root.h"
#include "platform/core/text.h"
#include "platform/registry/hive.h"
#include "platform/registry/store.h"
#include "platform/security/token.h"

namespace {

using reg::Node;
using reg::Path;
using reg::Store;

// Compared with a requested name without regard to case; when several mounts share a name,
// MachineChild takes the last one registered.
struct Mount {
  std::u16string name;
  // Called at each lookup and each listing; a null result means the mount is absent just now, so
  // it is neither found nor listed.
  std::function<std::shared_ptr<Store>()> open;
};

// Allocated once and never freed, so that no call made during process exit finds the lock or the
// list already destroyed.
std::mutex& MountsMutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::vector<Mount>& Mounts() {
  static auto* mounts = new std::vector<Mount>;
  return *mounts;
}

// A pending asynchronous notification of a handle: signalled once, by the change or by the close.
struct PendingNotify {
  std::uint64_t cookie;
  HANDLE event;
  // Shared with the watch callback: whichever of the change or the close sets it first also
  // signals the event, and the other then leaves it alone.
  std::shared_ptr<std::atomic<bool>> done;
};

// An open key. A null store is HKEY_LOCAL_MACHINE itself, whose subkeys are the hives and mounts.
class KeyObject : public HandleObject {
 public:
  // A handle's granted access is fixed when it is opened; KeyFor compares it with what each call
  // needs.
  KeyObject(std::shared_ptr<Store> s, Node n, REGSAM a) : store(std::move(s)), node(std::move(n)), access(a) {}
  const std::shared_ptr<Store> store;
  const Node node;
  const REGSAM access;
  std::mutex mutex;
  std::vector<PendingNotify> pending;
  // Where the handle's walks of subkeys and of values stand (guarded by `mutex`), so that a
  // walk by ascending index costs the same at every step.
  reg::EnumCursor keyCursor, valueCursor;
};

// Runs one enumeration step of `object` with its cursor `which`: the cursor is copied out and
// back under the object's lock, so that threads walking one handle never share a cursor midway.
template <class Step>
LSTATUS WithCursor(KeyObject& object, reg::EnumCursor KeyObject::*which, Step step) {
  // The step runs without the lock, so a slow store read does not hold up other calls on this
  // handle.
  reg::EnumCursor cursor;
  {
    std::lock_guard lock(object.mutex);
    cursor = object.*which;
  }
  // The cursor is written back only on success, so a failed step, such as running past the last
  // item, leaves the handle's walk where it was.
  const LSTATUS r = step(&cursor);
  if (r == ERROR_SUCCESS) {
    std::lock_guard lock(object.mutex);
    object.*which = std::move(cursor);
  }
  return r;
}

// Where an operation lands: a store, a key in it, and the rest of the path below that key.
struct Target {
  std::shared_ptr<Store> store;  // null: HKEY_LOCAL_MACHINE itself
  Node base;
  Path rest;
};

// Splits "a\b\c" into {"a","b","c"}; an empty or null-free empty text gives an empty path, meaning
// the key itself. A trailing backslash is accepted: for "a\" the loop stores "a", moves start to
// 2, which equals the size, and stops.
LSTATUS SplitPath(LPCWSTR subKey, Path* out) {
  out->clear();
  const std::u16string_view text = WideView(subKey);
  if (text.empty()) return ERROR_SUCCESS;
  if (text.front() == u'\\') return ERROR_BAD_PATHNAME;
  std::size_t start = 0;
  while (start < text.size()) {
    // find returns npos when no backslash is left, so the min takes the rest of the text as the
    // last part.
    const std::size_t end = std::min(text.find(u'\\', start), text.size());
    if (end == start) return ERROR_BAD_PATHNAME;  // "a\\b"
    if (end - start > kMaxKeyNameLength) return ERROR_INVALID_PARAMETER;
    out->emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return ERROR_SUCCESS;
}

// The name is copied whole and only its length is checked against kMaxValueNameLength.
LSTATUS ValueName(LPCWSTR name, std::u16string* out) {
  *out = std::u16string(WideView(name));
  return out->size() > kMaxValueNameLength ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
}

// Keys every installation has from the start, made in a new hive.
void Seed(Store& store, const std::u16string& hiveName) {
  static const char16_t* const kSystem[] = {u"CurrentControlSet\\Services\\Eventlog\\Application",
                                            u"CurrentControlSet\\Control"};
  static const char16_t* const kSoftware[] = {u"Classes\\CLSID", u"Classes\\Interface", u"Classes\\TypeLib",
                                              u"Classes\\AppID"};
  // The results of Create are not looked at: a key that cannot be made leaves the hive without it
  // and the open still succeeds.
  Node root, key;
  store.Root(&root);
  const bool system = EqualNoCase(hiveName, u"SYSTEM");
  // The SYSTEM list is chosen by a name match without regard to case; any other name gets the
  // SOFTWARE list.
  for (const char16_t* path : system ? std::vector(std::begin(kSystem), std::end(kSystem))
                                     : std::vector(std::begin(kSoftware), std::end(kSoftware))) {
    Path parts;
    SplitPath(path, &parts);
    bool created = false;
    store.Create(root, parts, u"", &key, &created);
  }
}

// The store behind a name directly below HKEY_LOCAL_MACHINE, or null.
LSTATUS MachineChild(const std::u16string& name, std::shared_ptr<Store>* out) {
  if (EqualNoCase(name, u"SYSTEM") || EqualNoCase(name, u"SOFTWARE")) {
    std::shared_ptr<reg::SqliteHive> hive;
    bool created = false;
    const LSTATUS r = reg::OpenHive(reg::HiveFilePath(name), &hive, &created);
    *out = reg::StoreOf(hive);
    // Seeding runs only in the call whose OpenHive made the file, so keys of an existing hive are
    // never recreated after a user deleted them.
    if (r == ERROR_SUCCESS && created) Seed(**out, name);
    return r;
  }
  // The function is copied out under the lock and called after it is released, so an open callback
  // that itself registers or looks up mounts cannot deadlock on MountsMutex.
  std::function<std::shared_ptr<Store>()> open;
  {
    std::lock_guard lock(MountsMutex());
    for (const auto& m : Mounts())
      if (EqualNoCase(m.name, name)) open = m.open;
  }
  *out = open ? open() : nullptr;
  return *out ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

// The names directly below HKEY_LOCAL_MACHINE, in name order.
std::vector<std::u16string> MachineChildren() {
  // The two hives are always listed, even before their files exist, since MachineChild opens them
  // on demand.
  std::vector<std::u16string> names = {u"SOFTWARE", u"SYSTEM"};
  std::vector<Mount> mounts;
  {
    std::lock_guard lock(MountsMutex());
    mounts = Mounts();
  }
  // Each mount's open runs outside the lock, on the copy taken above.
  for (const auto& m : mounts)
    if (m.open()) names.push_back(m.name);
  // Sorted on upper-folded names, so "SOFTWARE" comes before "SYSTEM" and a mount named "Hardware"
  // before both.
  std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return FoldUpper(a) < FoldUpper(b); });
  return names;
}

std::shared_ptr<KeyObject> LookupKey(HKEY key) { return LookupHandleAs<KeyObject>(reinterpret_cast<HANDLE>(key)); }

// HKEY_CLASSES_ROOT plus {"CLSID"} becomes HKEY_LOCAL_MACHINE plus {"SOFTWARE","Classes","CLSID"}:
// "Classes" is inserted first and "SOFTWARE" then goes in front of it.
LSTATUS Resolve(HKEY key, Path path, bool forCreate, Target* out) {
  if (key == HKEY_CLASSES_ROOT) {
    path.insert(path.begin(), u"Classes");
    key = HKEY_LOCAL_MACHINE;
    path.insert(path.begin(), u"SOFTWARE");
  }
  std::shared_ptr<KeyObject> object;
  if (key != HKEY_LOCAL_MACHINE) {
    object = LookupKey(key);
    if (!object) return ERROR_INVALID_HANDLE;
  }
  // A handle with a null store is a handle to HKEY_LOCAL_MACHINE itself and falls through to the
  // machine-level lookup below.
  if (object && object->store) {
    *out = Target{object->store, object->node, std::move(path)};
    return ERROR_SUCCESS;
  }
  // An empty path below the machine names HKEY_LOCAL_MACHINE itself, which has no store.
  if (path.empty()) {
    *out = Target{};
    return ERROR_SUCCESS;
  }
  std::shared_ptr<Store> store;
  const LSTATUS r = MachineChild(path.front(), &store);
  if (r == ERROR_FILE_NOT_FOUND && forCreate) return ERROR_ACCESS_DENIED;  // no new keys below the machine
  if (r != ERROR_SUCCESS) return r;
  Node root;
  // The first part chose the store; the target starts at that store's root with the first part
  // removed, so "SYSTEM\Control" becomes the root of SYSTEM plus {"Control"}.
  store->Root(&root);
  path.erase(path.begin());
  *out = Target{std::move(store), root, std::move(path)};
  return ERROR_SUCCESS;
}

// The object of a handle for a value or enumeration call, with the access it needs.
// Predefined roots stand for a handle opened with all access; the process keeps one such
// object per root while the root names the same key of the same store, so that a walk of
// HKEY_CLASSES_ROOT keeps its cursor from one call to the next as a walk of a handle does.
LSTATUS KeyFor(HKEY key, REGSAM need, std::shared_ptr<KeyObject>* out) {
  // The roots are resolved again on every call, so a recreated SOFTWARE\Classes key is picked up;
  // for HKEY_CLASSES_ROOT, Resolve yields the SOFTWARE root and {"Classes"}, which Open walks.
  if (key == HKEY_LOCAL_MACHINE || key == HKEY_CLASSES_ROOT) {
    Target t;
    LSTATUS r = Resolve(key, {}, false, &t);
    Node node = t.base;
    if (r == ERROR_SUCCESS && t.store) r = t.store->Open(t.base, t.rest, &node);
    if (r != ERROR_SUCCESS) return r;
    static auto* mutex = new std::mutex;
    // Slot 0 holds HKEY_LOCAL_MACHINE and slot 1 HKEY_CLASSES_ROOT.
    static auto* kept = new std::shared_ptr<KeyObject>[2];  // never destroyed: no exit-time order
    std::lock_guard lock(*mutex);
    auto& object = kept[key == HKEY_CLASSES_ROOT ? 1 : 0];
    // A new object, with a fresh cursor, replaces the kept one when the root now names a different
    // key, such as a Classes key deleted and made again with a new id.
    if (!object || object->store != t.store || object->node.id != node.id || object->node.path != node.path)
      object = std::make_shared<KeyObject>(t.store, node, KEY_ALL_ACCESS);
    *out = object;
    return ERROR_SUCCESS;
  }
  *out = LookupKey(key);
  if (!*out) return ERROR_INVALID_HANDLE;
  // Every bit of `need` must have been granted; a `need` of 0 passes for any open handle.
  return ((*out)->access & need) == need ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// No check is made against the store: MAXIMUM_ALLOWED becomes all access and any other request is
// granted as asked.
REGSAM Granted(REGSAM access) { return (access & MAXIMUM_ALLOWED) ? KEY_ALL_ACCESS : access; }

HKEY NewHandle(std::shared_ptr<Store> store, Node node, REGSAM access) {
  return reinterpret_cast<HKEY>(InsertHandle(std::make_shared<KeyObject>(std::move(store), std::move(node), access)));
}

// Room must include the terminator: a 5-character name needs *cch of at least 6.
bool FitsName(const std::u16string& name, LPWSTR buffer, LPDWORD cch) {
  return buffer != nullptr && cch != nullptr && name.size() + 1 <= *cch;
}

// Hands out data by the platform's buffer rules.
LSTATUS PutData(const reg::Bytes& data, LPBYTE buffer, LPDWORD cb) {
  // With no size slot there is nowhere to report how much data there is, so the call succeeds with
  // nothing copied.
  if (buffer != nullptr && cb == nullptr) return ERROR_INVALID_PARAMETER;
  if (cb == nullptr) return ERROR_SUCCESS;
  const DWORD size = static_cast<DWORD>(data.size());
  // A 10-byte value with *cb of 8 sets *cb to 10 and gives ERROR_MORE_DATA; a null buffer with a
  // size slot only reports the size.
  if (buffer != nullptr && size > *cb) {
    *cb = size;
    return ERROR_MORE_DATA;
  }
  if (buffer != nullptr) std::copy(data.begin(), data.end(), buffer);
  *cb = size;
  return ERROR_SUCCESS;
}

}  // namespace

namespace reg {
// Names are not checked for duplicates or against SYSTEM and SOFTWARE; those two are always taken
// by MachineChild before the mount list is searched.
void RegisterMount(const std::u16string& name, std::function<std::shared_ptr<Store>()> open) {
  std::lock_guard lock(MountsMutex());
  Mounts().push_back(Mount{name, std::move(open)});
}
}  // namespace reg

LSTATUS RegOpenKeyExW(HKEY root, LPCWSTR subKey, DWORD, REGSAM access, PHKEY result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  Path path;
  Target t;
  LSTATUS r = SplitPath(subKey, &path);
  if (r == ERROR_SUCCESS) r = Resolve(root, std::move(path), false, &t);
  if (r != ERROR_SUCCESS) return r;
  Node node = t.base;
  // A target without a store is HKEY_LOCAL_MACHINE itself, which always exists, so the new handle
  // keeps the default node and a null store.
  if (t.store) r = t.store->Open(t.base, t.rest, &node);
  if (r == ERROR_SUCCESS) *result = NewHandle(t.store, node, Granted(access));
  return r;
}

LSTATUS RegCreateKeyExW(HKEY root, LPCWSTR subKey, DWORD, LPWSTR keyClass, DWORD options, REGSAM access,
                        const SECURITY_ATTRIBUTES*, PHKEY result, LPDWORD disposition) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  // Volatile keys are refused outright, since a hive keeps every key in its file.
  if (options & REG_OPTION_VOLATILE) return ERROR_NOT_SUPPORTED;
  // Backup or restore intent needs either privilege and then grants full access whatever was
  // asked.
  if (options & REG_OPTION_BACKUP_RESTORE) {
    if (!IsPrivilegeEnabled(SE_BACKUP_NAME) && !IsPrivilegeEnabled(SE_RESTORE_NAME)) return ERROR_PRIVILEGE_NOT_HELD;
    access = KEY_ALL_ACCESS;
  }
  Path path;
  Target t;
  LSTATUS r = SplitPath(subKey, &path);
  if (r == ERROR_SUCCESS) r = Resolve(root, std::move(path), true, &t);
  if (r != ERROR_SUCCESS) return r;
  Node node = t.base;
  bool created = false;
  // Creating HKEY_LOCAL_MACHINE itself skips the store, so `created` stays false and the
  // disposition reports an existing key.
  if (t.store) r = t.store->Create(t.base, t.rest, std::u16string(WideView(keyClass)), &node, &created);
  if (r != ERROR_SUCCESS) return r;
  *result = NewHandle(t.store, node, Granted(access));
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key) {
  // The predefined roots are not handle-table entries, so closing them does nothing and still
  // succeeds.
  if (key == HKEY_LOCAL_MACHINE || key == HKEY_CLASSES_ROOT) return ERROR_SUCCESS;
  auto object = LookupKey(key);
  if (!object) return ERROR_INVALID_HANDLE;
  // The pending list is taken under the lock that RegNotifyChangeKeyValue holds while it
  // registers, so no watch can be added to it after this swap.
  std::vector<PendingNotify> pending;
  {
    std::lock_guard lock(object->mutex);
    pending.swap(object->pending);
  }
  // Each pending watch is removed from the store and its event is signalled unless the change
  // already did, so an asynchronous waiter wakes when its key is closed. Only keys with a store
  // can hold pending watches, as notification refuses the others.
  for (auto& p : pending) {
    object->store->Unwatch(p.cookie);
    if (!p.done->exchange(true)) SetEvent(p.event);
  }
  CloseHandle(reinterpret_cast<HANDLE>(key));
  return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD cbData) {
  if (data != nullptr && cbData == nullptr) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<KeyObject> object;
  std::u16string name;
  LSTATUS r = ValueName(valueName, &name);
  if (r == ERROR_SUCCESS) r = KeyFor(key, KEY_QUERY_VALUE, &object);
  if (r != ERROR_SUCCESS) return r;
  // HKEY_LOCAL_MACHINE itself holds no values.
  if (!object->store) return ERROR_FILE_NOT_FOUND;
  reg::Value value;
  r = object->store->GetValue(object->node, name, &value);
  if (r != ERROR_SUCCESS) return r;
  if (type) *type = value.type;
  return PutData(value.data, data, cbData);
}

// Reads one value by root, subkey and name without opening a handle; the value's data is moved out
// whole, so no buffer size rules apply.
LSTATUS RegQueryKeyValueW(HKEY root, LPCWSTR subKey, LPCWSTR valueName, DWORD* type, std::vector<BYTE>* data) {
  if (type == nullptr || data == nullptr) return ERROR_INVALID_PARAMETER;
  Path path;
  Target t;
  std::u16string name;
  LSTATUS r = ValueName(valueName, &name);
  if (r == ERROR_SUCCESS) r = SplitPath(subKey, &path);
  if (r == ERROR_SUCCESS) r = Resolve(root, std::move(path), false, &t);
  if (r != ERROR_SUCCESS) return r;
  if (!t.store) return ERROR_FILE_NOT_FOUND;  // HKEY_LOCAL_MACHINE itself holds no values
  reg::Value value;
  r = t.store->GetValueAt(t.base, t.rest, name, &value);
  if (r != ERROR_SUCCESS) return r;
  *type = value.type;
  *data = std::move(value.data);
  return ERROR_SUCCESS;
}

// Reports the value's name as the store returns it, which the caller can compare with the name it
// asked for.
LSTATUS RegQueryValueNameW(HKEY key, LPCWSTR valueName, std::u16string* storedName) {
  if (storedName == nullptr) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<KeyObject> object;
  std::u16string name;
  LSTATUS r = ValueName(valueName, &name);
  if (r == ERROR_SUCCESS) r = KeyFor(key, KEY_QUERY_VALUE, &object);
  if (r != ERROR_SUCCESS) return r;
  if (!object->store) return ERROR_FILE_NOT_FOUND;
  reg::Value value;
  r = object->store->GetValue(object->node, name, &value);
  if (r == ERROR_SUCCESS) *storedName = std::move(value.name);
  return r;
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD, DWORD type, const BYTE* data, DWORD cbData) {
  // A null buffer is accepted only with a size of 0, which stores an empty value.
  if (data == nullptr && cbData > 0) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<KeyObject> object;
  std::u16string name;
  LSTATUS r = ValueName(valueName, &name);
  if (r == ERROR_SUCCESS) r = KeyFor(key, KEY_SET_VALUE, &object);
  if (r != ERROR_SUCCESS) return r;
  // Values cannot be set on HKEY_LOCAL_MACHINE itself.
  if (!object->store) return ERROR_ACCESS_DENIED;
  return object->store->SetValue(object->node, name, type, data, cbData);
}

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName) {
  std::shared_ptr<KeyObject> object;
  std::u16string name;
  LSTATUS r = ValueName(valueName, &name);
  if (r == ERROR_SUCCESS) r = KeyFor(key, KEY_SET_VALUE, &object);
  if (r != ERROR_SUCCESS) return r;
  if (!object->store) return ERROR_FILE_NOT_FOUND;
  return object->store->DeleteValue(object->node, name);
}

namespace {
// Shared by key deletion and tree deletion; a null subkey is refused here, so callers that allow
// one must map it first.
LSTATUS DeleteKey(HKEY key, LPCWSTR subKey, bool withTree) {
  if (subKey == nullptr) return ERROR_INVALID_PARAMETER;
  Path path;
  Target t;
  LSTATUS r = SplitPath(subKey, &path);
  if (r == ERROR_SUCCESS) r = Resolve(key, std::move(path), false, &t);
  if (r != ERROR_SUCCESS) return r;
  // The machine key itself cannot be deleted.
  if (!t.store) return ERROR_ACCESS_DENIED;
  return t.store->Delete(t.base, t.rest, withTree);
}
}  // namespace

LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey) { return DeleteKey(key, subKey, false); }

LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey) {
  // With no subkey the key itself stays and only its contents are cleared; the handle needs no
  // particular access right for that.
  if (subKey != nullptr) return DeleteKey(key, subKey, true);
  std::shared_ptr<KeyObject> object;
  const LSTATUS r = KeyFor(key, 0, &object);
  if (r != ERROR_SUCCESS) return r;
  if (!object->store) return ERROR_ACCESS_DENIED;
  return object->store->Clear(object->node);
}

// A null subkey becomes the empty path, so the tree at the key itself goes to the store's Delete
// with nothing left to walk.
DWORD SHDeleteKeyW(HKEY key, LPCWSTR subKey) { return static_cast<DWORD>(DeleteKey(key, subKey ? subKey : u"", true)); }

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD cchName, LPDWORD, LPWSTR keyClass, LPDWORD cchClass,
                      FILETIME* lastWriteTime) {
  if (name == nullptr || cchName == nullptr) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<KeyObject> object;
  LSTATUS r = KeyFor(key, KEY_ENUMERATE_SUB_KEYS, &object);
  if (r != ERROR_SUCCESS) return r;
  std::u16string found, foundClass;
  ULONGLONG written = 0;
  // Keys of a store are walked with the handle's own cursor; the machine's children are listed
  // afresh on each call and picked by index.
  if (object->store) {
    r = WithCursor(*object, &KeyObject::keyCursor, [&](reg::EnumCursor* cursor) {
      return object->store->EnumKeyAt(object->node, index, cursor, &found, &foundClass, &written);
    });
  } else {
    const auto names = MachineChildren();
    if (index >= names.size()) return ERROR_NO_MORE_ITEMS;
    found = names[index];
  }
  if (r != ERROR_SUCCESS) return r;
  // Both the name and the class are checked before either is copied, so a too-small buffer leaves
  // the caller's buffers and counts unchanged.
  if (!FitsName(found, name, cchName)) return ERROR_MORE_DATA;
  if (keyClass != nullptr && (cchClass == nullptr || foundClass.size() + 1 > *cchClass)) return ERROR_MORE_DATA;
  *cchName = static_cast<DWORD>(CopyWide(found, name, *cchName));
  if (keyClass != nullptr) *cchClass = static_cast<DWORD>(CopyWide(foundClass, keyClass, *cchClass));
  // The 64-bit time is split low half first: 0x0000000100000002 becomes {2, 1}.
  if (lastWriteTime) *lastWriteTime = FILETIME{static_cast<DWORD>(written), static_cast<DWORD>(written >> 32)};
  return ERROR_SUCCESS;
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR name, LPDWORD cchName, LPDWORD, LPDWORD type, LPBYTE data,
                      LPDWORD cbData) {
  if (name == nullptr || cchName == nullptr || (data != nullptr && cbData == nullptr)) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<KeyObject> object;
  LSTATUS r = KeyFor(key, KEY_QUERY_VALUE, &object);
  if (r != ERROR_SUCCESS) return r;
  // HKEY_LOCAL_MACHINE itself has no values, so its walk is empty from index 0.
  if (!object->store) return ERROR_NO_MORE_ITEMS;
  reg::Value value;
  r = WithCursor(*object, &KeyObject::valueCursor, [&](reg::EnumCursor* cursor) {
    return object->store->EnumValueAt(object->node, index, cursor, &value);
  });
  if (r != ERROR_SUCCESS) return r;
  if (!FitsName(value.name, name, cchName)) return ERROR_MORE_DATA;
  // The data size is checked before the name is copied, so on ERROR_MORE_DATA only *cbData
  // changes.
  if (data != nullptr && value.data.size() > *cbData) {
    *cbData = static_cast<DWORD>(value.data.size());
    return ERROR_MORE_DATA;
  }
  *cchName = static_cast<DWORD>(CopyWide(value.name, name, *cchName));
  if (type) *type = value.type;
  return PutData(value.data, data, cbData);
}

LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, LPDWORD cchClass, LPDWORD, LPDWORD subKeys, LPDWORD maxSubKeyLen,
                         LPDWORD maxClassLen, LPDWORD values, LPDWORD maxValueNameLen, LPDWORD maxValueLen,
                         LPDWORD cbSecurityDescriptor, FILETIME* lastWriteTime) {
  std::shared_ptr<KeyObject> object;
  LSTATUS r = KeyFor(key, KEY_QUERY_VALUE, &object);
  if (r != ERROR_SUCCESS) return r;
  reg::KeyInfo info;
  if (object->store) {
    r = object->store->QueryInfo(object->node, &info);
    if (r != ERROR_SUCCESS) return r;
  } else {
    // For HKEY_LOCAL_MACHINE only the subkey count and the longest child name are filled in; the
    // other counts keep their KeyInfo values.
    for (const auto& n : MachineChildren()) {
      ++info.subKeys;
      info.maxSubKeyLen = std::max(info.maxSubKeyLen, static_cast<DWORD>(n.size()));
    }
  }
  // Given a buffer, the class is copied with room for its terminator; given only a count, the
  // count receives the class length without one.
  if (keyClass != nullptr) {
    if (cchClass == nullptr || info.keyClass.size() + 1 > *cchClass) return ERROR_MORE_DATA;
    *cchClass = static_cast<DWORD>(CopyWide(info.keyClass, keyClass, *cchClass));
  } else if (cchClass != nullptr) {
    *cchClass = static_cast<DWORD>(info.keyClass.size());
  }
  if (subKeys) *subKeys = info.subKeys;
  if (maxSubKeyLen) *maxSubKeyLen = info.maxSubKeyLen;
  if (maxClassLen) *maxClassLen = info.maxClassLen;
  if (values) *values = info.values;
  if (maxValueNameLen) *maxValueNameLen = info.maxValueNameLen;
  if (maxValueLen) *maxValueLen = info.maxValueLen;
  // No security descriptors are kept, so their size is always reported as 0.
  if (cbSecurityDescriptor) *cbSecurityDescriptor = 0;
  if (lastWriteTime)
    *lastWriteTime = FILETIME{static_cast<DWORD>(info.lastWrite), static_cast<DWORD>(info.lastWrite >> 32)};
  return ERROR_SUCCESS;
}

LSTATUS RegNotifyChangeKeyValue(HKEY key, BOOL watchSubtree, DWORD filter, HANDLE event, BOOL async) {
  constexpr DWORD kKnown =
      REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES | REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_SECURITY;
  constexpr DWORD kThreadAgnostic = 0x10000000;
  // Only the four known filter bits and the thread-agnostic bit are accepted, and at least one
  // known bit must be set; the thread-agnostic bit is then dropped before the store sees the
  // filter.
  if ((filter & ~(kKnown | kThreadAgnostic)) != 0 || (filter & kKnown) == 0) return ERROR_INVALID_PARAMETER;
  if (async && (event == nullptr || !LookupHandleAs<Waitable>(event))) return ERROR_INVALID_HANDLE;
  if (key == HKEY_LOCAL_MACHINE || key == HKEY_CLASSES_ROOT) return ERROR_INVALID_HANDLE;  // needs a handle it can end
  std::shared_ptr<KeyObject> object;
  LSTATUS r = KeyFor(key, KEY_NOTIFY, &object);
  if (r != ERROR_SUCCESS) return r;
  if (!object->store) return ERROR_NOT_SUPPORTED;

  UniqueHandle own;
  // A synchronous call waits on an event of its own, manual-reset and initially clear, which `own`
  // closes on return.
  if (!async) {
    own.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    event = own.get();
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t cookie = 0;
  // Holding the lock across Watch and push_back means a close on another thread either sees this
  // watch in `pending` or runs before it is registered; it never misses one.
  std::lock_guard lock(object->mutex);  // the close path swaps `pending` under this lock
  r = object->store->Watch(
      object->node, watchSubtree != FALSE, filter & kKnown,
      [event, done] {
        if (!done->exchange(true)) SetEvent(event);
      },
      &cookie);
  if (r != ERROR_SUCCESS) return r;
  // An asynchronous watch is remembered so that closing the key can remove it and signal its
  // event.
  if (async) {
    object->pending.push_back(PendingNotify{cookie, event, done});
    return ERROR_SUCCESS;
  }
  // Returns only once the change callback has signalled the event; the object's lock is still held
  // while it waits.
  WaitForSingleObject(event, INFINITE);
  return ERROR_SUCCESS;
}

LSTATUS RegSaveKeyW(HKEY key, LPCWSTR file, const SECURITY_ATTRIBUTES*) {
  if (file == nullptr || *file == 0) return ERROR_INVALID_PARAMETER;
  if (!IsPrivilegeEnabled(SE_BACKUP_NAME)) return ERROR_PRIVILEGE_NOT_HELD;
  std::shared_ptr<KeyObject> object;
  const LSTATUS r = KeyFor(key, 0, &object);
  if (r != ERROR_SUCCESS) return r;
  // Only a key of a hive can be saved; HKEY_LOCAL_MACHINE itself gives ERROR_INVALID_PARAMETER and
  // another kind of store gives ERROR_NOT_SUPPORTED.
  reg::SqliteHive* hive = reg::AsHive(object->store.get());
  if (!hive) return object->store ? ERROR_NOT_SUPPORTED : ERROR_INVALID_PARAMETER;
  return reg::SaveHive(*hive, object->node, HostPath(WideView(file)));
}

LSTATUS RegReadKeysBelowW(HKEY key, DWORD depth, LPCWSTR valueName, std::vector<RegKeyBelow>* out) {
  // The output is cleared at the start and again on failure, so a caller never keeps a partial
  // list.
  if (out == nullptr || depth == 0) return ERROR_INVALID_PARAMETER;
  out->clear();
  std::shared_ptr<KeyObject> object;
  std::u16string name;
  LSTATUS r = ValueName(valueName, &name);
  if (r == ERROR_SUCCESS) r = KeyFor(key, KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE, &object);
  if (r != ERROR_SUCCESS) return r;
  reg::SqliteHive* hive = reg::AsHive(object->store.get());
  if (!hive) return ERROR_NOT_SUPPORTED;
  r = reg::ReadKeysBelow(*hive, object->node, depth, name, out);
  if (r != ERROR_SUCCESS) out->clear();
  return r;
}

LSTATUS RegReplaceKeyW(HKEY key, LPCWSTR subKey, LPCWSTR newFile, LPCWSTR oldFile) {
  if (newFile == nullptr || *newFile == 0 || oldFile == nullptr || *oldFile == 0) return ERROR_INVALID_PARAMETER;
  if (!IsPrivilegeEnabled(SE_RESTORE_NAME)) return ERROR_PRIVILEGE_NOT_HELD;
  Path path;
  Target t;
  LSTATUS r = SplitPath(subKey, &path);
  if (r == ERROR_SUCCESS) r = Resolve(key, std::move(path), false, &t);
  if (r != ERROR_SUCCESS) return r;
  Node node = t.base, root;
  if (t.store) r = t.store->Open(t.base, t.rest, &node);
  if (r != ERROR_SUCCESS) return r;
  reg::SqliteHive* hive = reg::AsHive(t.store.get());
  // Only the root key of a hive store can be replaced; any key below it gives
  // ERROR_INVALID_PARAMETER.
  if (hive == nullptr || (t.store->Root(&root), root.id != node.id)) return ERROR_INVALID_PARAMETER;
  std::string why;
  const std::string next = HostPath(WideView(newFile));
  // The file as the boot will take it: never a link, a FIFO, or another user's file.
  int fd = -1;
  // The descriptor is needed only for the checks OpenReplacementFile makes and is closed at once;
  // the content check then opens the file again by path.
  r = reg::OpenReplacementFile(next, &fd, &why);
  if (r != ERROR_SUCCESS) return r;
  close(fd);
  r = reg::CheckHiveFile(next, &why);
  if (r != ERROR_SUCCESS) return r;
  return reg::RecordReplacement(*hive, next, HostPath(WideView(oldFile)));
}

namespace {

// Checks one edit as the single calls would and finds its store: t->store is null for a
// create of HKEY_LOCAL_MACHINE itself, which exists already and needs nothing.
LSTATUS CheckEdit(const RegEdit& e, Target* t) {
  // Edits name only the predefined roots, never an open handle, so a batch does not depend on
  // handles that may close before it runs.
  const bool onValue = e.kind == RegEdit::Kind::kSetValue || e.kind == RegEdit::Kind::kDeleteValue;
  if (e.root != HKEY_LOCAL_MACHINE && e.root != HKEY_CLASSES_ROOT) return ERROR_INVALID_HANDLE;
  // An embedded terminator is refused because SplitPath reads the subkey as a terminated string
  // and would silently drop what follows it.
  if (e.subKey.find(u'\0') != std::u16string::npos || e.valueName.find(u'\0') != std::u16string::npos)
    return ERROR_INVALID_PARAMETER;
  if (onValue && e.valueName.size() > kMaxValueNameLength) return ERROR_INVALID_PARAMETER;
  // The size must fit the DWORD that the single value calls take.
  if (e.data.size() > 0xFFFFFFFFu) return ERROR_INVALID_PARAMETER;
  Path path;
  LSTATUS r = SplitPath(e.subKey.c_str(), &path);
  // Every kind but kDeleteTree resolves as a create, so an unknown name directly below the machine
  // gives ERROR_ACCESS_DENIED rather than ERROR_FILE_NOT_FOUND.
  if (r == ERROR_SUCCESS) r = Resolve(e.root, std::move(path), e.kind != RegEdit::Kind::kDeleteTree, t);
  if (r != ERROR_SUCCESS) return r;
  if (!t->store) return e.kind == RegEdit::Kind::kCreateKey ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
  if (reg::AsHive(t->store.get()) == nullptr) return ERROR_NOT_SUPPORTED;
  // Deleting a whole hive through its root is refused; only keys below a hive root can go.
  if (e.kind == RegEdit::Kind::kDeleteTree && t->rest.empty()) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

}  // namespace

// Adapts a vector to an edit source that stops as soon as `take` returns false.
LSTATUS RegApplyEditsW(const std::vector<RegEdit>& edits, std::size_t* failedEdit, std::size_t* hivesWritten) {
  return RegApplyEditsW(
      [&](const std::function<bool(const RegEdit&)>& take) {
        for (const RegEdit& e : edits)
          if (!take(e)) return;
      },
      failedEdit, hivesWritten);
}

// Nothing holds the edits: each pass reads them from the source again, so a load takes no
// more memory than its largest edit.
LSTATUS RegApplyEditsW(const RegEditSource& forEach, std::size_t* failedEdit, std::size_t* hivesWritten) {
  if (hivesWritten) *hivesWritten = 0;
  // The hives written, in the order of their first edits.
  std::vector<std::shared_ptr<Store>> hives;
  // Counts the edits that passed, so when the check pass stops, it holds the failing edit's
  // position.
  std::size_t index = 0;  // the edit at fault, when one is
  LSTATUS r = ERROR_SUCCESS;
  // The check pass resolves every edit before anything is written, so a bad edit anywhere in the
  // batch stops it with no hive touched. The source is called once here and once per hive below,
  // so it must give the same edits each time.
  forEach([&](const RegEdit& e) {
    Target t;
    r = CheckEdit(e, &t);
    if (r != ERROR_SUCCESS) return false;
    // Stores are compared by pointer; each hive appears once, in the order of its first edit.
    if (t.store && std::find(hives.begin(), hives.end(), t.store) == hives.end()) hives.push_back(t.store);
    ++index;
    return true;
  });
  // Each hive gets its own transaction, so a failure in a later hive leaves the earlier ones
  // committed. With edits SOFTWARE a, SYSTEM b, SOFTWARE c, the SOFTWARE pass takes edits 0 and 2
  // and the SYSTEM pass edit 1; if edit 1 fails, SOFTWARE stays written, *hivesWritten is 1 and
  // *failedEdit is 1.
  for (std::size_t h = 0; r == ERROR_SUCCESS && h < hives.size(); ++h) {
    const auto& hive = hives[h];
    r = reg::ApplyEdits(*reg::AsHive(hive.get()), [&](const std::function<bool(const reg::HiveEdit&)>& take) {
      std::size_t i = 0;
      forEach([&](const RegEdit& e) {
        // The position counts every edit of the source, not only this hive's, so *failedEdit
        // indexes the whole batch.
        const std::size_t mine = i++;
        Target t;
        // Every edit passed the first pass; this one only finds its hive again.
        if (CheckEdit(e, &t) != ERROR_SUCCESS || t.store != hive) return true;
        // Set before the edit is handed over, so a failure inside ApplyEdits is reported against
        // the last edit given to it.
        index = mine;
        // The name and data are views of `e`, valid only during this call to `take`, which is all
        // the hive's ApplyEdits relies on.
        return take(reg::HiveEdit{e.kind, std::move(t.rest), e.valueName, e.type, e.data});
      });
    });
    // Counts only hives whose transaction committed.
    if (r == ERROR_SUCCESS && hivesWritten) ++*hivesWritten;
  }
  if (r != ERROR_SUCCESS && failedEdit) *failedEdit = index;
  return r;
}
