/*
 * Keeps device entries in the registry and mirrors the block devices listed in sysfs into them. A
 * device is an instance key under kEnumPath holding ClassGUID and DeviceDesc, one key per
 * interface class under kDeviceClassesPath named by SymbolicLink and pointing back through
 * DeviceInstance, and a present flag set through SetNodePresent. AddDevice checks the entry,
 * writes its keys, marks it present, and on a failure calls RemoveDevice to undo a device it
 * created. SyncBlockDevices writes and marks present each block device that has a medium, then
 * marks absent every present block node it did not see; BootDevices calls ClearNodes before that
 * sync.
 */
#include "platform/devices/device_admin.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <unordered_set>

#include "platform/core/errors.h"
#include "platform/core/text.h"
#include "platform/devices/device_tree.h"

namespace dev {
namespace {

std::u16string EnumPathOf(std::u16string_view instanceId) {
  // An id of the form enumerator\device\instance, as RemoveDevice splits it, lands three levels
  // below kEnumPath.
  return std::u16string(kEnumPath) + u"\\" + std::u16string(instanceId);
}

bool InstanceKeyExists(std::u16string_view instanceId) {
  UniqueKey key;
  return RegOpenKeyExW(HKEY_LOCAL_MACHINE, EnumPathOf(instanceId).c_str(), 0, KEY_QUERY_VALUE, key.out()) ==
         ERROR_SUCCESS;
}

DWORD WriteInterface(std::u16string_view instanceId, const GUID& interfaceClass) {
  const std::u16string path = std::u16string(kDeviceClassesPath) + u"\\" + GuidToString(interfaceClass) + u"\\" +
                              SymbolicLink(instanceId, interfaceClass);
  UniqueKey key;
  LSTATUS r =
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.out(), nullptr);
  // The interface key points back at its device through DeviceInstance.
  if (r == ERROR_SUCCESS) r = reg::SetString(key.get(), u"DeviceInstance", instanceId);
  return static_cast<DWORD>(r);
}

// Writes the device's keys; `created` tells whether its instance key is new. With `mustBeNew`
// an existing device is left as it is (ERROR_DEVINST_ALREADY_EXISTS).
DWORD WriteDevice(const NewDevice& entry, bool mustBeNew, bool* created) {
  UniqueKey key;
  DWORD disposition = 0;
  LSTATUS r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, EnumPathOf(entry.instanceId).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, key.out(), &disposition);
  if (r != ERROR_SUCCESS) return static_cast<DWORD>(r);
  *created = disposition == REG_CREATED_NEW_KEY;
  // With mustBeNew an existing device returns here, before any of its values is overwritten.
  if (mustBeNew && !*created) return ERROR_DEVINST_ALREADY_EXISTS;
  r = reg::SetString(key.get(), u"ClassGUID", GuidToString(entry.classGuid));
  if (r == ERROR_SUCCESS) r = reg::SetString(key.get(), u"DeviceDesc", entry.description);
  // The loop keeps going, but once one write fails r is no longer ERROR_SUCCESS and the rest are
  // skipped, so the first error is returned.
  for (const GUID& g : entry.interfaces)
    if (r == ERROR_SUCCESS) r = static_cast<LSTATUS>(WriteInterface(entry.instanceId, g));
  return static_cast<DWORD>(r);
}

DWORD CheckNewDevice(const NewDevice& entry) {
  const DWORD r = CheckInstanceId(entry.instanceId, nullptr);
  if (r != ERROR_SUCCESS) return r;
  if (entry.classGuid == GUID_NULL) return ERROR_INVALID_CLASS;
  for (const GUID& g : entry.interfaces)
    if (g == GUID_NULL) return ERROR_INVALID_CLASS;
  if (entry.description.size() > kMaxDescription) return ERROR_INVALID_PARAMETER;
  return ERROR_SUCCESS;
}

// Deletes `sub` below `key` when it has neither subkeys nor values. Asks for the first of
// each only: a device key may hold thousands of instances, and counting them would cost each
// removal a read of them all.
bool DeleteIfEmpty(HKEY key, const std::u16string& sub) {
  UniqueKey child;
  if (RegOpenKeyExW(key, sub.c_str(), 0, KEY_READ, child.out()) != ERROR_SUCCESS) return false;
  WCHAR name[kMaxKeyNameLength + 1];
  DWORD cch = kMaxKeyNameLength + 1;
  // Index 0 gives ERROR_NO_MORE_ITEMS only when there are no subkeys; any other result, an error
  // included, leaves the key in place.
  if (RegEnumKeyExW(child.get(), 0, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_NO_MORE_ITEMS)
    return false;
  cch = kMaxKeyNameLength + 1;
  DWORD size = 0;
  if (RegEnumValueW(child.get(), 0, name, &cch, nullptr, nullptr, nullptr, &size) != ERROR_NO_MORE_ITEMS) return false;
  // The handle is closed before the key is deleted.
  child.reset();
  return RegDeleteKeyW(key, sub.c_str()) == ERROR_SUCCESS;
}

std::string SysfsRoot() {
  const char* root = std::getenv("PLAT_SYSFS_ROOT");
  // An unset or empty PLAT_SYSFS_ROOT gives /sys.
  return root && *root ? root : "/sys";
}

bool HasMedium(const std::string& blockDir) {
  std::ifstream in(blockDir + "/size");
  unsigned long long sectors = 0;
  // A missing, unreadable or non-numeric size file counts as no medium, the same as 0 sectors.
  return static_cast<bool>(in >> sectors) && sectors > 0;
}

}  // namespace

DWORD AddDevice(const NewDevice& entry) {
  DWORD r = CheckNewDevice(entry);
  if (r != ERROR_SUCCESS) return r;
  bool created = false;
  r = WriteDevice(entry, true, &created);
  // Returns without rollback when nothing new was made, so an undo never removes a device that
  // existed before this call.
  if (r == ERROR_DEVINST_ALREADY_EXISTS || !created) return r;
  if (r == ERROR_SUCCESS) r = SetNodePresent(entry.instanceId, true);
  // The undo's own result is dropped; the caller sees the first error.
  if (r != ERROR_SUCCESS) RemoveDevice(entry.instanceId);
  return r;
}

DWORD SetDevicePresent(std::u16string_view instanceId, bool present) {
  const DWORD r = CheckInstanceId(instanceId, nullptr);
  if (r != ERROR_SUCCESS) return r;
  // A device without an instance key gets no present flag.
  if (!InstanceKeyExists(instanceId)) return ERROR_NO_SUCH_DEVINST;
  return SetNodePresent(instanceId, present);
}

DWORD RemoveDevice(std::u16string_view instanceId) {
  DWORD r = CheckInstanceId(instanceId, nullptr);
  if (r != ERROR_SUCCESS) return r;
  // Its interfaces, class by class: each key is named after the device.
  UniqueKey classes;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDeviceClassesPath, 0, KEY_ALL_ACCESS, classes.out()) == ERROR_SUCCESS) {
    for (DWORD i = 0;; ++i) {
      WCHAR name[kMaxKeyNameLength + 1];
      DWORD cch = kMaxKeyNameLength + 1;
      if (RegEnumKeyExW(classes.get(), i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      GUID interfaceClass;
      // Subkeys whose names are not GUIDs are not interface classes and are skipped.
      if (!GuidFromString(std::u16string_view(name, cch), &interfaceClass)) continue;
      const std::u16string path = std::u16string(name, cch) + u"\\" + SymbolicLink(instanceId, interfaceClass);
      UniqueKey link;
      // Opened first so that only a class that holds this device's link has it deleted.
      if (RegOpenKeyExW(classes.get(), path.c_str(), 0, KEY_READ, link.out()) != ERROR_SUCCESS) continue;
      link.reset();
      const LSTATUS d = RegDeleteTreeW(classes.get(), path.c_str());
      // A failed delete is remembered while the other classes are still cleaned.
      if (d != ERROR_SUCCESS && d != ERROR_FILE_NOT_FOUND) r = static_cast<DWORD>(d);
    }
  }
  // Its instance key, then the device and enumerator keys it leaves empty.
  UniqueKey enumKey;
  LSTATUS e = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kEnumPath, 0, KEY_ALL_ACCESS, enumKey.out());
  if (e == ERROR_SUCCESS) e = RegDeleteTreeW(enumKey.get(), std::u16string(instanceId).c_str());
  if (e == ERROR_SUCCESS) {
    const std::u16string id(instanceId);
    const auto deviceEnd = id.rfind(u'\\');
    // For "A\B\C" the device key "A\B" goes if empty, and the enumerator "A" is tried only after
    // that succeeded.
    if (DeleteIfEmpty(enumKey.get(), id.substr(0, deviceEnd)))
      DeleteIfEmpty(enumKey.get(), id.substr(0, id.find(u'\\')));
  }
  // The node is marked absent whether or not its keys were found.
  const DWORD n = SetNodePresent(instanceId, false);
  if (e == ERROR_FILE_NOT_FOUND) return ERROR_NO_SUCH_DEVINST;
  if (e != ERROR_SUCCESS) return static_cast<DWORD>(e);
  return r != ERROR_SUCCESS ? r : n;
}

DWORD ListDevices(const GUID* classGuid, bool absentOnly, std::vector<DeviceRecord>* out) {
  out->clear();
  std::vector<TreeDevice> tree;
  const DWORD r = ReadTree(classGuid, u"", &tree);
  if (r != ERROR_SUCCESS) return r;
  const auto present = PresentNodes();
  UniqueKey enumKey;
  // If this open fails, the records are still listed, with empty descriptions.
  RegOpenKeyExW(HKEY_LOCAL_MACHINE, kEnumPath, 0, KEY_READ, enumKey.out());
  for (auto& d : tree) {
    // Present nodes are compared by folded id, so "disk" and "DISK" match.
    const bool isPresent = present.count(FoldUpper(d.instanceId)) != 0;
    if (absentOnly && isPresent) continue;
    DeviceRecord record{d.instanceId, d.classGuid, d.hasClass, u"", isPresent};
    UniqueKey key;
    if (enumKey.get() &&
        RegOpenKeyExW(enumKey.get(), d.instanceId.c_str(), 0, KEY_QUERY_VALUE, key.out()) == ERROR_SUCCESS)
      reg::ReadString(key.get(), u"DeviceDesc", &record.description);
    out->push_back(std::move(record));
  }
  return ERROR_SUCCESS;
}

DWORD SyncBlockDevices(SyncResult* result, std::string* why) {
  *result = SyncResult{};
  const std::string blockDir = SysfsRoot() + "/class/block";
  DIR* dir = ::opendir(blockDir.c_str());
  if (!dir) {
    *why = "cannot read " + blockDir;
    return ERROR_PATH_NOT_FOUND;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  ::closedir(dir);

  std::unordered_set<std::u16string> seen;  // folded ids of the block devices found
  DWORD failure = ERROR_SUCCESS;
  for (const auto& name : names) {
    // sysfs names are folded before becoming part of an id, and those that are not valid id parts
    // are skipped.
    const std::u16string part = FoldUpper(ToUtf16(name));
    if (!IsIdPart(part) || !HasMedium(blockDir + "/" + name)) continue;
    NewDevice entry{
        kBlockDevicePrefix + part, GUID_DEVCLASS_VOLUME, u"Block device " + ToUtf16(name), {GUID_DEVINTERFACE_VOLUME}};
    if (CheckInstanceId(entry.instanceId, nullptr) != ERROR_SUCCESS) continue;
    bool created = false;
    // Not mustBeNew: an existing block device is refreshed, and `created` decides whether it
    // counts as added.
    DWORD r = WriteDevice(entry, false, &created);
    if (r == ERROR_SUCCESS) r = SetNodePresent(entry.instanceId, true);
    if (r != ERROR_SUCCESS) {
      failure = r;
      *why = "cannot mirror " + name + ": " + DeviceErrorText(r);
      continue;
    }
    seen.insert(FoldUpper(entry.instanceId));
    ++result->present;
    if (created) ++result->added;
  }
  const std::u16string prefix = FoldUpper(kBlockDevicePrefix);
  // For example, a present node for a disk no longer in sysfs is not in `seen`, so it is marked
  // absent and counted as gone.
  for (const auto& node : PresentNodes()) {
    if (node.compare(0, prefix.size(), prefix) != 0 || seen.count(node) != 0) continue;
    if (SetNodePresent(node, false) == ERROR_SUCCESS) ++result->gone;
  }
  return failure;
}

DWORD BootDevices(SyncResult* result, std::string* why) {
  const DWORD r = ClearNodes();
  // When clearing fails, sysfs is not read and an empty result is returned.
  if (r != ERROR_SUCCESS) {
    *why = "cannot clear the device nodes: " + DeviceErrorText(r);
    *result = SyncResult{};
    return r;
  }
  return SyncBlockDevices(result, why);
}

std::string DeviceErrorText(DWORD code) {
  switch (code) {
    case ERROR_INVALID_DEVINST_NAME: return "The device instance name is invalid.";
    case ERROR_DEVINST_ALREADY_EXISTS: return "The device instance already exists.";
    case ERROR_INVALID_CLASS: return "The class is invalid.";
    case ERROR_NO_SUCH_DEVINST: return "The device instance does not exist.";
    case ERROR_INVALID_USER_BUFFER: return "The supplied user buffer is not valid for the requested operation.";
    case ERROR_INVALID_FLAGS: return "Invalid flags.";
    // Codes outside the device set get the general error text.
    default: return ErrorText(static_cast<LONG>(code));
  }
}

}  // namespace dev
