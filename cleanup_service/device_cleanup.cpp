#include "cleanup_service/device_cleanup.h"

#include <unistd.h>

#include "platform/core/guid.h"

std::atomic<DWORD> invalidEntryCount{0};

namespace {

// The list of the product's class during its walk; its devices are the ones counted.
HDEVINFO countedList = nullptr;

const GUID* const kInterfaceClasses[] = {&GUID_DEVINTERFACE_PARTITION, &GUID_DEVINTERFACE_VOLUME,
                                         &GUID_DEVINTERFACE_STORAGEPORT};

const GUID& ProductDeviceClass() {
  static const GUID product = MakeGuid(TESK_DEVICE_CLASS_GUID);
  return product;
}

void RemoveInterfaces(const GUID& interfaceClass, LPCWSTR instanceId) {
  HDEVINFO interfaces = SetupDiGetClassDevsW(&interfaceClass, instanceId, nullptr, DIGCF_DEVICEINTERFACE);
  if (interfaces == INVALID_HANDLE_VALUE) return;
  SP_DEVICE_INTERFACE_DATA data = {};
  data.cbSize = sizeof data;
  for (DWORD i = 0; SetupDiEnumDeviceInterfaces(interfaces, nullptr, &interfaceClass, i, &data); ++i)
    SetupDiRemoveDeviceInterface(interfaces, &data);
  SetupDiDestroyDeviceInfoList(interfaces);
}

}  // namespace

bool RemoveDeviceEntry(HDEVINFO list, DWORD index) {
  SP_DEVINFO_DATA device = {};
  device.cbSize = sizeof device;
  if (!SetupDiEnumDeviceInfo(list, index, &device)) return false;
  WCHAR instanceId[MAX_DEVICE_ID_LEN] = {};
  // An id that cannot be read leaves an empty enumerator, which would widen the interface
  // lists to every device: such a device is left for a later pass.
  if (CM_Get_Device_IDW(device.DevInst, instanceId, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS || instanceId[0] == 0)
    return true;
  ULONG status = 0, problem = 0;
  const CONFIGRET cr = CM_Get_DevNode_Status(&status, &problem, device.DevInst, 0);
  if (cr != CR_NO_SUCH_DEVNODE && cr != CR_NO_SUCH_VALUE) return true;
  if (list == countedList) ++invalidEntryCount;
  for (const GUID* interfaceClass : kInterfaceClasses) RemoveInterfaces(*interfaceClass, instanceId);
  SetupDiCallClassInstaller(DIF_REMOVE, list, &device);
  return true;
}

DWORD RemoveInvalidDevices() {
  const GUID* const classes[] = {&ProductDeviceClass(), &GUID_DEVCLASS_VOLUME};
  for (const GUID* setupClass : classes) {
    HDEVINFO list = SetupDiGetClassDevsW(setupClass, nullptr, nullptr, 0);
    if (list == INVALID_HANDLE_VALUE) _exit(1);
    countedList = setupClass == classes[0] ? list : nullptr;
    for (DWORD index = 0; RemoveDeviceEntry(list, index); ++index) {}
    countedList = nullptr;
    SetupDiDestroyDeviceInfoList(list);
  }
  return 0;
}
