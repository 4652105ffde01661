// The device tree: the setup functions as the cleanup service walks them, the administration
// operations and `plat dev`, on real hives in a temporary root.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/core/errors.h"
#include "platform/core/text.h"
#include "platform/devices/device_admin.h"
#include "platform/devices/device_tree.h"
#include "platform/devices/devices.h"
#include "platform/registry/registry.h"

namespace {

namespace fs = std::filesystem;

// Setup class under which most test devices are added and which RemoveInvalid walks; devices added
// under kOtherClass are therefore outside that walk even when absent.
const GUID kProductClass = MakeGuid(u"{EF99CA73-F92C-47C6-9062-D4BF268C7DB1}");
const GUID kOtherClass = MakeGuid(u"{4D36E968-E325-11CE-BFC1-08002BE10318}");
const GUID kDiskInterface = MakeGuid(u"{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}");
// The three interface classes RemoveInvalid deletes itself from each device it removes; interfaces
// of any other class, such as kDiskInterface, go only with the DIF_REMOVE call, as the first test
// shows.
const GUID kRemovedInterfaces[] = {GUID_DEVINTERFACE_PARTITION, GUID_DEVINTERFACE_VOLUME,
                                   GUID_DEVINTERFACE_STORAGEPORT};

// Returns an SP_DEVINFO_DATA with only cbSize filled in. SetupDiEnumDeviceInfo refuses a record
// whose cbSize is not the struct size, failing with ERROR_INVALID_USER_BUFFER, as
// BadCallsAreRefused checks by passing one byte less.
SP_DEVINFO_DATA DevInfo() {
  SP_DEVINFO_DATA d{};
  d.cbSize = sizeof d;
  return d;
}

// The interface counterpart of DevInfo: cbSize is set and everything else is zero until
// SetupDiEnumDeviceInterfaces fills the record in.
SP_DEVICE_INTERFACE_DATA InterfaceData() {
  SP_DEVICE_INTERFACE_DATA f{};
  f.cbSize = sizeof f;
  return f;
}

// Each test starts from an empty directory named in PLAT_ROOT, which TearDown deletes together
// with everything written under it, so no registry state carries from one test to the next.
class Devices : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the template must be a writable array,
    // not a string literal.
    char tmpl[] = "/tmp/devices-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Set before any test body runs, so it is also inherited by every plat process that Plat
    // starts through popen.
    setenv("PLAT_ROOT", root_.c_str(), 1);
    // Cleared so that plat uses its default sysfs unless a test builds a FakeSysfs, which sets the
    // variable again.
    unsetenv("PLAT_SYSFS_ROOT");
  }
  void TearDown() override {
    // Environment variables outlive the fixture within this process, and FakeSysfs and
    // SyncMirrorsBlockDevicesAndLeavesResidualEntries change this one, so it is cleared again.
    unsetenv("PLAT_SYSFS_ROOT");
    fs::remove_all(root_);
  }

  // Every device gets the description "Device <id>", which NodesSurviveNewProcessesButNotBoot
  // expects from plat dev list. With present false the node is marked absent right after adding,
  // which is how the tests make devices the cleanup walk removes. An ASSERT failing here only
  // returns from this helper, not from the calling test.
  static void Add(const std::u16string& id, const GUID& cls, std::vector<GUID> interfaces = {}, bool present = true) {
    ASSERT_EQ(dev::AddDevice({id, cls, u"Device " + id, std::move(interfaces)}), static_cast<DWORD>(ERROR_SUCCESS))
        << ToUtf8(id);
    if (!present) {
      ASSERT_EQ(dev::SetDevicePresent(id, false), static_cast<DWORD>(ERROR_SUCCESS));
    }
  }

  // Any failure to open, not only a missing key, counts as absent; the key is closed at once
  // because only its existence matters.
  static bool KeyExists(const std::u16string& path) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
  }
  // The instance key sits under dev::kEnumPath at the full instance id, so ROOT\TESKVDISK\0001 is
  // three nested keys.
  static bool InstanceKey(const std::u16string& id) { return KeyExists(std::u16string(dev::kEnumPath) + u"\\" + id); }
  // Interface keys are looked up under the interface class's GUID string, then under the name
  // dev::SymbolicLink builds from the instance id and that class.
  static bool InterfaceKey(const std::u16string& id, const GUID& interfaceClass) {
    return KeyExists(std::u16string(dev::kDeviceClassesPath) + u"\\" + GuidToString(interfaceClass) + u"\\" +
                     dev::SymbolicLink(id, interfaceClass));
  }

  // The instance ids of a set, in order.
  static std::vector<std::u16string> Walk(const GUID* cls, const char16_t* enumerator, DWORD flags) {
    std::vector<std::u16string> ids;
    // cls and enumerator pass straight through, so Walk also serves interface queries, where cls
    // is an interface class, flags include DIGCF_DEVICEINTERFACE and enumerator may be a single
    // instance id.
    HDEVINFO set = SetupDiGetClassDevsW(cls, enumerator, nullptr, flags);
    EXPECT_NE(set, INVALID_HANDLE_VALUE) << GetLastError();
    // After a failed call there is nothing to enumerate or destroy; the EXPECT above has already
    // marked the failure.
    if (set == INVALID_HANDLE_VALUE) return ids;
    SP_DEVINFO_DATA d = DevInfo();
    // Indices run from 0 until SetupDiEnumDeviceInfo fails; the same record is reused each time,
    // keeping the cbSize DevInfo set.
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &d); ++i) {
      WCHAR id[MAX_DEVICE_ID_LEN];
      EXPECT_EQ(CM_Get_Device_IDW(d.DevInst, id, MAX_DEVICE_ID_LEN, 0), CR_SUCCESS);
      ids.emplace_back(id);
    }
    // The loop must have ended because the set ran out of devices, not because of some other
    // error.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    SetupDiDestroyDeviceInfoList(set);
    return ids;
  }

  // What the cleanup service does with one class: every device whose node is missing loses
  // its interfaces of the three classes, then itself. Returns the devices removed; `visited`
  // gets every device the walk saw, `statuses` the node status of each.
  static std::vector<std::u16string> RemoveInvalid(const GUID& cls, std::vector<std::u16string>* visited,
                                                   std::vector<CONFIGRET>* statuses = nullptr) {
    std::vector<std::u16string> removed;
    // Flags 0 keep absent devices in the set; with DIGCF_PRESENT the very devices to remove would
    // never be seen.
    HDEVINFO set = SetupDiGetClassDevsW(&cls, nullptr, nullptr, 0);
    EXPECT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVINFO_DATA d = DevInfo();
    // Devices are removed from the set while it is walked by index; the first test checks that
    // removal does not shift later indices, so no device is skipped.
    for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &d); ++index) {
      WCHAR id[MAX_DEVICE_ID_LEN];
      EXPECT_EQ(CM_Get_Device_IDW(d.DevInst, id, MAX_DEVICE_ID_LEN, 0), CR_SUCCESS);
      visited->emplace_back(id);
      ULONG status = 0, problem = 0;
      // The node status decides: CR_SUCCESS means a live node and the device stays, and only
      // CR_NO_SUCH_DEVNODE or CR_NO_SUCH_VALUE lead to removal.
      const CONFIGRET cr = CM_Get_DevNode_Status(&status, &problem, d.DevInst, 0);
      // Pushed before the decision, so statuses lines up entry by entry with visited.
      if (statuses) statuses->push_back(cr);
      if (cr != CR_NO_SUCH_DEVNODE && cr != CR_NO_SUCH_VALUE) continue;
      for (const GUID& interfaceClass : kRemovedInterfaces) {
        // A per-device interface set: the class is an interface class and the enumerator argument
        // is the instance id, without DIGCF_PRESENT so that interfaces of an absent device are
        // still found.
        HDEVINFO interfaces = SetupDiGetClassDevsW(&interfaceClass, id, nullptr, DIGCF_DEVICEINTERFACE);
        // A failed query only skips that interface class; the device itself is still removed
        // below.
        if (interfaces == INVALID_HANDLE_VALUE) continue;
        SP_DEVICE_INTERFACE_DATA f = InterfaceData();
        // Removing an interface marks it removed but keeps its index, so i can keep counting up;
        // PresentFilterStatusAndDeviceIds checks that behaviour.
        for (DWORD i = 0; SetupDiEnumDeviceInterfaces(interfaces, nullptr, &interfaceClass, i, &f); ++i)
          EXPECT_TRUE(SetupDiRemoveDeviceInterface(interfaces, &f));
        SetupDiDestroyDeviceInfoList(interfaces);
      }
      // DIF_REMOVE deletes the instance key and, as the first test checks, interfaces of other
      // classes and parent keys left empty.
      EXPECT_TRUE(SetupDiCallClassInstaller(DIF_REMOVE, set, &d)) << GetLastError();
      // Ids are collected in walk order, which in these tests is the order of the ids, not the
      // order the devices were added.
      removed.emplace_back(id);
    }
    SetupDiDestroyDeviceInfoList(set);
    return removed;
  }

  // Path of this test's temporary directory; tests place the fake sysfs, scripts and the pid file
  // under it.
  std::string root_;
};

using Ids = std::vector<std::u16string>;

// Absent devices cover every case: all three removed interface classes plus kDiskInterface, no
// interfaces, the only instance under its device key, another enumerator, and a class the walk is
// not run on. Only the present device and the unwalked class must survive.
TEST_F(Devices, CleanupWalkRemovesEveryTraceOfAbsentDevicesAndNothingElse) {
  Add(u"ROOT\\TESKVDISK\\0001", kProductClass, {GUID_DEVINTERFACE_VOLUME});
  std::vector<GUID> all(std::begin(kRemovedInterfaces), std::end(kRemovedInterfaces));
  all.push_back(kDiskInterface);  // a class the walk does not remove by itself: DIF_REMOVE does
  Add(u"ROOT\\TESKVDISK\\0002", kProductClass, all, false);
  Add(u"ROOT\\TESKVDISK\\0003", kProductClass, {}, false);                         // no interfaces at all
  Add(u"ROOT\\TESKSNAP\\0001", kProductClass, {GUID_DEVINTERFACE_VOLUME}, false);  // its device key empties
  Add(u"STORAGE\\VOLUME\\LOOP7", GUID_DEVCLASS_VOLUME, {GUID_DEVINTERFACE_VOLUME}, false);
  Add(u"ROOT\\OTHER\\0001", kOtherClass, {GUID_DEVINTERFACE_VOLUME}, false);  // absent, but not a walked class

  Ids visited;
  std::vector<CONFIGRET> statuses;
  // TESKSNAP sorts before TESKVDISK, so it comes first in the result although it was added after
  // the TESKVDISK devices.
  EXPECT_EQ(RemoveInvalid(kProductClass, &visited, &statuses),
            (Ids{u"ROOT\\TESKSNAP\\0001", u"ROOT\\TESKVDISK\\0002", u"ROOT\\TESKVDISK\\0003"}));
  // Removing during the walk shifts nothing: every device was seen once, in order.
  EXPECT_EQ(visited, (Ids{u"ROOT\\TESKSNAP\\0001", u"ROOT\\TESKVDISK\\0001", u"ROOT\\TESKVDISK\\0002",
                          u"ROOT\\TESKVDISK\\0003"}));
  // The present 0001 gives CR_SUCCESS and is kept; each absent device gives CR_NO_SUCH_DEVNODE, so
  // CR_NO_SUCH_VALUE does not arise here.
  EXPECT_EQ(statuses, (std::vector<CONFIGRET>{CR_NO_SUCH_DEVNODE, CR_SUCCESS, CR_NO_SUCH_DEVNODE, CR_NO_SUCH_DEVNODE}));
  visited.clear();
  // A separate pass over the volume setup class takes the STORAGE device; the kOtherClass device
  // is never walked at all.
  EXPECT_EQ(RemoveInvalid(GUID_DEVCLASS_VOLUME, &visited), (Ids{u"STORAGE\\VOLUME\\LOOP7"}));

  // For each removed device: no instance key and no interface key of any of the four interface
  // classes it might have had.
  for (const char16_t* gone :
       {u"ROOT\\TESKVDISK\\0002", u"ROOT\\TESKVDISK\\0003", u"ROOT\\TESKSNAP\\0001", u"STORAGE\\VOLUME\\LOOP7"}) {
    EXPECT_FALSE(InstanceKey(gone)) << ToUtf8(gone);
    for (const GUID& g : kRemovedInterfaces) EXPECT_FALSE(InterfaceKey(gone, g)) << ToUtf8(gone);
    EXPECT_FALSE(InterfaceKey(gone, kDiskInterface)) << ToUtf8(gone);
  }
  EXPECT_FALSE(KeyExists(std::u16string(dev::kEnumPath) + u"\\ROOT\\TESKSNAP"));  // emptied device key
  EXPECT_FALSE(KeyExists(std::u16string(dev::kEnumPath) + u"\\STORAGE"));         // emptied enumerator
  // The present device and the absent device of the unwalked class keep both their instance and
  // interface keys.
  EXPECT_TRUE(InstanceKey(u"ROOT\\TESKVDISK\\0001"));
  EXPECT_TRUE(InterfaceKey(u"ROOT\\TESKVDISK\\0001", GUID_DEVINTERFACE_VOLUME));
  EXPECT_TRUE(InstanceKey(u"ROOT\\OTHER\\0001"));
  EXPECT_TRUE(InterfaceKey(u"ROOT\\OTHER\\0001", GUID_DEVINTERFACE_VOLUME));

  // A second pass finds nothing left to remove.
  visited.clear();
  EXPECT_EQ(RemoveInvalid(kProductClass, &visited), Ids{});
  // Only the present device is left for the walk to visit.
  EXPECT_EQ(visited, Ids{u"ROOT\\TESKVDISK\\0001"});
}

TEST_F(Devices, PresentFilterStatusAndDeviceIds) {
  Add(u"ROOT\\TESKVDISK\\0001", kProductClass, {GUID_DEVINTERFACE_VOLUME});
  Add(u"ROOT\\TESKVDISK\\0002", kProductClass, {GUID_DEVINTERFACE_VOLUME}, false);
  Add(u"PCI\\VEN_8086&DEV_7010\\3&11583659&0&09", kOtherClass);

  // Flags 0 list absent devices too; DIGCF_PRESENT drops the absent 0002.
  EXPECT_EQ(Walk(&kProductClass, nullptr, 0), (Ids{u"ROOT\\TESKVDISK\\0001", u"ROOT\\TESKVDISK\\0002"}));
  EXPECT_EQ(Walk(&kProductClass, nullptr, DIGCF_PRESENT), (Ids{u"ROOT\\TESKVDISK\\0001"}));
  // DIGCF_ALLCLASSES with a null class takes every class; the PCI id sorts before the ROOT one.
  EXPECT_EQ(Walk(nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT),
            (Ids{u"PCI\\VEN_8086&DEV_7010\\3&11583659&0&09", u"ROOT\\TESKVDISK\\0001"}));
  // The enumerator matches regardless of case: "pci" selects the PCI device.
  EXPECT_EQ(Walk(nullptr, u"pci", DIGCF_ALLCLASSES), (Ids{u"PCI\\VEN_8086&DEV_7010\\3&11583659&0&09"}));
  // An unknown enumerator gives an empty set, not an error, since Walk expects a valid handle.
  EXPECT_EQ(Walk(&kProductClass, u"NOSUCH", 0), Ids{});
  // Interface mode: all devices with volume interfaces; one device; present ones only.
  EXPECT_EQ(Walk(&GUID_DEVINTERFACE_VOLUME, nullptr, DIGCF_DEVICEINTERFACE),
            (Ids{u"ROOT\\TESKVDISK\\0001", u"ROOT\\TESKVDISK\\0002"}));
  EXPECT_EQ(Walk(&GUID_DEVINTERFACE_VOLUME, u"root\\teskvdisk\\0002", DIGCF_DEVICEINTERFACE),
            (Ids{u"ROOT\\TESKVDISK\\0002"}));  // the id as the registry spells it
  // DIGCF_PRESENT drops the interfaces of the absent 0002.
  EXPECT_EQ(Walk(&GUID_DEVINTERFACE_VOLUME, u"ROOT\\TESKVDISK\\0002", DIGCF_DEVICEINTERFACE | DIGCF_PRESENT), Ids{});
  // 0001 has only a volume interface, so a query for partition interfaces finds nothing.
  EXPECT_EQ(Walk(&GUID_DEVINTERFACE_PARTITION, u"ROOT\\TESKVDISK\\0001", DIGCF_DEVICEINTERFACE), Ids{});
  {
    HDEVINFO one =
        SetupDiGetClassDevsW(&GUID_DEVINTERFACE_VOLUME, u"ROOT\\TESKVDISK\\0001", nullptr, DIGCF_DEVICEINTERFACE);
    SP_DEVINFO_DATA d = DevInfo();
    ASSERT_TRUE(SetupDiEnumDeviceInfo(one, 0, &d));
    EXPECT_EQ(d.ClassGuid, kProductClass);  // the device's setup class, not the interface's
    SetupDiDestroyDeviceInfoList(one);
  }

  // Interfaces removed during an interface walk keep their places.
  {
    // Both devices hold a volume interface, so the interface set has exactly two entries, 0001 at
    // index 0 and 0002 at index 1.
    HDEVINFO interfaces = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_VOLUME, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
    ASSERT_NE(interfaces, INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA f = InterfaceData();
    // Flags are recorded before each removal, since removal changes them.
    DWORD flags[2];
    for (DWORD i = 0; i < 2; ++i) {
      ASSERT_TRUE(SetupDiEnumDeviceInterfaces(interfaces, nullptr, &GUID_DEVINTERFACE_VOLUME, i, &f));
      flags[i] = f.Flags;
      EXPECT_TRUE(SetupDiRemoveDeviceInterface(interfaces, &f));
    }
    EXPECT_EQ(flags[0], SPINT_ACTIVE);  // 0001 is present
    // The absent device's interface is neither active nor removed.
    EXPECT_EQ(flags[1], 0u);
    // Two removals leave the count at two: index 2 is past the end, while index 0 still exists but
    // now carries SPINT_REMOVED.
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(interfaces, nullptr, &GUID_DEVINTERFACE_VOLUME, 2, &f));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(interfaces, nullptr, &GUID_DEVINTERFACE_VOLUME, 0, &f));
    EXPECT_EQ(f.Flags, SPINT_REMOVED);
    EXPECT_TRUE(SetupDiRemoveDeviceInterface(interfaces, &f));  // gone already: still removed
    SetupDiDestroyDeviceInfoList(interfaces);
    // Both interface keys are gone, while 0002's instance key stays: removing an interface leaves
    // its device in place.
    EXPECT_FALSE(InterfaceKey(u"ROOT\\TESKVDISK\\0001", GUID_DEVINTERFACE_VOLUME));
    EXPECT_FALSE(InterfaceKey(u"ROOT\\TESKVDISK\\0002", GUID_DEVINTERFACE_VOLUME));
    EXPECT_TRUE(InstanceKey(u"ROOT\\TESKVDISK\\0002"));
  }

  HDEVINFO set = SetupDiGetClassDevsW(&kProductClass, nullptr, nullptr, 0);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  SP_DEVINFO_DATA present = DevInfo(), absent = DevInfo();
  // By id order, index 0 is the present 0001 and index 1 the absent 0002.
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &present));
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 1, &absent));
  EXPECT_EQ(present.ClassGuid, kProductClass);
  // problem starts at 99 so the check below proves the call wrote 0.
  ULONG status = 0, problem = 99;
  EXPECT_EQ(CM_Get_DevNode_Status(&status, &problem, present.DevInst, 0), CR_SUCCESS);
  EXPECT_EQ(status & DN_STARTED, DN_STARTED);
  EXPECT_EQ(problem, 0u);
  // The absent device still has a DEVINST in the set; only the status call tells it apart.
  EXPECT_EQ(CM_Get_DevNode_Status(&status, &problem, absent.DevInst, 0), CR_NO_SUCH_DEVNODE);
  // The node comes back: seen at once through the same DEVINST.
  ASSERT_EQ(dev::SetDevicePresent(u"ROOT\\TESKVDISK\\0002", true), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(CM_Get_DevNode_Status(&status, &problem, absent.DevInst, 0), CR_SUCCESS);
  // 0 and a number never handed out are invalid DEVINSTs, an error distinct from
  // CR_NO_SUCH_DEVNODE for a known but absent node.
  EXPECT_EQ(CM_Get_DevNode_Status(&status, &problem, 0, 0), CR_INVALID_DEVNODE);
  EXPECT_EQ(CM_Get_DevNode_Status(&status, &problem, 0x7FFFFFFF, 0), CR_INVALID_DEVNODE);
  // A null status pointer and any nonzero flags are refused.
  EXPECT_EQ(CM_Get_DevNode_Status(nullptr, &problem, present.DevInst, 0), CR_INVALID_POINTER);
  EXPECT_EQ(CM_Get_DevNode_Status(&status, &problem, present.DevInst, 1), CR_INVALID_FLAG);

  // Device ids: exactly fitting, one short, and the same DEVINST for the same id in a new set.
  WCHAR id[21];
  // Filled with '#' so that a write past the terminator would show in id[20].
  std::fill(std::begin(id), std::end(id), u'#');
  EXPECT_EQ(CM_Get_Device_IDW(present.DevInst, id, 20, 0), CR_SUCCESS);  // 19 characters and 0
  EXPECT_EQ(std::u16string(id), u"ROOT\\TESKVDISK\\0001");
  // The slot after the 20 units given stays untouched.
  EXPECT_EQ(id[20], u'#');
  // With 19 units there is no room for the terminator, so the call refuses rather than truncating.
  EXPECT_EQ(CM_Get_Device_IDW(present.DevInst, id, 19, 0), CR_BUFFER_SMALL);
  EXPECT_EQ(CM_Get_Device_IDW(12345678, id, 20, 0), CR_INVALID_DEVNODE);
  // A fresh set, this time with DIGCF_PRESENT, yields the same DEVINST for 0001: the handle
  // follows the id, not the set.
  HDEVINFO again = SetupDiGetClassDevsW(&kProductClass, nullptr, nullptr, DIGCF_PRESENT);
  SP_DEVINFO_DATA d = DevInfo();
  ASSERT_TRUE(SetupDiEnumDeviceInfo(again, 0, &d));
  EXPECT_EQ(d.DevInst, present.DevInst);
  SetupDiDestroyDeviceInfoList(again);
  SetupDiDestroyDeviceInfoList(set);
}

// Every malformed id is refused with ERROR_INVALID_DEVINST_NAME by CheckInstanceId, by each dev::
// operation and as the enumerator of an interface query; the message from CheckInstanceId must
// contain the reason text.
TEST_F(Devices, MalformedInstanceIdsAreRefused) {
  struct Case {
    const char* name;
    std::u16string id;
    const char* reason;  // part of the message
  } cases[] = {
      {"empty", u"", "empty"},
      {"one part", u"ROOT", "form"},
      {"two parts", u"ROOT\\TESKVDISK", "form"},
      {"four parts", u"ROOT\\TESKVDISK\\0001\\X", "form"},
      {"empty middle", u"ROOT\\\\0001", "empty part"},
      {"empty last", u"ROOT\\TESKVDISK\\", "empty part"},
      {"leading separator", u"\\ROOT\\TESKVDISK", "empty part"},
      {"dot dot", u"ROOT\\..\\0001", "\"..\""},
      {"dot", u"ROOT\\TESKVDISK\\.", "\".\""},
      {"slash", u"ROOT\\A/B\\0001", "'/'"},
      {"hash", u"ROOT\\A#B\\0001", "'#'"},
      {"blank", u"ROOT\\A B\\0001", "U+0020"},
      {"control", u"ROOT\\A\nB\\0001", "U+000A"},
      {"non-ascii", u"ROOT\\\u00C4\\0001", "U+00C4"},
      {"over-long", u"ROOT\\TESKVDISK\\" + std::u16string(185, u'9'), "longer than 199"},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_EQ(dev::CheckInstanceId(c.id, &why), ERROR_INVALID_DEVINST_NAME) << c.name;
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": " << why;
    EXPECT_EQ(dev::AddDevice({c.id, kProductClass, u"", {}}), ERROR_INVALID_DEVINST_NAME) << c.name;
    EXPECT_EQ(dev::SetDevicePresent(c.id, true), ERROR_INVALID_DEVINST_NAME) << c.name;
    EXPECT_EQ(dev::RemoveDevice(c.id), ERROR_INVALID_DEVINST_NAME) << c.name;
    // Only non-empty ids are tried as the enumerator of an interface query.
    if (!c.id.empty()) {
      EXPECT_EQ(SetupDiGetClassDevsW(&GUID_DEVINTERFACE_VOLUME, c.id.c_str(), nullptr, DIGCF_DEVICEINTERFACE),
                INVALID_HANDLE_VALUE)
          << c.name;
      // The failure code of the query matches the one the dev:: functions return.
      EXPECT_EQ(GetLastError(), ERROR_INVALID_DEVINST_NAME) << c.name;
    }
  }
  const std::u16string longest = u"ROOT\\TESKVDISK\\" + std::u16string(184, u'9');  // 199 characters
  EXPECT_EQ(dev::AddDevice({longest, kProductClass, u"", {GUID_DEVINTERFACE_VOLUME}}),
            static_cast<DWORD>(ERROR_SUCCESS));
  // Stored and walked back at full length, so it also fits the MAX_DEVICE_ID_LEN buffer in Walk.
  EXPECT_EQ(Walk(&kProductClass, nullptr, 0), Ids{longest});
  // Nothing of the refused ones reached the registry.
  EXPECT_EQ(Walk(nullptr, nullptr, DIGCF_ALLCLASSES), Ids{longest});
}

TEST_F(Devices, BadCallsAreRefused) {
  Add(u"ROOT\\TESKVDISK\\0001", kProductClass, {GUID_DEVINTERFACE_VOLUME});
  struct Case {
    const char* name;
    const GUID* cls;
    const char16_t* enumerator;
    DWORD flags;
    DWORD error;
  } cases[] = {
      {"unknown flag", &kProductClass, nullptr, 0x100, static_cast<DWORD>(ERROR_INVALID_FLAGS)},
      {"no class", nullptr, nullptr, 0, static_cast<DWORD>(ERROR_INVALID_PARAMETER)},
      {"no interface class", nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_ALLCLASSES,
       static_cast<DWORD>(ERROR_INVALID_PARAMETER)},
      {"enumerator with a path", &kProductClass, u"ROOT\\TESKVDISK", 0, static_cast<DWORD>(ERROR_INVALID_PARAMETER)},
      {"enumerator ..", &kProductClass, u"..", 0, static_cast<DWORD>(ERROR_INVALID_PARAMETER)},
  };
  for (const auto& c : cases) {
    // Cleared first, so the check below proves this very call set the error.
    SetLastError(0);
    // Each case fails before any set exists: an unknown flag bit, no class without
    // DIGCF_ALLCLASSES, interface mode without an interface class, an enumerator holding a path,
    // and "..".
    EXPECT_EQ(SetupDiGetClassDevsW(c.cls, c.enumerator, nullptr, c.flags), INVALID_HANDLE_VALUE) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
  }

  HDEVINFO set = SetupDiGetClassDevsW(&kProductClass, nullptr, nullptr, 0);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  SP_DEVINFO_DATA d = DevInfo();
  // One byte short of the struct size is refused.
  d.cbSize -= 1;
  EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &d));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));
  d.cbSize = sizeof d;
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &d));
  EXPECT_FALSE(SetupDiCallClassInstaller(0x13, set, &d));  // not DIF_REMOVE
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  // A copy whose Reserved field differs from what the set filled in is refused.
  SP_DEVINFO_DATA forged = d;
  forged.Reserved = 7;
  EXPECT_FALSE(SetupDiCallClassInstaller(DIF_REMOVE, set, &forged));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // A null device record is refused as well.
  EXPECT_FALSE(SetupDiCallClassInstaller(DIF_REMOVE, set, nullptr));
  SP_DEVICE_INTERFACE_DATA f = InterfaceData();
  // set was made with flags 0, a device set, so this made-up interface record belongs to it in no
  // way.
  f.Reserved = 3;
  f.InterfaceClassGuid = GUID_DEVINTERFACE_VOLUME;
  EXPECT_FALSE(SetupDiRemoveDeviceInterface(set, &f));  // not an interface of this set
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // None of the refused calls removed the device.
  EXPECT_TRUE(InstanceKey(u"ROOT\\TESKVDISK\\0001"));
  // Destroying the same handle a second time fails, and so does enumerating through it afterwards,
  // both with ERROR_INVALID_HANDLE.
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
  EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &d));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);  // a handle, but not a set
  EXPECT_FALSE(SetupDiDestroyDeviceInfoList(event));
  CloseHandle(event);

  // The administration operations.
  EXPECT_EQ(dev::AddDevice({u"ROOT\\TESKVDISK\\0001", kOtherClass, u"changed", {}}), ERROR_DEVINST_ALREADY_EXISTS);
  EXPECT_EQ(Walk(&kProductClass, nullptr, 0), Ids{u"ROOT\\TESKVDISK\\0001"});  // left as it was
  // GUID_NULL as a class and a description one character over kMaxDescription are refused.
  EXPECT_EQ(dev::AddDevice({u"ROOT\\X\\1", GUID_NULL, u"", {}}), ERROR_INVALID_CLASS);
  EXPECT_EQ(dev::AddDevice({u"ROOT\\X\\1", kProductClass, std::u16string(dev::kMaxDescription + 1, u'd'), {}}),
            static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // Both operations on an unknown id fail with ERROR_NO_SUCH_DEVINST.
  EXPECT_EQ(dev::SetDevicePresent(u"ROOT\\X\\1", true), ERROR_NO_SUCH_DEVINST);
  EXPECT_EQ(dev::RemoveDevice(u"ROOT\\X\\1"), ERROR_NO_SUCH_DEVINST);
  // None of the refused calls left a key for ROOT\X behind.
  EXPECT_FALSE(KeyExists(std::u16string(dev::kEnumPath) + u"\\ROOT\\X"));
}

TEST_F(Devices, ClassesAreReadFromTheRegistryAsFound) {
  // Keys written by hand: a malformed class, none, keys at the wrong depth, a name that is not
  // part of an id, and a second enumerator.
  Add(u"ROOT\\TESKVDISK\\0001", kProductClass);
  Add(u"USB\\VID_1&PID_2\\5", kProductClass);
  const std::u16string e = dev::kEnumPath;
  // Creates the key, with any missing parents, and writes ClassGUID as a string only when a value
  // is given.
  auto put = [](const std::u16string& path, const char16_t* value) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    if (value) reg::SetString(key, u"ClassGUID", value);
    RegCloseKey(key);
  };
  put(e + u"\\ROOT\\TESKVDISK\\0002", u"{EF99CA73-F92C-47C6-9062-D4BF268C7DB}");  // one digit short
  put(e + u"\\ROOT\\TESKVDISK\\0003", nullptr);
  put(e + u"\\ROOT\\TESKVDISK\\0004", u"{ef99ca73-f92c-47c6-9062-d4bf268c7db1}");  // lower case is the same class
  put(e + u"\\ROOT\\EMPTYDEVICE", nullptr);
  put(e + u"\\ROOT\\TESKVDISK\\0005\\Device Parameters", nullptr);  // below an instance: not a device
  // "A B" is refused by the id check for its blank, so this key is left out even though its class
  // is well formed.
  put(e + u"\\ROOT\\A B\\0001", u"{EF99CA73-F92C-47C6-9062-D4BF268C7DB1}");
  HKEY key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, (e + u"\\ROOT\\TESKVDISK\\0001").c_str(), 0, KEY_ALL_ACCESS, &key),
            ERROR_SUCCESS);
  // Overwrites the class of the device AddDevice registered with a REG_DWORD, so 0001 no longer
  // has a usable class.
  const DWORD number = 7;
  RegSetValueExW(key, u"ClassGUID", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4);  // not a string
  RegCloseKey(key);

  struct Query {
    const GUID* cls;
    const char16_t* enumerator;
    Ids expected;
  } queries[] = {
      {&kProductClass, u"", {u"ROOT\\TESKVDISK\\0004", u"USB\\VID_1&PID_2\\5"}},
      {&kProductClass, u"usb", {u"USB\\VID_1&PID_2\\5"}},
      {nullptr,
       u"ROOT",
       {u"ROOT\\TESKVDISK\\0001", u"ROOT\\TESKVDISK\\0002", u"ROOT\\TESKVDISK\\0003", u"ROOT\\TESKVDISK\\0004",
        u"ROOT\\TESKVDISK\\0005"}},
  };
  // With a class, ReadTree keeps only devices whose ClassGUID parses to it, in any letter case;
  // with a null class it keeps every instance key under the enumerator, classed or not.
  // EMPTYDEVICE at the second level is no device, and 0005 counts because its key sits at instance
  // depth.
  for (const auto& q : queries) {
    std::vector<dev::TreeDevice> tree;
    // An empty enumerator means all enumerators, so the first query also finds the USB device.
    ASSERT_EQ(dev::ReadTree(q.cls, q.enumerator, &tree), static_cast<DWORD>(ERROR_SUCCESS));
    Ids ids;
    for (const auto& d : tree) {
      ids.push_back(d.instanceId);
      // Only these two hold a well-formed class string.
      const bool classed = d.instanceId == u"ROOT\\TESKVDISK\\0004" || d.instanceId == u"USB\\VID_1&PID_2\\5";
      // A missing, malformed or non-string ClassGUID leaves hasClass false and classGuid
      // GUID_NULL.
      EXPECT_EQ(d.hasClass, classed) << ToUtf8(d.instanceId);
      EXPECT_EQ(d.classGuid, classed ? kProductClass : GUID_NULL) << ToUtf8(d.instanceId);
    }
    EXPECT_EQ(ids, q.expected);
  }
}

// ---- plat dev, sync and boot --------------------------------------------------------------

struct Result {
  // Stays -1 when popen fails or the child did not exit normally.
  int exit = -1;
  std::string out;
};

// Bounded: a plat that hangs fails the test with exit 124.
Result Plat(const std::string& args) {
  Result r;
  // timeout 300 bounds the run and 2>&1 puts error messages into out. args is pasted into a shell
  // command line, which is why callers quote backslashed ids in single quotes.
  FILE* p = popen(("timeout 300 " + std::string(PLAT_TOOL) + " " + args + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  const int status = pclose(p);
  // Death by a signal becomes -1; the exit code 124 of timeout comes through as an ordinary exit.
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// A sysfs of our own: class/block/<name>/size.
class FakeSysfs {
 public:
  // Files live under <dir>/sys, and that path is exported to plat at construction; the fixture's
  // TearDown unsets it.
  explicit FakeSysfs(const std::string& dir) : dir_(dir + "/sys") { setenv("PLAT_SYSFS_ROOT", dir_.c_str(), 1); }
  // A block device is a directory whose size file holds the sector count and a newline.
  void Block(const std::string& name, unsigned long long sectors) {
    fs::create_directories(dir_ + "/class/block/" + name);
    std::ofstream(dir_ + "/class/block/" + name + "/size") << sectors << "\n";
  }
  // Removing the directory is what makes a device gone for a later sync.
  void Unplug(const std::string& name) { fs::remove_all(dir_ + "/class/block/" + name); }

 private:
  std::string dir_;
};

// Exit codes: 0 for success, 1 for an operation that failed with an ERROR code, 2 for command-line
// mistakes. The steps share state: the device added first is made absent, listed, made present,
// removed, and removed again without success.
TEST_F(Devices, PlatDevCommands) {
  // Single quotes keep the shell from consuming the backslashes.
  const std::string vdisk = "'ROOT\\TESKVDISK\\0001'";
  struct Step {
    std::string args;
    int exit;
    const char* output;  // part of the output
  } steps[] = {
      {"dev add " + vdisk + " --class {EF99CA73-F92C-47C6-9062-D4BF268C7DB1} --desc 'Virtual disk 1' --interface " +
           "{53F5630D-B6BF-11D0-94F2-00A0C91EFB8B}",
       0, ""},
      {"dev add " + vdisk + " --class {EF99CA73-F92C-47C6-9062-D4BF268C7DB1}", 1, "ERROR 0xE0000207"},
      {"dev add 'ROOT\\TESKVDISK\\0002' --class {EF99CA73-F92C-47C6-9062-D4BF268C7DB1", 2, "not a GUID"},
      {"dev add 'ROOT\\TESKVDISK\\0002' --class {EF99CA73-F92C-47C6-9062-D4BF268C7DB1} --interface nope", 2,
       "not a GUID"},
      {"dev add 'ROOT\\TESKVDISK\\0002' --desc x", 2, "--class"},
      {"dev add 'ROOT\\TESKVDISK\\0002' --class", 2, "needs a value"},
      {"dev add 'ROOT\\..\\0002' --class {EF99CA73-F92C-47C6-9062-D4BF268C7DB1}", 1, "ERROR 0xE0000205"},
      {"dev present 'ROOT\\NOSUCH\\1'", 1, "ERROR 0xE000020B: The device instance does not exist."},
      {"dev absent " + vdisk, 0, ""},
      {"dev list --absent", 0, "ROOT\\TESKVDISK\\0001\t{EF99CA73-F92C-47C6-9062-D4BF268C7DB1}\tabsent\tVirtual disk 1"},
      {"dev list --class {53F5630D-B6BF-11D0-94F2-00A0C91EFB8B}", 0, ""},
      {"dev list --class x", 2, "not a GUID"},
      {"dev present " + vdisk, 0, ""},
      {"dev list", 0, "ROOT\\TESKVDISK\\0001\t{EF99CA73-F92C-47C6-9062-D4BF268C7DB1}\tpresent"},
      {"dev remove " + vdisk, 0, ""},
      {"dev remove " + vdisk, 1, "ERROR 0xE000020B"},
      {"dev frobnicate", 2, "unknown command"},
      {"dev present", 2, "usage"},
  };
  // An empty expected output always matches, since find on an empty string returns 0.
  for (const auto& s : steps) {
    const Result r = Plat(s.args);
    EXPECT_EQ(r.exit, s.exit) << s.args << "\n" << r.out;
    EXPECT_NE(r.out.find(s.output), std::string::npos) << s.args << "\n" << r.out;
  }
  // After the removal nothing is listed, nor under the GUID given as --interface in the first
  // step.
  EXPECT_EQ(Plat("dev list").out, "");
  EXPECT_EQ(Plat("dev list --class {53F5630D-B6BF-11D0-94F2-00A0C91EFB8B}").out, "");
}

TEST_F(Devices, NodesSurviveNewProcessesButNotBoot) {
  FakeSysfs sysfs(root_);
  sysfs.Block("vda", 100);
  Add(u"ROOT\\TESKVDISK\\0001", kProductClass, {GUID_DEVINTERFACE_VOLUME});
  Add(u"ROOT\\TESKVDISK\\0002", kProductClass, {}, false);
  // A separate plat process sees the present and absent states this process set.
  EXPECT_EQ(Plat("dev list").out,
            "ROOT\\TESKVDISK\\0001\t{EF99CA73-F92C-47C6-9062-D4BF268C7DB1}\tpresent\tDevice ROOT\\TESKVDISK\\0001\n"
            "ROOT\\TESKVDISK\\0002\t{EF99CA73-F92C-47C6-9062-D4BF268C7DB1}\tabsent\tDevice ROOT\\TESKVDISK\\0002\n");
  // Boot is run on the same root, so its effect on these devices can be inspected afterwards.
  const Result boot = Plat("boot");
  EXPECT_EQ(boot.exit, 0) << boot.out;
  // After the start only the block devices came back; the virtual disk is a residual entry.
  EXPECT_EQ(Walk(&kProductClass, nullptr, DIGCF_PRESENT), Ids{});
  EXPECT_EQ(Walk(&kProductClass, nullptr, 0), (Ids{u"ROOT\\TESKVDISK\\0001", u"ROOT\\TESKVDISK\\0002"}));
  // Boot brings up the fake sysfs block device vda as STORAGE\VOLUME\VDA, its name upper-cased.
  EXPECT_EQ(Walk(&GUID_DEVCLASS_VOLUME, nullptr, DIGCF_PRESENT), Ids{u"STORAGE\\VOLUME\\VDA"});
  // Keys survive boot; only presence is lost.
  EXPECT_TRUE(InterfaceKey(u"ROOT\\TESKVDISK\\0001", GUID_DEVINTERFACE_VOLUME));
}

TEST_F(Devices, SyncMirrorsBlockDevicesAndLeavesResidualEntries) {
  FakeSysfs sysfs(root_);
  sysfs.Block("sda", 2000);
  sysfs.Block("sda1", 1000);
  sysfs.Block("loop0", 0);  // no backing file: no medium
  sysfs.Block("loop1", 8);
  sysfs.Block("bad name", 8);  // not an id part: left out
  const Result first = Plat("dev sync");
  EXPECT_EQ(first.exit, 0) << first.out;
  // Three devices: sda, sda1 and loop1; loop0 has size 0 and "bad name" is not an id part.
  EXPECT_EQ(first.out, "3 block devices present (3 new), 0 gone\n");
  const Ids all{u"STORAGE\\VOLUME\\LOOP1", u"STORAGE\\VOLUME\\SDA", u"STORAGE\\VOLUME\\SDA1"};
  EXPECT_EQ(Walk(&GUID_DEVCLASS_VOLUME, nullptr, DIGCF_PRESENT), all);
  // Each new block device gets a volume interface.
  for (const auto& id : all) EXPECT_TRUE(InterfaceKey(id, GUID_DEVINTERFACE_VOLUME)) << ToUtf8(id);

  sysfs.Unplug("loop1");
  // The unplugged loop1 counts as gone and is no longer present.
  EXPECT_EQ(Plat("dev sync").out, "2 block devices present (0 new), 1 gone\n");
  EXPECT_EQ(Walk(&GUID_DEVCLASS_VOLUME, nullptr, DIGCF_PRESENT),
            (Ids{u"STORAGE\\VOLUME\\SDA", u"STORAGE\\VOLUME\\SDA1"}));
  EXPECT_EQ(Walk(&GUID_DEVCLASS_VOLUME, nullptr, 0), all);  // the loop device's entry stays behind

  Ids visited;
  // Its node is missing, so the cleanup walk removes it together with its interface.
  EXPECT_EQ(RemoveInvalid(GUID_DEVCLASS_VOLUME, &visited), Ids{u"STORAGE\\VOLUME\\LOOP1"});
  EXPECT_FALSE(InterfaceKey(u"STORAGE\\VOLUME\\LOOP1", GUID_DEVINTERFACE_VOLUME));
  // It comes back when the device does.
  sysfs.Block("loop1", 8);
  // With its key removed, loop1 counts as new again.
  EXPECT_EQ(Plat("dev sync").out, "3 block devices present (1 new), 0 gone\n");

  // A sysfs root that does not exist makes sync fail with exit 1 and a "cannot read" message.
  setenv("PLAT_SYSFS_ROOT", (root_ + "/nowhere").c_str(), 1);
  const Result missing = Plat("dev sync");
  EXPECT_EQ(missing.exit, 1);
  EXPECT_NE(missing.out.find("cannot read"), std::string::npos) << missing.out;
}

TEST_F(Devices, SyncOnThisMachine) {
  // Every block device of this machine with a medium is present after a sync.
  std::vector<std::u16string> expected;
  // The expectation is built from the real /sys/class/block: a readable size above 0 and a name
  // that is an id part once upper-cased, giving kBlockDevicePrefix plus the folded name.
  for (const auto& entry : fs::directory_iterator("/sys/class/block")) {
    std::ifstream in(entry.path() / "size");
    unsigned long long sectors = 0;
    if (in >> sectors && sectors > 0 && dev::IsIdPart(FoldUpper(ToUtf16(entry.path().filename().string()))))
      expected.push_back(FoldUpper(dev::kBlockDevicePrefix + ToUtf16(entry.path().filename().string())));
  }
  const Result sync = Plat("dev sync");
  ASSERT_EQ(sync.exit, 0) << sync.out;
  std::vector<std::u16string> present;
  // Both lists are folded and sorted, since directory order and walk order differ.
  for (const auto& id : Walk(&GUID_DEVCLASS_VOLUME, nullptr, DIGCF_PRESENT)) present.push_back(FoldUpper(id));
  std::sort(expected.begin(), expected.end());
  std::sort(present.begin(), present.end());
  EXPECT_EQ(present, expected);
  // A recorded block device that this machine does not have leaves the running system.
  Add(u"STORAGE\\VOLUME\\NOSUCHDISK9", GUID_DEVCLASS_VOLUME, {GUID_DEVINTERFACE_VOLUME});
  EXPECT_EQ(Plat("dev sync").exit, 0);
  // The added device is no longer present after the sync, so the present count under STORAGE is
  // back to the expected one.
  EXPECT_EQ(Walk(&GUID_DEVCLASS_VOLUME, u"STORAGE", DIGCF_PRESENT).size(), expected.size());
  // The sync made the device absent but did not delete its key.
  EXPECT_TRUE(InstanceKey(u"STORAGE\\VOLUME\\NOSUCHDISK9"));
}

// A shell script as an enumerator's program.
void WriteScript(const std::string& path, const std::string& body) {
  // A shebang line, the body and a final newline.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  // owner_all replaces all other permission bits, leaving read, write and execute for the owner
  // only, enough for plat to run the file.
  fs::permissions(path, fs::perms::owner_all);
}

// Waits (bounded) until the process `pid`, not ours, has ended. True when it has.
bool Ended(pid_t pid) {
  // pidfd_open works on a process that is not our child; ESRCH means it is already gone, which
  // counts as ended, while any other error returns false.
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  // The pidfd becomes readable when the process exits; poll waits at most 60000 ms.
  const bool ended = poll(&p, 1, 60000) == 1;
  close(fd);
  return ended;
}

// All five product devices and the other-class device start present with volume interfaces. After
// boot only what an enumerator reported for its own class is present again, and every enumerator
// failure is named in plat boot's output without stopping the boot.
TEST_F(Devices, BootKeepsWhatEnumeratorsReportAndOutlivesTheirFailures) {
  FakeSysfs sysfs(root_);
  sysfs.Block("vda", 100);
  for (const char16_t* id : {u"ROOT\\TESKVDISK\\0001", u"ROOT\\TESKVDISK\\0002", u"ROOT\\TESKVDISK\\0003",
                             u"ROOT\\TESKVDISK\\0004", u"ROOT\\TESKVDISK\\0005"})
    Add(id, kProductClass, {GUID_DEVINTERFACE_VOLUME});
  Add(u"ROOT\\OTHER\\0001", kOtherClass, {GUID_DEVINTERFACE_VOLUME});
  // The expected messages show that both a relative ImagePath and %SystemRoot%\system32 lead to
  // this directory.
  const std::string system = root_ + "/system32";
  fs::create_directories(system);
  // A-Hangs writes its background sleep's pid here, so the test can check that it ended together
  // with the script.
  const std::string sleeper = root_ + "/sleeper.pid";
  struct Enumerator {
    const char16_t* name;
    const GUID& cls;
    const char16_t* imagePath;  // null: the registration has none
    std::string script;         // the program's body, written to <name>.sh in the system directory
    const char* failure;        // what plat boot says of it; null when it succeeds
  } enumerators[] = {
      // Reports a device, then never ends: it is bounded, and what it wrote stands.
      {u"A-Hangs", kProductClass, u"\"%SystemRoot%\\system32\\A-Hangs.sh\"",
       "printf '%s\\n' 'ROOT\\TESKVDISK\\0003'; sleep 600 & echo $! > " + sleeper + "; wait",
       "A-Hangs of class {EF99CA73-F92C-47C6-9062-D4BF268C7DB1}: did not finish within 10 s"},
      // A line ending CR LF, a blank line, another spelling, a last line without its newline.
      {u"B-Keeps", kProductClass, u"B-Keeps.sh", "printf 'ROOT\\\\TESKVDISK\\\\0001\\r\\n\\nroot\\\\teskvdisk\\\\0004'",
       nullptr},
      // Devices of another class, missing ones, and no instance id are not this one's.
      {u"C-Lies", kProductClass, u"C-Lies.sh",
       "printf '%s\\n' 'ROOT\\OTHER\\0001' 'ROOT\\TESKVDISK\\NOSUCH' 'not an id'",
       "C-Lies of class {EF99CA73-F92C-47C6-9062-D4BF268C7DB1}: 3 lines name no device of its class (the first: "
       "\"ROOT\\OTHER\\0001\")"},
      // Fails before its line is complete: that line does not count.
      {u"D-Fails", kProductClass, u"D-Fails.sh", "printf '%s' 'ROOT\\TESKVDISK\\0002'; exit 3",
       "D-Fails of class {EF99CA73-F92C-47C6-9062-D4BF268C7DB1}: exited with code 3"},
      {u"E-Missing", kProductClass, u"E-Missing.exe", "", "/system32/E-Missing.exe could not be started"},
      {u"F-NoImage", kProductClass, nullptr, "",
       "F-NoImage of class {EF99CA73-F92C-47C6-9062-D4BF268C7DB1}: its "
       "registration has no ImagePath"},
      {u"G-Floods", kProductClass, u"G-Floods.sh", "yes 'not an id'",
       "G-Floods of class {EF99CA73-F92C-47C6-9062-D4BF268C7DB1}: wrote more than 1048576 bytes and was ended"},
      // Under its own class the device C-Lies reported is present.
      {u"Other", kOtherClass, u"Other.sh", "printf '%s\\n' 'ROOT\\OTHER\\0001'", nullptr},
  };
  // A script file is written only for a non-empty body, so E-Missing and F-NoImage have no file.
  for (const auto& e : enumerators) {
    if (!e.script.empty()) WriteScript(system + "/" + ToUtf8(e.name) + ".sh", e.script);
    // Without an image path the Enumerators subkey is created by hand, registering F-NoImage with
    // no ImagePath value.
    if (e.imagePath) {
      ASSERT_EQ(dev::RegisterEnumerator(e.cls, e.name, e.imagePath), static_cast<DWORD>(ERROR_SUCCESS));
    } else {
      HKEY key;
      const std::u16string path =
          std::u16string(dev::kClassPath) + u"\\" + GuidToString(e.cls) + u"\\Enumerators\\" + e.name;
      ASSERT_EQ(
          RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
          ERROR_SUCCESS);
      RegCloseKey(key);
    }
  }

  const Result boot = Plat("boot");
  // Exit 2: the system started, but some enumerators failed.
  EXPECT_EQ(boot.exit, 2) << boot.out;  // started, with failures
  for (const auto& e : enumerators) {
    const std::string named = "device enumerator " + ToUtf8(e.name) + " of class";
    // A successful enumerator must not be named in the output at all.
    if (e.failure) EXPECT_NE(boot.out.find(e.failure), std::string::npos) << boot.out;
    else EXPECT_EQ(boot.out.find(named), std::string::npos) << boot.out;
  }
  // B-Keeps gave 0001 and 0004, and A-Hangs gave 0003 before being ended. D-Fails' incomplete line
  // left 0002 absent, and no enumerator named 0005.
  EXPECT_EQ(Walk(&kProductClass, nullptr, DIGCF_PRESENT),
            (Ids{u"ROOT\\TESKVDISK\\0001", u"ROOT\\TESKVDISK\\0003", u"ROOT\\TESKVDISK\\0004"}));
  // The device C-Lies named under the wrong class is present through its own class's enumerator.
  EXPECT_EQ(Walk(&kOtherClass, nullptr, DIGCF_PRESENT), Ids{u"ROOT\\OTHER\\0001"});
  EXPECT_EQ(Walk(&GUID_DEVCLASS_VOLUME, nullptr, DIGCF_PRESENT), Ids{u"STORAGE\\VOLUME\\VDA"});
  // The hung enumerator's session went with it.
  std::ifstream pidFile(sleeper);
  pid_t pid = 0;
  // The pid file proves A-Hangs ran far enough to start its background sleep.
  ASSERT_TRUE(pidFile >> pid);
  // The background sleep ended along with the script.
  EXPECT_TRUE(Ended(pid));

  // The cleanup service's walk now takes only what no enumerator reported.
  Ids visited;
  // Exactly the two devices no enumerator reported are removed; the reported ones keep their keys
  // and interfaces.
  EXPECT_EQ(RemoveInvalid(kProductClass, &visited), (Ids{u"ROOT\\TESKVDISK\\0002", u"ROOT\\TESKVDISK\\0005"}));
  for (const char16_t* id : {u"ROOT\\TESKVDISK\\0001", u"ROOT\\TESKVDISK\\0003", u"ROOT\\TESKVDISK\\0004"}) {
    EXPECT_TRUE(InstanceKey(id)) << ToUtf8(id);
    EXPECT_TRUE(InterfaceKey(id, GUID_DEVINTERFACE_VOLUME)) << ToUtf8(id);
  }
}

}  // namespace
