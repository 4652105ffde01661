// SetupAPI and the configuration manager over the device tree in the registry.
//
//   SYSTEM\CurrentControlSet\Enum\<enumerator>\<device>\<instance>    a device instance, with
//       ClassGUID (REG_SZ, registry form) and DeviceDesc
//   SYSTEM\CurrentControlSet\Control\DeviceClasses\{interface class}\<symbolic link>
//       a device interface, with DeviceInstance (REG_SZ, the instance id)
//
// An instance id is ENUMERATOR\DEVICE\INSTANCE ("ROOT\TESKVDISK\0001"): three non-empty parts of
// printable ASCII without blanks or any of / , # * ? " < > |, none of them "." or "..", at most
// MAX_DEVICE_ID_LEN - 1 characters in all. Keys under Enum that do not form such an id are not
// devices and never appear in a set. An interface's key name, its symbolic link, is
// "##?#" + the instance id with '#' for '\' + "#" + the interface class in registry form
// ("##?#ROOT#TESKVDISK#0001#{53F5630D-B6BF-11D0-94F2-00A0C91EFB8B}"), so a device's interfaces
// are found without reading the others.
//
// Which device nodes exist in the running system is runtime state kept below $PLAT_ROOT/run:
// it survives restarts of programs, not a `plat boot`. A device whose node is missing is a
// residual entry: its registry entries stay until removed. DEVINST numbers belong to the
// process: one number per instance id for the life of the process, never 0.
//
// At `plat boot` the nodes of the last run are forgotten, the machine's block devices are
// mirrored into the volume class, and then the bus drivers announce the devices they still
// have: every device enumerator registered under a device class
//   SYSTEM\CurrentControlSet\Control\Class\{device class}\Enumerators\<name>
//       ImagePath (REG_SZ or REG_EXPAND_SZ): a command line, as a service's; a relative program
//       lies in the system directory
// runs, one after another and before any service starts. An enumerator runs in a session of its
// own with standard input from /dev/null, the standard error of `plat boot` and only PLAT_ROOT
// and PATH in its environment. It writes the instance id of each device of its class that it
// still has, one a line, to standard output and exits with 0. The node of every reported
// device is made present; a line that names no device of the enumerator's class (no instance
// key, another class, not an instance id) makes nothing present. An enumerator fails when it
// exits otherwise, reports such a line, writes more than 1 MiB, or has not finished (exited
// and closed its output) within 10 s; then its whole session is killed. The devices on the
// complete lines a failed enumerator wrote are present all the same; its failure is printed by
// `plat boot`, which then goes on with the next enumerator and the services. A device that no
// enumerator reports stays a residual entry, which the cleanup service removes.
// All functions are safe from any thread; one device information set is used by one thread
// at a time.
#pragma once

#include "platform/core/guid.h"
#include "platform/core/handles.h"
#include "platform/core/types.h"

using HDEVINFO = void*;  // INVALID_HANDLE_VALUE on failure
using DEVINST = DWORD;
using CONFIGRET = DWORD;

inline constexpr DWORD DIGCF_DEFAULT = 0x01;
inline constexpr DWORD DIGCF_PRESENT = 0x02;
inline constexpr DWORD DIGCF_ALLCLASSES = 0x04;
inline constexpr DWORD DIGCF_PROFILE = 0x08;
inline constexpr DWORD DIGCF_DEVICEINTERFACE = 0x10;

inline constexpr DWORD DIF_REMOVE = 0x05;

inline constexpr ULONG MAX_DEVICE_ID_LEN = 200;

inline constexpr CONFIGRET CR_SUCCESS = 0x00;
inline constexpr CONFIGRET CR_INVALID_POINTER = 0x03;
inline constexpr CONFIGRET CR_INVALID_FLAG = 0x04;
inline constexpr CONFIGRET CR_INVALID_DEVNODE = 0x05;
inline constexpr CONFIGRET CR_NO_SUCH_DEVNODE = 0x0D;
inline constexpr CONFIGRET CR_BUFFER_SMALL = 0x1A;
inline constexpr CONFIGRET CR_NO_SUCH_VALUE = 0x25;

// Errors of the setup functions (last error).
inline constexpr DWORD ERROR_INVALID_DEVINST_NAME = 0xE0000205;
inline constexpr DWORD ERROR_DEVINST_ALREADY_EXISTS = 0xE0000207;
inline constexpr DWORD ERROR_INVALID_CLASS = 0xE0000209;
inline constexpr DWORD ERROR_NO_SUCH_DEVINST = 0xE000020B;
inline constexpr DWORD ERROR_DI_DO_DEFAULT = 0xE000020E;

// Status bits of a present device node.
inline constexpr ULONG DN_STARTED = 0x00000008;
inline constexpr ULONG DN_HAS_PROBLEM = 0x00000400;

struct SP_DEVINFO_DATA {
  DWORD cbSize;  // sizeof(SP_DEVINFO_DATA), set by the caller
  GUID ClassGuid;
  DEVINST DevInst;
  ULONG_PTR Reserved;
};

struct SP_DEVICE_INTERFACE_DATA {
  DWORD cbSize;  // sizeof(SP_DEVICE_INTERFACE_DATA), set by the caller
  GUID InterfaceClassGuid;
  DWORD Flags;
  ULONG_PTR Reserved;
};

inline constexpr DWORD SPINT_ACTIVE = 0x1;
inline constexpr DWORD SPINT_REMOVED = 0x4;

// Volumes.
inline constexpr GUID GUID_DEVCLASS_VOLUME = {
    0x71A27CDD, 0x812A, 0x11D0, {0xBE, 0xC7, 0x08, 0x00, 0x2B, 0xE2, 0x09, 0x2F}};
inline constexpr GUID GUID_DEVINTERFACE_PARTITION = {
    0x53F5630A, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
inline constexpr GUID GUID_DEVINTERFACE_VOLUME = {
    0x53F5630D, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
inline constexpr GUID GUID_DEVINTERFACE_STORAGEPORT = {
    0x2ACCFE60, 0xC130, 0x11D2, {0xB0, 0x82, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

// A device information set. Without DIGCF_DEVICEINTERFACE: the devices of setup class
// `classGuid` (every class with DIGCF_ALLCLASSES), present or not; with DIGCF_PRESENT only those
// whose node exists; `enumerator` (null for all) limits them to one enumerator ("ROOT") or, in
// interface mode, to one device instance id. With DIGCF_DEVICEINTERFACE: the devices that
// expose interfaces of class `classGuid` (required), with those interfaces. Devices come in
// the order of their instance ids (case-insensitive). DIGCF_DEFAULT and DIGCF_PROFILE are
// accepted and ignored. INVALID_HANDLE_VALUE on failure, last error: ERROR_INVALID_FLAGS
// (unknown flag bits), ERROR_INVALID_PARAMETER (no class where one is needed, a malformed
// enumerator), ERROR_INVALID_DEVINST_NAME (a malformed instance id as enumerator), or the
// registry's error. A missing enumerator or device gives an empty set. Released with
// SetupDiDestroyDeviceInfoList; usable from any thread, by one at a time.
HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, LPCWSTR enumerator, HWND parent, DWORD flags);

// The device at `index` (0, 1, ...); FALSE with ERROR_NO_MORE_ITEMS past the end,
// ERROR_INVALID_HANDLE for anything but a set, ERROR_INVALID_USER_BUFFER for a wrong cbSize.
// The set's membership is fixed when it is made: removing a device does not shift the indices.
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* device);

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);

// The instance id of a device ("ROOT\TESKVDISK\0001"), terminated, into `buffer` of
// `bufferLen` characters; CR_BUFFER_SMALL when it does not fit, CR_INVALID_DEVNODE for an
// unknown DEVINST.
CONFIGRET CM_Get_Device_IDW(DEVINST device, LPWSTR buffer, ULONG bufferLen, ULONG flags);

// The node's status and problem number; CR_NO_SUCH_DEVNODE when the node is not in the running
// system (a residual entry), CR_INVALID_DEVNODE for an unknown DEVINST.
CONFIGRET CM_Get_DevNode_Status(ULONG* status, ULONG* problemNumber, DEVINST device, ULONG flags);

// The interface at `index` of class `interfaceClass` in the set (of `device` only, when it is
// not null); FALSE with ERROR_NO_MORE_ITEMS past the end.
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, SP_DEVINFO_DATA* device, const GUID* interfaceClass, DWORD index,
                                 SP_DEVICE_INTERFACE_DATA* deviceInterface);

// Removes the interface's registry entry; it stays in the set, marked SPINT_REMOVED, so the
// indices of the others do not shift. An entry already gone counts as removed.
// ERROR_INVALID_PARAMETER for interface data that is not of this set.
BOOL SetupDiRemoveDeviceInterface(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* deviceInterface);

// DIF_REMOVE removes the device: its interfaces, its instance key under Enum (and the device
// and enumerator keys it leaves empty) and its node. It stays in the set at its index.
// FALSE with ERROR_INVALID_PARAMETER without a device of this set, ERROR_NO_SUCH_DEVINST when
// its instance key is already gone, or the registry's error. Other functions: ERROR_DI_DO_DEFAULT
// (0xE000020E) is not returned; they fail with ERROR_NOT_SUPPORTED.
BOOL SetupDiCallClassInstaller(DWORD installFunction, HDEVINFO set, SP_DEVINFO_DATA* device);
