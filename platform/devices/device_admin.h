// Administering the device tree: what drivers and the hardware do on a real machine. Devices
// are added, their nodes come and go, they are removed; `plat dev` and the storage product's
// stand-in program act through these. Block devices of this machine are mirrored from sysfs.
//
// Results are error numbers (the setup errors of devices.h among them). Instance ids are
// checked as devices.h describes (ERROR_INVALID_DEVINST_NAME). Safe from any thread and any
// number of processes; each operation is a few registry calls, not one transaction.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/guid.h"
#include "platform/devices/devices.h"

namespace dev {

struct NewDevice {
  std::u16string instanceId;
  GUID classGuid = GUID_NULL;
  std::u16string description;    // DeviceDesc; at most kMaxDescription characters
  std::vector<GUID> interfaces;  // one interface of each class
};

inline constexpr std::size_t kMaxDescription = 1024;

// ERROR_SUCCESS, or ERROR_INVALID_DEVINST_NAME with the reason in *why (optional).
DWORD CheckInstanceId(std::u16string_view id, std::string* why);

// Adds a new device with its interfaces and makes its node present.
// ERROR_DEVINST_ALREADY_EXISTS when the instance key exists (nothing changes);
// ERROR_INVALID_CLASS for GUID_NULL as class; ERROR_INVALID_PARAMETER for an over-long
// description. On a failure halfway what was written is removed again.
DWORD AddDevice(const NewDevice& entry);

// The device's node enters or leaves the running system; its registry entries stay.
// ERROR_NO_SUCH_DEVINST when the device has no instance key.
DWORD SetDevicePresent(std::u16string_view instanceId, bool present);

// Removes the device: its interfaces of every class, its instance key (and the device and
// enumerator keys it leaves empty) and its node. ERROR_NO_SUCH_DEVINST when its instance key
// does not exist (its node and interfaces are removed all the same).
DWORD RemoveDevice(std::u16string_view instanceId);

struct DeviceRecord {
  std::u16string instanceId;
  GUID classGuid = GUID_NULL;
  bool hasClass = false;
  std::u16string description;
  bool present = false;
};

// The devices of a class (every device when `classGuid` is null), only those whose node is
// missing when `absentOnly`, in instance id order.
DWORD ListDevices(const GUID* classGuid, bool absentOnly, std::vector<DeviceRecord>* out);

// The enumerator and device part of mirrored block devices: "STORAGE\VOLUME\SDA1".
inline constexpr const char16_t* kBlockDevicePrefix = u"STORAGE\\VOLUME\\";

struct SyncResult {
  int present = 0;  // block devices found
  int added = 0;    // of them, new to the registry
  int gone = 0;     // mirrored devices whose node left
};

// Mirrors the block devices of this machine into the volume class: each block device with a
// medium (a non-zero size; a loop device without a backing file has none) is the device
// "STORAGE\VOLUME\<NAME>" (its kernel name in upper case) with a volume interface, present;
// every other mirrored device's node leaves, its registry entries staying as residual entries.
// Reads <sysfs>/class/block, where <sysfs> is $PLAT_SYSFS_ROOT (for tests) or /sys.
// ERROR_PATH_NOT_FOUND when that directory cannot be read (with *why).
DWORD SyncBlockDevices(SyncResult* result, std::string* why);

// The start of the system: no device node survives it; then the block devices are mirrored.
// Called by `plat boot`.
DWORD BootDevices(SyncResult* result, std::string* why);

// Device enumerators (devices.h): where they are registered, how long one may run and how
// much it may write.
inline constexpr const char16_t* kClassPath = u"SYSTEM\\CurrentControlSet\\Control\\Class";
inline constexpr const char16_t* kEnumeratorsKey = u"Enumerators";
inline constexpr int kEnumeratorWaitMilliseconds = 10000;
inline constexpr std::size_t kMaxEnumeratorOutput = 1 << 20;

// Registers (or registers anew) the enumerator `name` of a device class with its command
// line. ERROR_INVALID_CLASS for GUID_NULL; ERROR_INVALID_PARAMETER for an empty or over-long
// name, one with '\', or an empty command line; otherwise the registry's error.
DWORD RegisterEnumerator(const GUID& classGuid, std::u16string_view name, std::u16string_view commandLine);

// The bus drivers' part of the system's start, after BootDevices and before any service
// starts: runs every registered enumerator, one after another, each bounded as devices.h
// says, and makes present the node of every device of its class that it reports. An
// enumerator that fails is one line in *report (naming it and why) and stops nothing.
// Returns the number of enumerators that failed. Called by `plat boot`.
int RunDeviceEnumerators(std::vector<std::string>* report);

// ErrorText with the setup errors.
std::string DeviceErrorText(DWORD code);

}  // namespace dev
