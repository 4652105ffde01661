// Inside the devices room: the device tree's registry layout, instance ids, the node state of
// the running system and the process's DEVINST numbers. Shared by the setup functions and the
// administration operations; not for other rooms.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/core/guid.h"
#include "platform/core/types.h"
#include "platform/devices/device_admin.h"
#include "platform/devices/devices.h"
#include "platform/registry/key.h"
#include "platform/registry/registry.h"

namespace dev {

inline constexpr const char16_t* kEnumPath = u"SYSTEM\\CurrentControlSet\\Enum";
inline constexpr const char16_t* kDeviceClassesPath = u"SYSTEM\\CurrentControlSet\\Control\\DeviceClasses";

// One part of an instance id (an enumerator, for instance): same characters, not "." or "..".
bool IsIdPart(std::u16string_view part);

// "##?#ROOT#TESKVDISK#0001#{interface class}".
std::u16string SymbolicLink(std::u16string_view instanceId, const GUID& interfaceClass);

// A REG_SZ or REG_EXPAND_SZ value's type and data as read, as text without its terminator; false
// when not a string.
bool StringFromData(DWORD type, const std::vector<BYTE>& data, std::u16string* out);

// The node state of the running system: one file per present node below $PLAT_ROOT/run/devices.
bool NodePresent(std::u16string_view instanceId);
DWORD SetNodePresent(std::u16string_view instanceId, bool present);
// The instance ids (folded to upper case) of every present node, read at once.
std::unordered_set<std::u16string> PresentNodes();
// Forgets every node (the start of the system).
DWORD ClearNodes();

// The process's DEVINST for an instance id (one number per id, case-insensitive), and back.
DEVINST DevInstFor(std::u16string_view instanceId);
bool InstanceIdOf(DEVINST devInst, std::u16string* instanceId);

// A device instance under Enum as a walk finds it.
struct TreeDevice {
  std::u16string instanceId;
  GUID classGuid = GUID_NULL;
  bool hasClass = false;  // ClassGUID present and well formed
};

// Every device under Enum (under Enum\<enumerator> when it is not empty), in instance id order,
// each read once, the whole tree in one read of the registry. Devices of other classes are left
// out unless `classGuid` is null.
DWORD ReadTree(const GUID* classGuid, std::u16string_view enumerator, std::vector<TreeDevice>* out);

}  // namespace dev
