/*
 * Implements the cluster database API on top of a shared cluster::EtcdStore. OpenCluster reads the
 * node configuration, checks the requested name, connects within kOpenClusterBoundMs, and wraps
 * the store in a ClusterObject handle. GetClusterKey, ClusterRegOpenKey and ClusterRegCreateKey
 * hand out ClusterKey handles, each holding its own shared_ptr to the store, so keys keep working
 * after CloseCluster. The ClusterReg functions look up the key handle, validate the caller's
 * arguments and the handle's access, split the path, and pass the request to the store. They copy
 * results back under the registry's buffer-size rules.
 */
#include "platform/cluster/cluster.h"

#include <cstring>
#include <memory>

#include "platform/cluster/etcd_store.h"
#include "platform/cluster/membership.h"
#include "platform/core/handles.h"
#include "platform/core/root.h"
#include "platform/core/text.h"

namespace {

// Handle-table object behind an HCLUSTER. It only keeps the connected store alive for
// GetClusterKey.
class ClusterObject : public HandleObject {
 public:
  explicit ClusterObject(std::shared_ptr<cluster::EtcdStore> store) : store(std::move(store)) {}
  const std::shared_ptr<cluster::EtcdStore> store;
};

class ClusterKey : public HandleObject {
 public:
  ClusterKey(std::shared_ptr<cluster::EtcdStore> store, reg::Node node, REGSAM access)
      : store(std::move(store)), node(std::move(node)), access(access) {}
  // MAXIMUM_ALLOWED in the stored access passes every check. A handle opened with only
  // KEY_QUERY_VALUE fails Allows(KEY_SET_VALUE).
  bool Allows(REGSAM right) const { return (access & (right | MAXIMUM_ALLOWED)) != 0; }

  const std::shared_ptr<cluster::EtcdStore> store;
  const reg::Node node;
  const REGSAM access;
};

// Callers treat an empty result as ERROR_INVALID_HANDLE. That is how an HCLUSTER or any other
// handle is refused where a cluster key is expected.
std::shared_ptr<ClusterKey> KeyOf(HKEY key) { return LookupHandleAs<ClusterKey>(reinterpret_cast<HANDLE>(key)); }

// Each call inserts a new handle sharing the store, so closing one key never affects another.
HKEY NewKey(std::shared_ptr<cluster::EtcdStore> store, reg::Node node, REGSAM access) {
  return reinterpret_cast<HKEY>(InsertHandle(std::make_shared<ClusterKey>(std::move(store), std::move(node), access)));
}

// Splits a key path as the registry does: no leading backslash, no empty name inside, one
// trailing backslash allowed, names of at most kMaxKeyNameLength characters.
LSTATUS SplitPath(LPCWSTR subKey, reg::Path* out) {
  // Cleared first, so an empty subKey yields an empty path, which opens the key itself.
  out->clear();
  std::u16string_view rest = WideView(subKey);
  if (rest.empty()) return ERROR_SUCCESS;
  if (rest.front() == u'\\') return ERROR_BAD_PATHNAME;
  // Only one trailing backslash is dropped. "a\b\" splits into a and b, but "a\\" becomes "a\" and
  // then fails on the empty name after the slash.
  if (rest.back() == u'\\') rest.remove_suffix(1);
  for (;;) {
    const std::size_t slash = rest.find(u'\\');
    const std::u16string_view name = rest.substr(0, slash);
    if (name.empty()) return ERROR_BAD_PATHNAME;
    // An overlong name gives ERROR_INVALID_PARAMETER rather than ERROR_BAD_PATHNAME.
    if (name.size() > kMaxKeyNameLength) return ERROR_INVALID_PARAMETER;
    out->emplace_back(name);
    if (slash == std::u16string_view::npos) return ERROR_SUCCESS;
    rest.remove_prefix(slash + 1);
  }
}

LSTATUS ValueName(LPCWSTR valueName, std::u16string* out) {
  const std::u16string_view name = WideView(valueName);
  // Only the length is checked; any characters are accepted.
  if (name.size() > kMaxValueNameLength) return ERROR_INVALID_PARAMETER;
  out->assign(name);
  return ERROR_SUCCESS;
}

// Copies `name` into a caller's buffer of *cchName characters with its terminator.
LSTATUS CopyName(const std::u16string& name, LPWSTR buffer, LPDWORD cchName) {
  // The terminator counts toward capacity: "abc" needs 4. With *cchName 3 the result is
  // ERROR_MORE_DATA, *cchName stays 3, and nothing is written.
  if (name.size() + 1 > *cchName) {
    *cchName = static_cast<DWORD>(name.size());
    return ERROR_MORE_DATA;
  }
  CopyWide(name, buffer, *cchName);
  *cchName = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

// Hands out value data under the size rules of ClusterRegQueryValue.
LSTATUS CopyData(const reg::Bytes& bytes, LPBYTE data, LPDWORD cbData) {
  const auto size = static_cast<DWORD>(bytes.size());
  // With no buffer, this is a size query. If cbData is also null, it succeeds without reporting
  // anything.
  if (data == nullptr) {
    if (cbData) *cbData = size;
    return ERROR_SUCCESS;
  }
  if (*cbData < size) {
    *cbData = size;
    return ERROR_MORE_DATA;
  }
  // An empty value copies nothing and reports a size of 0.
  if (size) std::memcpy(data, bytes.data(), size);
  *cbData = size;
  return ERROR_SUCCESS;
}

bool NamesThisCluster(std::u16string_view name, const cluster::NodeConfig& config) {
  if (name.empty() || EqualNoCase(name, config.name)) return true;
  // A computer name too long for 64 characters makes GetComputerNameW fail, so the name is taken
  // as another cluster.
  WCHAR computer[64];
  DWORD size = 64;
  return GetComputerNameW(computer, &size) && EqualNoCase(name, std::u16string_view(computer, size));
}

}  // namespace

HCLUSTER OpenCluster(LPCWSTR clusterName) {
  cluster::NodeConfig config;
  // Any failure to read the configuration becomes the last error unchanged.
  if (LSTATUS s = cluster::ReadNodeConfig(&config); s != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(s));
    return nullptr;
  }
  if (!NamesThisCluster(WideView(clusterName), config)) {
    SetLastError(RPC_S_SERVER_UNAVAILABLE);
    return nullptr;
  }
  std::shared_ptr<cluster::EtcdStore> store;
  if (LSTATUS s = cluster::ConnectStore(config, kOpenClusterBoundMs, &store); s != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(s));
    return nullptr;
  }
  // The handle owns a reference to the store; keys opened from it keep their own.
  return reinterpret_cast<HCLUSTER>(InsertHandle(std::make_shared<ClusterObject>(std::move(store))));
}

BOOL CloseCluster(HCLUSTER cluster) {
  // Checking the type first keeps CloseCluster from closing a key or an unrelated handle.
  if (!LookupHandleAs<ClusterObject>(reinterpret_cast<HANDLE>(cluster))) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return CloseHandle(reinterpret_cast<HANDLE>(cluster));
}

HKEY GetClusterKey(HCLUSTER cluster, REGSAM access) {
  const auto object = LookupHandleAs<ClusterObject>(reinterpret_cast<HANDLE>(cluster));
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  reg::Node root;
  if (LSTATUS s = object->store->Root(&root); s != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(s));
    return nullptr;
  }
  // The requested access is stored on the handle and only tested later by the operations that need
  // it.
  return NewKey(object->store, std::move(root), access);
}

LONG ClusterRegOpenKey(HKEY key, LPCWSTR subKey, REGSAM access, PHKEY result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  const auto parent = KeyOf(key);
  if (!parent) return ERROR_INVALID_HANDLE;
  reg::Path path;
  if (LSTATUS s = SplitPath(subKey, &path); s != ERROR_SUCCESS) return s;
  reg::Node node;
  if (LSTATUS s = parent->store->Open(parent->node, path, &node); s != ERROR_SUCCESS) return s;
  *result = NewKey(parent->store, std::move(node), access);
  return ERROR_SUCCESS;
}

LONG ClusterRegOpenKeyWithValues(HKEY key, LPCWSTR subKey, REGSAM access, PHKEY result,
                                 std::vector<ClusterValue>* values) {
  if (result == nullptr || values == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  const auto parent = KeyOf(key);
  if (!parent) return ERROR_INVALID_HANDLE;
  // Tested before the store is contacted, so a denied open costs no round trip.
  if (!(access & (KEY_QUERY_VALUE | MAXIMUM_ALLOWED))) return ERROR_ACCESS_DENIED;
  reg::Path path;
  if (LSTATUS s = SplitPath(subKey, &path); s != ERROR_SUCCESS) return s;
  reg::Node node;
  std::vector<reg::Value> read;
  if (LSTATUS s = parent->store->OpenWithValues(parent->node, path, &node, &read); s != ERROR_SUCCESS) return s;
  // Cleared only after the store succeeded, so a failure leaves the caller's vector as it was.
  values->clear();
  for (auto& v : read) values->push_back(ClusterValue{std::move(v.name), v.type, std::move(v.data)});
  *result = NewKey(parent->store, std::move(node), access);
  return ERROR_SUCCESS;
}

LONG ClusterRegCreateKey(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, LPSECURITY_ATTRIBUTES, PHKEY result,
                         LPDWORD disposition) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  const auto parent = KeyOf(key);
  if (!parent) return ERROR_INVALID_HANDLE;
  // Refused before the path is split or the store is contacted.
  if (options & REG_OPTION_VOLATILE) return ERROR_NOT_SUPPORTED;
  reg::Path path;
  if (LSTATUS s = SplitPath(subKey, &path); s != ERROR_SUCCESS) return s;
  reg::Node node;
  bool created = false;
  if (LSTATUS s = parent->store->Create(parent->node, path, u"", &node, &created); s != ERROR_SUCCESS) return s;
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *result = NewKey(parent->store, std::move(node), access);
  return ERROR_SUCCESS;
}

LONG ClusterRegQueryValue(HKEY key, LPCWSTR valueName, LPDWORD type, LPBYTE data, LPDWORD cbData) {
  const auto object = KeyOf(key);
  if (!object) return ERROR_INVALID_HANDLE;
  // A size query may pass data null. A buffer without a size is refused before the store is read.
  if (data != nullptr && cbData == nullptr) return ERROR_INVALID_PARAMETER;
  if (!object->Allows(KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  std::u16string name;
  if (LSTATUS s = ValueName(valueName, &name); s != ERROR_SUCCESS) return s;
  reg::Value value;
  if (LSTATUS s = object->store->GetValue(object->node, name, &value); s != ERROR_SUCCESS) return s;
  if (type) *type = value.type;
  return CopyData(value.data, data, cbData);
}

DWORD ClusterRegSetValue(HKEY key, LPCWSTR valueName, DWORD type, const BYTE* data, DWORD cbData) {
  const auto object = KeyOf(key);
  if (!object) return ERROR_INVALID_HANDLE;
  if (!object->Allows(KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  // Example: REG_DWORD with cbData 8, or data null with cbData 4, returns ERROR_INVALID_PARAMETER
  // before the name is checked.
  if (type > REG_QWORD || (data == nullptr && cbData != 0) || (type == REG_DWORD && cbData != 4) ||
      (type == REG_QWORD && cbData != 8))
    return ERROR_INVALID_PARAMETER;
  std::u16string name;
  if (LSTATUS s = ValueName(valueName, &name); s != ERROR_SUCCESS) return s;
  return static_cast<DWORD>(object->store->SetValue(object->node, name, type, data, cbData));
}

LONG ClusterRegDeleteValue(HKEY key, LPCWSTR valueName) {
  const auto object = KeyOf(key);
  if (!object) return ERROR_INVALID_HANDLE;
  if (!object->Allows(KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  std::u16string name;
  if (LSTATUS s = ValueName(valueName, &name); s != ERROR_SUCCESS) return s;
  return object->store->DeleteValue(object->node, name);
}

LONG ClusterRegEnumKey(HKEY key, DWORD index, LPWSTR name, LPDWORD cchName, FILETIME* lastWriteTime) {
  const auto object = KeyOf(key);
  if (!object) return ERROR_INVALID_HANDLE;
  if (name == nullptr || cchName == nullptr) return ERROR_INVALID_PARAMETER;
  if (!object->Allows(KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
  std::u16string child;
  ULONGLONG written = 0;
  if (LSTATUS s = object->store->EnumKey(object->node, index, &child, nullptr, &written); s != ERROR_SUCCESS) return s;
  // When the name does not fit, the call returns before lastWriteTime is written.
  if (LSTATUS s = CopyName(child, name, cchName); s != ERROR_SUCCESS) return s;
  if (lastWriteTime) {
    // Splits the 64-bit time into FILETIME halves. 0x0000000100000002 gives low 2 and high 1.
    lastWriteTime->dwLowDateTime = static_cast<DWORD>(written);
    lastWriteTime->dwHighDateTime = static_cast<DWORD>(written >> 32);
  }
  return ERROR_SUCCESS;
}

LONG ClusterRegEnumValue(HKEY key, DWORD index, LPWSTR name, LPDWORD cchName, LPDWORD type, LPBYTE data,
                         LPDWORD cbData) {
  const auto object = KeyOf(key);
  if (!object) return ERROR_INVALID_HANDLE;
  if (name == nullptr || cchName == nullptr || (data != nullptr && cbData == nullptr)) return ERROR_INVALID_PARAMETER;
  if (!object->Allows(KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  reg::Value value;
  if (LSTATUS s = object->store->EnumValue(object->node, index, &value); s != ERROR_SUCCESS) return s;
  // Both sizes are checked before anything is written.
  const bool nameFits = value.name.size() + 1 <= *cchName;
  // A null data pointer means no data is wanted, so it never counts as not fitting.
  const bool dataFits = data == nullptr || value.data.size() <= *cbData;
  if (!nameFits || !dataFits) {
    // *cchName changes only when the name is the part that does not fit. *cbData gets the data
    // size whenever it is given.
    if (!nameFits) *cchName = static_cast<DWORD>(value.name.size());
    if (cbData) *cbData = static_cast<DWORD>(value.data.size());
    return ERROR_MORE_DATA;
  }
  // The result is not needed, since the name was already shown to fit.
  CopyName(value.name, name, cchName);
  if (type) *type = value.type;
  return CopyData(value.data, data, cbData);
}

LONG ClusterRegDeleteKey(HKEY key, LPCWSTR subKey) {
  const auto object = KeyOf(key);
  if (!object) return ERROR_INVALID_HANDLE;
  reg::Path path;
  if (LSTATUS s = SplitPath(subKey, &path); s != ERROR_SUCCESS) return s;
  // No access right of the handle is tested before the deletion goes to the store.
  return object->store->Delete(object->node, path, false);
}

LONG ClusterRegCloseKey(HKEY key) {
  if (!KeyOf(key)) return ERROR_INVALID_HANDLE;
  // Only reached for cluster keys. A failed CloseHandle is still reported as ERROR_INVALID_HANDLE.
  return CloseHandle(reinterpret_cast<HANDLE>(key)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}
