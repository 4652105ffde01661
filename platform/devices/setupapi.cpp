// The setup functions and the configuration manager over the device tree.
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/core/errors.h"
#include "platform/core/text.h"
#include "platform/devices/device_admin.h"
#include "platform/devices/device_tree.h"
#include "platform/devices/devices.h"

namespace {

// One device entry of a set; classKnown false means classGuid holds GUID_NULL only as a
// placeholder. SetupDiEnumDeviceInfo then reads the real class from the instance key the first
// time the entry is handed out, and caches it.
struct SetDevice {
  DEVINST devInst = 0;
  GUID classGuid = GUID_NULL;
  std::u16string instanceId;
  bool classKnown = true;  // false: read from the instance key when first asked for
};

// One interface entry. link is the name of its subkey under the interface class key, and
// SetupDiRemoveDeviceInterface deletes it by that name. flags is SPINT_ACTIVE when the owning
// device was present as the set was made, 0 when it was not, and SPINT_REMOVED once removed
// through this set.
struct SetInterface {
  GUID interfaceClass = GUID_NULL;
  std::size_t device = 0;  // index into the set's devices
  std::u16string link;
  DWORD flags = 0;
};

// A device information set: a snapshot taken when it was made. Entries are never taken out,
// so indices stay valid while a caller removes what it walks.
class DeviceInfoSet : public HandleObject {
 public:
  // Read in place by index: an entry's position, plus one, is what the SP_ data structures carry
  // in Reserved.
  std::vector<SetDevice> devices;
  std::vector<SetInterface> interfaces;
};

// Sets the last error and returns the failure value, so each entry point can fail in one
// statement.
HDEVINFO Fail(DWORD error) {
  SetLastError(error);
  return INVALID_HANDLE_VALUE;
}

BOOL FailBool(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Callers treat an empty result as a handle that is not a device information set and answer
// ERROR_INVALID_HANDLE.
std::shared_ptr<DeviceInfoSet> SetOf(HDEVINFO set) { return LookupHandleAs<DeviceInfoSet>(set); }

// The index of a device's entry in the set, from the data SetupDiEnumDeviceInfo filled in.
bool DeviceIndex(const DeviceInfoSet& set, const SP_DEVINFO_DATA* data, std::size_t* index) {
  // Reserved holds the index plus one, as SetupDiEnumDeviceInfo wrote it, so 0 marks data that was
  // never filled in; entry 0 is Reserved 1.
  if (data == nullptr || data->cbSize != sizeof(SP_DEVINFO_DATA)) return false;
  if (data->Reserved == 0 || data->Reserved > set.devices.size()) return false;
  // The DevInst must match too, so data filled in from another set, whose Reserved happens to fall
  // in range, is refused.
  if (set.devices[data->Reserved - 1].devInst != data->DevInst) return false;
  *index = data->Reserved - 1;
  return true;
}

// The interface class key path: kDeviceClassesPath, a backslash, then the class GUID as text; each
// interface is a subkey below it.
std::u16string InterfaceClassPath(const GUID& interfaceClass) {
  return std::u16string(dev::kDeviceClassesPath) + u"\\" + GuidToString(interfaceClass);
}

// The setup class of a device, read from its instance key.
GUID DeviceClassOf(std::u16string_view instanceId) {
  // Either the key failing to open or ClassGUID failing to read returns GUID_NULL rather than an
  // error; the caller reports that as the class.
  UniqueKey key;
  const std::u16string path = std::u16string(dev::kEnumPath) + u"\\" + std::u16string(instanceId);
  GUID cls = GUID_NULL;
  std::u16string text;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, key.out()) == ERROR_SUCCESS &&
      reg::ReadString(key.get(), u"ClassGUID", &text) == ERROR_SUCCESS)
    GuidFromString(text, &cls);
  return cls;
}

// A device of an interface set. Such a set is mostly made to remove interfaces; the device's
// class is read only if someone asks for the device.
std::size_t AppendDevice(DeviceInfoSet& set, const std::u16string& instanceId) {
  // classKnown false defers the registry read of the class until SetupDiEnumDeviceInfo asks for
  // this device.
  set.devices.push_back(SetDevice{dev::DevInstFor(instanceId), GUID_NULL, instanceId, false});
  return set.devices.size() - 1;
}

// The same, once per device of a set of many.
std::size_t AddDevice(DeviceInfoSet& set, std::unordered_map<std::u16string, std::size_t>& byId,
                      const std::u16string& instanceId) {
  // IDs are keyed upper-folded, so "USB\VID_1" and "usb\vid_1" share one entry. The entry keeps
  // the spelling seen first.
  std::u16string folded = FoldUpper(instanceId);
  auto it = byId.find(folded);
  if (it != byId.end()) return it->second;
  const std::size_t index = AppendDevice(set, instanceId);
  byId.emplace(std::move(folded), index);
  return index;
}

// The interface of class `interfaceClass` of one device: its key is named after the device, so
// it is opened directly.
LSTATUS InterfacesOfDevice(DeviceInfoSet& set, const GUID& interfaceClass, const std::u16string& instanceId,
                           bool presentOnly) {
  // Presence is checked first, so with presentOnly a device that is not present yields an empty
  // set without touching the interface key.
  const bool present = dev::NodePresent(instanceId);
  if (presentOnly && !present) return ERROR_SUCCESS;
  const std::u16string link = dev::SymbolicLink(instanceId, interfaceClass);
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
  const LSTATUS r = RegQueryKeyValueW(HKEY_LOCAL_MACHINE, (InterfaceClassPath(interfaceClass) + u"\\" + link).c_str(),
                                      u"DeviceInstance", &type, &data);
  // A missing key or value is not an error: the set simply has no interface.
  if (r == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;  // no such interface, or not of a device
  if (r != ERROR_SUCCESS) return r;
  std::u16string owner;
  // The interface counts only if its DeviceInstance, compared ignoring case, names this same
  // device. Otherwise the set stays empty and the call still succeeds.
  if (!dev::StringFromData(type, data, &owner) || !EqualNoCase(owner, instanceId)) return ERROR_SUCCESS;
  // The device is appended only after the match, so a set of this kind holds at most one device
  // and one interface.
  const std::size_t device = AppendDevice(set, instanceId);  // the set's only device
  set.interfaces.push_back(SetInterface{interfaceClass, device, link, present ? SPINT_ACTIVE : 0});
  return ERROR_SUCCESS;
}

// Every interface of a class, with the devices they belong to.
LSTATUS InterfacesOfClass(DeviceInfoSet& set, const GUID& interfaceClass, bool presentOnly) {
  // A class with no key has no interfaces yet: an empty set, ERROR_SUCCESS.
  UniqueKey classKey;
  LSTATUS r =
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, InterfaceClassPath(interfaceClass).c_str(), 0, KEY_READ, classKey.out());
  if (r == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (r != ERROR_SUCCESS) return r;
  // Presence is read once for the whole walk, then looked up per interface by upper-folded
  // instance ID.
  const auto present = dev::PresentNodes();
  std::unordered_map<std::u16string, std::size_t> byId;
  // Subkeys are enumerated by growing index until ERROR_NO_MORE_ITEMS. Any other enumeration error
  // ends the call with that error, and the caller then drops the partly filled set.
  for (DWORD i = 0;; ++i) {
    WCHAR name[kMaxKeyNameLength + 1];
    // On success RegEnumKeyExW leaves cch at the name's length without its terminator, which is
    // how the link is cut from name below.
    DWORD cch = kMaxKeyNameLength + 1;
    r = RegEnumKeyExW(classKey.get(), i, name, &cch, nullptr, nullptr, nullptr, nullptr);
    if (r == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (r != ERROR_SUCCESS) return r;
    UniqueKey key;
    std::u16string owner;
    // Subkeys that cannot be opened, have no DeviceInstance string, or name an invalid instance ID
    // are skipped rather than failing the whole set.
    if (RegOpenKeyExW(classKey.get(), name, 0, KEY_QUERY_VALUE, key.out()) != ERROR_SUCCESS ||
        reg::ReadString(key.get(), u"DeviceInstance", &owner) != ERROR_SUCCESS ||
        dev::CheckInstanceId(owner, nullptr) != ERROR_SUCCESS)
      continue;
    const bool isPresent = present.count(FoldUpper(owner)) != 0;
    if (presentOnly && !isPresent) continue;
    // Several interfaces of one device share a single device entry through byId.
    const std::size_t device = AddDevice(set, byId, owner);
    set.interfaces.push_back(
        SetInterface{interfaceClass, device, std::u16string(name, cch), isPresent ? SPINT_ACTIVE : 0});
  }
}

}  // namespace

// flags outside kKnown are refused before anything is read. With DIGCF_DEVICEINTERFACE, classGuid
// is an interface class and a non-empty enumerator must be a full instance ID naming the only
// device to look at. Otherwise classGuid is a setup class, or ignored under DIGCF_ALLCLASSES, and
// the enumerator is only a part of an ID that limits the tree walk.
HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, LPCWSTR enumerator, HWND, DWORD flags) {
  constexpr DWORD kKnown = DIGCF_DEFAULT | DIGCF_PRESENT | DIGCF_ALLCLASSES | DIGCF_PROFILE | DIGCF_DEVICEINTERFACE;
  if (flags & ~kKnown) return Fail(ERROR_INVALID_FLAGS);
  const std::u16string_view limit = WideView(enumerator);
  const bool presentOnly = (flags & DIGCF_PRESENT) != 0;
  auto set = std::make_shared<DeviceInfoSet>();
  LSTATUS r;
  if (flags & DIGCF_DEVICEINTERFACE) {
    if (classGuid == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (!limit.empty()) {
      if (dev::CheckInstanceId(limit, nullptr) != ERROR_SUCCESS) return Fail(ERROR_INVALID_DEVINST_NAME);
      r = InterfacesOfDevice(*set, *classGuid, std::u16string(limit), presentOnly);
    } else {
      r = InterfacesOfClass(*set, *classGuid, presentOnly);
    }
  } else {
    const bool allClasses = (flags & DIGCF_ALLCLASSES) != 0;
    if (classGuid == nullptr && !allClasses) return Fail(ERROR_INVALID_PARAMETER);
    if (!limit.empty() && !dev::IsIdPart(limit)) return Fail(ERROR_INVALID_PARAMETER);
    std::vector<dev::TreeDevice> tree;
    // Under DIGCF_ALLCLASSES a null class is passed so ReadTree does not filter by class, even
    // when classGuid was given.
    r = dev::ReadTree(allClasses ? nullptr : classGuid, limit, &tree);
    if (r == ERROR_SUCCESS) {
      std::unordered_set<std::u16string> present;
      // The presence set is built only when DIGCF_PRESENT asks for it; otherwise it stays empty
      // and unused.
      if (presentOnly) present = dev::PresentNodes();
      set->devices.reserve(tree.size());
      for (auto& d : tree) {
        if (presentOnly && present.count(FoldUpper(d.instanceId)) == 0) continue;
        // The tree already gives each device's class, so these entries are marked known and are
        // never read again from the registry.
        set->devices.push_back(SetDevice{dev::DevInstFor(d.instanceId), d.classGuid, std::move(d.instanceId), true});
      }
    }
  }
  // Any failure while building discards the set: no handle is made and the error becomes the last
  // error.
  if (r != ERROR_SUCCESS) return Fail(static_cast<DWORD>(r));
  return InsertHandle(std::move(set));
}

// Callers walk index 0, 1, 2… until ERROR_NO_MORE_ITEMS; for example, a set of two devices answers
// that at index 2.
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* device) {
  auto s = SetOf(set);
  if (!s) return FailBool(ERROR_INVALID_HANDLE);
  if (device == nullptr) return FailBool(ERROR_INVALID_PARAMETER);
  if (device->cbSize != sizeof(SP_DEVINFO_DATA)) return FailBool(ERROR_INVALID_USER_BUFFER);
  if (index >= s->devices.size()) return FailBool(ERROR_NO_MORE_ITEMS);
  SetDevice& d = s->devices[index];
  // Deferred class of an interface set's device, read here once and cached for later calls.
  if (!d.classKnown) {
    d.classGuid = DeviceClassOf(d.instanceId);
    d.classKnown = true;
  }
  device->ClassGuid = d.classGuid;
  device->DevInst = d.devInst;
  // Stored as index plus one so that 0 never names an entry; DeviceIndex undoes this.
  device->Reserved = index + 1;
  return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) {
  // The kind is checked first, so a handle of another kind is refused here rather than closed.
  if (!SetOf(set)) return FailBool(ERROR_INVALID_HANDLE);
  return CloseHandle(set);
}

// bufferLen counts characters including the terminator. A 10-character ID needs bufferLen 11, and
// bufferLen 10 gives CR_BUFFER_SMALL.
CONFIGRET CM_Get_Device_IDW(DEVINST device, LPWSTR buffer, ULONG bufferLen, ULONG flags) {
  if (buffer == nullptr) return CR_INVALID_POINTER;
  if (flags != 0) return CR_INVALID_FLAG;
  std::u16string id;
  if (!dev::InstanceIdOf(device, &id)) return CR_INVALID_DEVNODE;
  if (bufferLen <= id.size()) return CR_BUFFER_SMALL;
  CopyWide(id, buffer, bufferLen);
  return CR_SUCCESS;
}

// A device whose node is present is always reported as DN_STARTED with problem 0. A DEVINST that
// maps to an ID whose node is absent gives CR_NO_SUCH_DEVNODE.
CONFIGRET CM_Get_DevNode_Status(ULONG* status, ULONG* problemNumber, DEVINST device, ULONG flags) {
  if (status == nullptr || problemNumber == nullptr) return CR_INVALID_POINTER;
  if (flags != 0) return CR_INVALID_FLAG;
  std::u16string id;
  if (!dev::InstanceIdOf(device, &id)) return CR_INVALID_DEVNODE;
  if (!dev::NodePresent(id)) return CR_NO_SUCH_DEVNODE;
  *status = DN_STARTED;
  *problemNumber = 0;
  return CR_SUCCESS;
}

// index counts only interfaces of the asked class, and of the given device if any, not positions
// in the list. With [A of X, B of Y, C of X], index 1 for X yields C with Reserved 3. Removed
// entries stay and are still counted.
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, SP_DEVINFO_DATA* device, const GUID* interfaceClass, DWORD index,
                                 SP_DEVICE_INTERFACE_DATA* deviceInterface) {
  auto s = SetOf(set);
  if (!s) return FailBool(ERROR_INVALID_HANDLE);
  if (interfaceClass == nullptr || deviceInterface == nullptr) return FailBool(ERROR_INVALID_PARAMETER);
  if (deviceInterface->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return FailBool(ERROR_INVALID_USER_BUFFER);
  std::size_t only = 0;
  // A device, when given, must be valid for this set; otherwise ERROR_INVALID_PARAMETER, not an
  // empty walk.
  if (device != nullptr && !DeviceIndex(*s, device, &only)) return FailBool(ERROR_INVALID_PARAMETER);
  DWORD seen = 0;
  for (std::size_t i = 0; i < s->interfaces.size(); ++i) {
    const SetInterface& f = s->interfaces[i];
    if (!(f.interfaceClass == *interfaceClass) || (device != nullptr && f.device != only)) continue;
    if (seen++ != index) continue;
    deviceInterface->InterfaceClassGuid = f.interfaceClass;
    deviceInterface->Flags = f.flags;
    deviceInterface->Reserved = i + 1;
    return TRUE;
  }
  return FailBool(ERROR_NO_MORE_ITEMS);
}

BOOL SetupDiRemoveDeviceInterface(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* deviceInterface) {
  auto s = SetOf(set);
  if (!s) return FailBool(ERROR_INVALID_HANDLE);
  // Reserved is the entry's index plus one, as SetupDiEnumDeviceInterfaces wrote it.
  if (deviceInterface == nullptr || deviceInterface->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) ||
      deviceInterface->Reserved == 0 || deviceInterface->Reserved > s->interfaces.size())
    return FailBool(ERROR_INVALID_PARAMETER);
  SetInterface& f = s->interfaces[deviceInterface->Reserved - 1];
  // The class in the caller's data must still match the entry, so data from another set that lands
  // on a different interface is refused.
  if (!(f.interfaceClass == deviceInterface->InterfaceClassGuid)) return FailBool(ERROR_INVALID_PARAMETER);
  // By its whole path, in the one transaction of the deletion: no handle to the class key.
  const LSTATUS r = RegDeleteTreeW(HKEY_LOCAL_MACHINE, (InterfaceClassPath(f.interfaceClass) + u"\\" + f.link).c_str());
  // A subkey already gone counts as removed, so removing the same interface twice succeeds both
  // times.
  if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND) return FailBool(static_cast<DWORD>(r));
  // The entry is kept and only marked, so the indices of later interfaces stay valid while the
  // caller goes on walking.
  f.flags = SPINT_REMOVED;
  deviceInterface->Flags = f.flags;
  return TRUE;
}

// Only DIF_REMOVE is carried out; every other install function is refused with
// ERROR_NOT_SUPPORTED.
BOOL SetupDiCallClassInstaller(DWORD installFunction, HDEVINFO set, SP_DEVINFO_DATA* device) {
  auto s = SetOf(set);
  if (!s) return FailBool(ERROR_INVALID_HANDLE);
  if (installFunction != DIF_REMOVE) return FailBool(ERROR_NOT_SUPPORTED);
  std::size_t index = 0;
  if (!DeviceIndex(*s, device, &index)) return FailBool(ERROR_INVALID_PARAMETER);
  const DWORD r = dev::RemoveDevice(s->devices[index].instanceId);
  if (r != ERROR_SUCCESS) return FailBool(r);
  // After the device is removed, each interface entry of that device is marked removed too. The
  // device entry itself stays in the set.
  for (auto& f : s->interfaces)
    if (f.device == index) f.flags = SPINT_REMOVED;
  return TRUE;
}
