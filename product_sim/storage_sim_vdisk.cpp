// storage-sim vdisk: the product's virtual disks and snapshots as devices of its setup class,
// each with a partition, a volume and a storage-port interface. The product records the ones
// it has in its state, and its bus driver's part, `vdisk enumerate`, registered under its
// device class, reports them at every system start, so that they come back present.
//   vdisk add NAME [--snapshot]   a new device, present (ROOT\TESKVDISK\NAME or ROOT\TESKSNAP\NAME),
//                                 recorded; registers the enumerator
//   vdisk drop NAME               its node vanishes and the product forgets it; its registry
//                                 entries stay behind, the residue a deleted virtual disk leaves
//   vdisk list                    the product's devices with their state
//   vdisk enumerate               the instance ids of the devices the product has, one a line
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/errors.h"
#include "platform/core/guid.h"
#include "platform/core/module.h"
#include "platform/core/text.h"
#include "platform/devices/device_admin.h"
#include "product_sim/storage_sim_commands.h"
#include "product_sim/storage_store.h"

namespace {

constexpr const char16_t* kVirtualDiskPrefix = u"ROOT\\TESKVDISK\\";
constexpr const char16_t* kSnapshotPrefix = u"ROOT\\TESKSNAP\\";

int Usage() {
  std::fprintf(stderr,
               "usage: storage-sim vdisk add NAME [--snapshot]\n"
               "       storage-sim vdisk drop NAME\n"
               "       storage-sim vdisk list\n"
               "       storage-sim vdisk enumerate\n"
               "NAME: letters, digits, '-', '_' or '.' (as in an instance id), at most 64.\n");
  return 2;
}

int Fail(DWORD code, const std::string& what) {
  std::fprintf(stderr, "storage-sim vdisk: %s: %s\n", what.c_str(), dev::DeviceErrorText(code).c_str());
  return 1;
}

const GUID& ProductClass() {
  static const GUID product = MakeGuid(TESK_DEVICE_CLASS_GUID);
  return product;
}

// A name becomes the last part of an instance id: checked here so that no id of another
// shape can be formed from it.
bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
  for (const char c : name) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

int FailStore(const storage::Result& r, const std::string& what) {
  std::fprintf(stderr, "storage-sim vdisk: %s: %s\n", what.c_str(), r.description.c_str());
  return 1;
}

// The bus driver's part: this program, run as `vdisk enumerate` at every system start.
DWORD RegisterEnumerator() {
  return dev::RegisterEnumerator(ProductClass(), u"TeskVdisk",
                                 u"\"" + ToUtf16(ModulePath(nullptr)) + u"\" vdisk enumerate");
}

int Add(const std::string& name, bool snapshot) {
  dev::NewDevice entry;
  entry.instanceId = (snapshot ? kSnapshotPrefix : kVirtualDiskPrefix) + ToUtf16(name);
  entry.classGuid = ProductClass();
  entry.description = ToUtf16((snapshot ? "Tesk Snapshot " : "Tesk Virtual Disk ") + name);
  entry.interfaces = {GUID_DEVINTERFACE_PARTITION, GUID_DEVINTERFACE_VOLUME, GUID_DEVINTERFACE_STORAGEPORT};
  if (const DWORD r = RegisterEnumerator(); r != ERROR_SUCCESS) return Fail(r, "its device enumerator");
  const DWORD r = dev::AddDevice(entry);
  if (r != ERROR_SUCCESS) return Fail(r, name);
  // A device the product does not record would not come back after a start: none is left.
  if (const storage::Result recorded = storage::RecordVirtualDevice(entry.instanceId); !recorded.ok()) {
    dev::RemoveDevice(entry.instanceId);
    return FailStore(recorded, name);
  }
  std::printf("%s\tadded\n", ToUtf8(entry.instanceId).c_str());
  return 0;
}

int Drop(const std::string& name) {
  for (const char16_t* prefix : {kVirtualDiskPrefix, kSnapshotPrefix}) {
    const std::u16string id = prefix + ToUtf16(name);
    const DWORD r = dev::SetDevicePresent(id, false);
    if (r == ERROR_NO_SUCH_DEVINST) continue;
    if (r != ERROR_SUCCESS) return Fail(r, name);
    // Still recorded, it would come back present at the next start: then it is not dropped.
    if (const storage::Result forgotten = storage::ForgetVirtualDevice(id); !forgotten.ok()) {
      dev::SetDevicePresent(id, true);
      return FailStore(forgotten, name);
    }
    std::printf("%s\tdropped (its registry entries stay)\n", ToUtf8(id).c_str());
    return 0;
  }
  return Fail(ERROR_NO_SUCH_DEVINST, name);
}

int Enumerate() {
  std::vector<std::u16string> ids;
  if (const storage::Result r = storage::VirtualDevices(&ids); !r.ok()) return FailStore(r, "enumerate");
  for (const std::u16string& id : ids) std::printf("%s\n", ToUtf8(id).c_str());
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int List() {
  std::vector<dev::DeviceRecord> devices;
  const DWORD r = dev::ListDevices(&ProductClass(), false, &devices);
  if (r != ERROR_SUCCESS) return Fail(r, "list");
  for (const dev::DeviceRecord& d : devices) {
    const std::string id = ToUtf8(d.instanceId);
    const bool snapshot = d.instanceId.rfind(kSnapshotPrefix, 0) == 0;
    std::printf("%s\t%s\t%s\n", id.substr(id.find_last_of('\\') + 1).c_str(), snapshot ? "snapshot" : "virtual disk",
                d.present ? "present" : "absent (residual entries)");
  }
  return 0;
}

}  // namespace

int StorageSimVdiskMain(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  if (command == "list" && argc == 2) return List();
  if (command == "enumerate" && argc == 2) return Enumerate();
  if ((command == "add" && (argc == 3 || argc == 4)) || (command == "drop" && argc == 3)) {
    const std::string name = argv[2];
    if (!ValidName(name)) return Usage();
    if (command == "drop") return Drop(name);
    if (argc == 4 && std::string_view(argv[3]) != "--snapshot") return Usage();
    return Add(name, argc == 4);
  }
  return Usage();
}
