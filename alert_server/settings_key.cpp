/*
 * Implements SettingsKey over either the local registry or the cluster registry. Open, Create and
 * DeleteKey each pick the mode by whether a cluster handle opens. OpenOrCreate records the mode in
 * cluster_, and a cluster Open stores the key's values in values_. Query answers from that copy
 * through QueryRead, and Write keeps it current. Strings are read through QueryWhole, which grows
 * its buffer on ERROR_MORE_DATA, and are then copied, cut, into the caller's buffer or whole into
 * a string. Close releases the key through the family of calls that opened it and drops the copy.
 */
#include "alert_server/settings_key.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/cluster/cluster.h"
#include "platform/core/text.h"

namespace {

// The cluster of this machine while one operation runs; empty when the machine works locally.
class LocalCluster {
 public:
  // Null when no cluster can be opened on this machine, which means local mode.
  LocalCluster() : h_(OpenCluster(nullptr)) {}
  ~LocalCluster() {
    if (h_) CloseCluster(h_);
  }
  LocalCluster(const LocalCluster&) = delete;
  LocalCluster& operator=(const LocalCluster&) = delete;
  HCLUSTER get() const { return h_; }

 private:
  HCLUSTER h_;
};

}  // namespace

SettingsKey::~SettingsKey() { Close(); }

void SettingsKey::Close() {
  // The value copy is dropped even when no key is held.
  values_.reset();
  if (key_ == nullptr) return;
  // A key must be closed through the same family of calls that opened it.
  if (cluster_) ClusterRegCloseKey(key_);
  else RegCloseKey(key_);
  key_ = nullptr;
}

LONG SettingsKey::Open(HKEY root, const std::u16string& path) { return OpenOrCreate(root, path, false); }
LONG SettingsKey::Create(HKEY root, const std::u16string& path) { return OpenOrCreate(root, path, true); }

LONG SettingsKey::OpenOrCreate(HKEY root, const std::u16string& path, bool create) {
  Close();
  LocalCluster cluster;
  // The cluster handle lives only for this call; cluster_ keeps only the answer.
  cluster_ = cluster.get() != nullptr;
  LONG r;
  if (!cluster_) {
    r = create ? RegCreateKeyExW(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, kLocalAccess, nullptr, &key_,
                                 nullptr)
               : RegOpenKeyExW(root, path.c_str(), 0, kLocalAccess, &key_);
  } else {
    HKEY clusterRoot = GetClusterKey(cluster.get(), KEY_ALL_ACCESS);
    // Close already cleared key_, so nothing is held after this failure.
    if (clusterRoot == nullptr) return static_cast<LONG>(GetLastError());
    if (create) {
      // A cluster Create reads no values, so values_ stays empty and every read goes to the
      // cluster.
      r = ClusterRegCreateKey(clusterRoot, path.c_str(), 0, KEY_ALL_ACCESS, nullptr, &key_, nullptr);
    } else {
      std::vector<ClusterValue> values;
      r = ClusterRegOpenKeyWithValues(clusterRoot, path.c_str(), KEY_ALL_ACCESS, &key_, &values);
      if (r == ERROR_SUCCESS) values_ = std::move(values);
    }
    ClusterRegCloseKey(clusterRoot);
  }
  // Clearing key_ makes later calls see nothing held.
  if (r != ERROR_SUCCESS) key_ = nullptr;
  return r;
}

LONG SettingsKey::OpenChild(const std::u16string& name) {
  if (key_ == nullptr) return ERROR_INVALID_HANDLE;
  HKEY child = nullptr;
  std::vector<ClusterValue> values;
  const LONG r = cluster_ ? ClusterRegOpenKeyWithValues(key_, name.c_str(), kLocalAccess, &child, &values)
                          : RegOpenKeyExW(key_, name.c_str(), 0, kLocalAccess, &child);
  // On failure the held key and its values stay as they were.
  if (r != ERROR_SUCCESS) return r;
  const BOOL mode = cluster_;
  Close();
  key_ = child;
  cluster_ = mode;
  // In cluster mode the child's values become the copy that reads are answered from.
  if (cluster_) values_ = std::move(values);
  return ERROR_SUCCESS;
}

LONG SettingsKey::Query(const std::u16string& name, DWORD* type, BYTE* data, DWORD* bytes) {
  if (key_ == nullptr) return ERROR_INVALID_HANDLE;
  // Whenever a copy exists, reads never reach the store.
  if (values_) return QueryRead(name, type, data, bytes);
  return cluster_ ? ClusterRegQueryValue(key_, name.c_str(), type, data, bytes)
                  : RegQueryValueExW(key_, name.c_str(), nullptr, type, data, bytes);
}

// A value of values_ under the buffer rules of ClusterRegQueryValue.
LONG SettingsKey::QueryRead(const std::u16string& name, DWORD* type, BYTE* data, DWORD* bytes) const {
  const auto it =
      std::find_if(values_->begin(), values_->end(), [&](const ClusterValue& v) { return EqualNoCase(v.name, name); });
  if (it == values_->end()) return ERROR_FILE_NOT_FOUND;
  // A query with no data buffer only reports type and size.
  if (data != nullptr && bytes == nullptr) return ERROR_INVALID_PARAMETER;
  const auto size = static_cast<DWORD>(it->data.size());
  if (type) *type = it->type;
  // For example, a 40-byte value with *bytes 16 sets *bytes to 40 and copies nothing.
  if (data != nullptr && *bytes < size) {
    *bytes = size;
    return ERROR_MORE_DATA;
  }
  if (data != nullptr && size) std::memcpy(data, it->data.data(), size);
  if (bytes) *bytes = size;
  return ERROR_SUCCESS;
}

// Writes a value, and keeps values_ as the cluster now holds it.
LONG SettingsKey::Write(const std::u16string& name, DWORD type, const BYTE* data, DWORD bytes) {
  if (key_ == nullptr) return ERROR_INVALID_HANDLE;
  if (!cluster_) return RegSetValueExW(key_, name.c_str(), 0, type, data, bytes);
  const auto r = static_cast<LONG>(ClusterRegSetValue(key_, name.c_str(), type, data, bytes));
  // A failed write leaves the copy unchanged, and with no copy there is nothing to keep current.
  if (r != ERROR_SUCCESS || !values_) return r;
  auto it =
      std::find_if(values_->begin(), values_->end(), [&](const ClusterValue& v) { return EqualNoCase(v.name, name); });
  // A name not yet in the copy is appended, so later reads through this object find it.
  if (it == values_->end()) it = values_->insert(values_->end(), ClusterValue{name, type, {}});
  it->type = type;
  it->data.assign(data, data + bytes);
  return r;
}

// Reads a value whole into *whole (its size in *bytes), first into a buffer of `firstTry`
// bytes, again with the stored size only when the value is longer (or grew meanwhile). One
// query in the common case: on a cluster node every query is a round trip to the cluster, and
// asking the size first would double them.
LONG SettingsKey::QueryWhole(const std::u16string& name, std::size_t firstTry, std::vector<BYTE>* whole, DWORD* bytes) {
  // The buffer always has at least 2 bytes, room for one WCHAR: a firstTry of 0 gives 2.
  whole->resize(std::max<std::size_t>(firstTry, 2));
  *bytes = static_cast<DWORD>(whole->size());
  LONG r = Query(name, nullptr, whole->data(), bytes);
  // The loop repeats if the value grew between queries, since *bytes carries the newly stored
  // size.
  while (r == ERROR_MORE_DATA) {
    whole->resize(*bytes);
    r = Query(name, nullptr, whole->data(), bytes);
  }
  return r;
}

void SettingsKey::ReadString(const std::u16string& name, WCHAR* buffer, DWORD capacityBytes, DWORD* size) {
  std::vector<BYTE> whole;
  DWORD stored = 0;
  // A missing or unreadable value counts as size 0 and leaves the buffer untouched.
  if (QueryWhole(name, capacityBytes, &whole, &stored) != ERROR_SUCCESS) stored = 0;
  if (size) *size = stored;
  const DWORD capacity = capacityBytes / sizeof(WCHAR);
  if (stored == 0 || capacity == 0) return;
  // Read whole, then keep what fits with its terminator: a value longer than the buffer is
  // cut, never written past the buffer.
  const DWORD units = std::min<DWORD>(stored / sizeof(WCHAR), capacity - 1);
  std::memcpy(buffer, whole.data(), units * sizeof(WCHAR));
  buffer[units] = 0;
}

LONG SettingsKey::ReadWholeString(const std::u16string& name, std::u16string* text) {
  constexpr std::size_t kFirstTry = 512;  // event selections and paths fit
  std::vector<BYTE> whole;
  DWORD bytes = 0;
  if (LONG r = QueryWhole(name, kFirstTry, &whole, &bytes); r != ERROR_SUCCESS) return r;
  std::u16string value(bytes / sizeof(WCHAR), u'\0');
  if (!value.empty()) std::memcpy(value.data(), whole.data(), value.size() * sizeof(WCHAR));
  *text = value.substr(0, value.find(u'\0'));
  return ERROR_SUCCESS;
}

LONG SettingsKey::ReadNumber(const std::u16string& name, DWORD* value, DWORD* size) {
  DWORD bytes = sizeof(DWORD);
  if (!cluster_) {
    // Local mode writes straight into *value, so a missing value leaves it as it was.
    const LONG r = Query(name, nullptr, reinterpret_cast<BYTE*>(value), &bytes);
    if (size) *size = bytes;
    return r;
  }
  DWORD temp = 0;
  // Cluster mode reads into temp, so *value becomes 0 on any failure.
  const LONG r = Query(name, nullptr, reinterpret_cast<BYTE*>(&temp), &bytes);
  *value = r == ERROR_SUCCESS ? temp : 0;
  if (size) *size = bytes;
  return r;
}

LONG SettingsKey::WriteString(const std::u16string& name, const WCHAR* data, DWORD bytes) {
  return Write(name, REG_SZ, reinterpret_cast<const BYTE*>(data), bytes);
}

LONG SettingsKey::WriteNumber(const std::u16string& name, DWORD value) {
  return Write(name, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

LONG SettingsKey::EnumChild(DWORD position, WCHAR* name, DWORD capacity) {
  if (key_ == nullptr) return ERROR_INVALID_HANDLE;
  DWORD cch = capacity;
  // The length written back into cch is not passed on to the caller.
  return cluster_ ? ClusterRegEnumKey(key_, position, name, &cch, nullptr)
                  : RegEnumKeyExW(key_, position, name, &cch, nullptr, nullptr, nullptr, nullptr);
}

LONG SettingsKey::DeleteKey(const std::u16string& path) {
  LocalCluster cluster;
  // Local mode deletes relative to HKEY_LOCAL_MACHINE; cluster mode deletes below the cluster
  // root.
  if (cluster.get() == nullptr) return RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
  HKEY clusterRoot = GetClusterKey(cluster.get(), KEY_ALL_ACCESS);
  if (clusterRoot == nullptr) return static_cast<LONG>(GetLastError());
  const LONG r = ClusterRegDeleteKey(clusterRoot, path.c_str());
  ClusterRegCloseKey(clusterRoot);
  return r;
}
