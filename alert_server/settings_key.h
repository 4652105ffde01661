// SettingsKey: the one way the alert server reads and writes its settings tree, in the local
// registry or, on a cluster node, in the cluster database.
//
// Open, Create and DeleteKey ask the platform each time whether a cluster can be opened on this
// machine and work in cluster mode when it can; the held key's later operations use the mode
// it was opened in. Results are platform error numbers (ERROR_FILE_NOT_FOUND for a missing key
// or value, ERROR_NO_MORE_ITEMS past the last child). One object belongs to one call on one
// thread.
//
// In cluster mode, Open and OpenChild read the key's values with the key itself, in one round
// trip, and the value reads that follow are answered from what was read then, together with
// what this object has written since: one operation sees one state of the key, and a profile
// or the SMTP settings cost one request instead of one per value.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/cluster/cluster.h"
#include "platform/registry/registry.h"

class SettingsKey {
 public:
  // Access asked for in local mode: read, set value and create subkey.
  static constexpr REGSAM kLocalAccess = KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY;

  SettingsKey() = default;
  virtual ~SettingsKey();
  SettingsKey(const SettingsKey&) = delete;
  SettingsKey& operator=(const SettingsKey&) = delete;

  // Closes any held key and opens root\path (in cluster mode: path below the cluster root,
  // whatever `root`). On failure nothing is held.
  LONG Open(HKEY root, const std::u16string& path);
  // As Open, creating path and the keys above it when missing.
  LONG Create(HKEY root, const std::u16string& path);
  // Opens the named child of the held key, which then replaces it.
  LONG OpenChild(const std::u16string& name);

  // Reads a string value into `buffer` of `capacityBytes` bytes and writes the stored size in
  // bytes to *size (optional; 0 when missing or empty). A value that does not fit is cut to
  // what fits; the buffer always ends with a 0 after what was read. A missing value leaves the
  // buffer as it was. Never writes past the buffer.
  void ReadString(const std::u16string& name, WCHAR* buffer, DWORD capacityBytes, DWORD* size = nullptr);
  // Reads a string value whole, however long, up to its first 0. ERROR_FILE_NOT_FOUND leaves
  // *text as it was.
  LONG ReadWholeString(const std::u16string& name, std::u16string* text);
  // Reads a 32-bit number. A missing value leaves *value unchanged in local mode and sets it
  // to 0 in cluster mode. *size (optional) gets the size read.
  LONG ReadNumber(const std::u16string& name, DWORD* value, DWORD* size = nullptr);

  // Writes exactly `bytes` bytes of `data` as REG_SZ.
  LONG WriteString(const std::u16string& name, const WCHAR* data, DWORD bytes);
  LONG WriteNumber(const std::u16string& name, DWORD value);

  // The name of the held key's child at `position` into `name` of `capacity` characters.
  // ERROR_MORE_DATA when it does not fit (nothing written).
  LONG EnumChild(DWORD position, WCHAR* name, DWORD capacity);

  // Deletes HKEY_LOCAL_MACHINE\path (cluster mode: path below the cluster root), which must
  // have no child keys. Does not touch the held key.
  LONG DeleteKey(const std::u16string& path);

  void Close();
  bool IsCluster() const { return cluster_ != FALSE; }

 private:
  LONG OpenOrCreate(HKEY root, const std::u16string& path, bool create);
  LONG Query(const std::u16string& name, DWORD* type, BYTE* data, DWORD* bytes);
  LONG QueryWhole(const std::u16string& name, std::size_t firstTry, std::vector<BYTE>* whole, DWORD* bytes);
  LONG QueryRead(const std::u16string& name, DWORD* type, BYTE* data, DWORD* bytes) const;
  LONG Write(const std::u16string& name, DWORD type, const BYTE* data, DWORD bytes);

  HKEY key_ = nullptr;
  BOOL cluster_ = FALSE;
  // The held cluster key's values as read with it and written through this object since;
  // empty when the key was not opened that way (local mode, Create).
  std::optional<std::vector<ClusterValue>> values_;
};
