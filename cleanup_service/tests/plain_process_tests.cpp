// Hivekeep's cleanup cycles and their schedule, run as a plain process (registered with
// /RegServer, started by hand) with PLAT_TIMER_SCALE making a minute last about a millisecond:
// the removal of residual device entries, changes of TimeInterval while it runs, and a process
// that lacks the backup capability.
#include <gtest/gtest.h>

#include "cleanup_service/tests/hivekeep_test_support.h"
#include "cleanup_service/tests/hivekeep_texts.h"
#include "platform/core/guid.h"
#include "platform/devices/device_admin.h"

namespace hivekeep_test {
namespace {

// A minute in about a millisecond: the default period of 480 minutes passes in well under a
// second of ticks.
const std::string kScale = "PLAT_TIMER_SCALE=60000";

std::string Schedule(int oldHours, int newHours) {
  return L(130, "Scheduled updated by user intervention. Old Interval: " + std::to_string(oldHours) +
                    ", New Interval: " + std::to_string(newHours));
}

std::string Count(int n) {
  return L(129, "Number of Invalid Virtual Disk and-or Snapshot, Registry Entries Deleted: " + std::to_string(n));
}

// The records of one cycle that finds nothing to remove and may save the hive.
std::vector<std::string> Cycle(bool saved = true) {
  std::vector<std::string> lines = {kCycleBanner, L(129, 117), L(129, 118), Count(0), L(129, 119)};
  if (saved) lines.push_back(L(127, 108));
  lines.push_back(L(129, 120));
  lines.push_back(kCycleEndBanner);
  return lines;
}

// Every value change under the service key wakes the stop watcher: its lines interleave with
// everything else and are dropped here.
std::vector<std::string> WithoutWatcher(std::vector<std::string> records) {
  std::erase(records, L(142, 143));
  return records;
}

std::vector<std::string> Slice(const std::vector<std::string>& records, int from, int to) {
  if (from < 0 || to < from || to > static_cast<int>(records.size())) return {"bad slice"};
  return {records.begin() + from, records.begin() + to};
}

class PlainProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(RunProgram({HIVEKEEP, "/RegServer"}), 0);
    CreateServiceKey();
    ASSERT_EQ(SetText(u"LogFile", u""), ERROR_SUCCESS);
  }
  std::string Log() const { return root_.BackupDir() + "/Hivekeep.log"; }
  std::vector<std::string> Records() const { return WithoutWatcher(hivekeep_test::Records(Log())); }
  // Starts Hivekeep without options and waits until its schedule runs.
  void Start(const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> argv = prefix;
    argv.push_back(HIVEKEEP);
    process_ = std::make_unique<Process>(argv, std::vector<std::string>{kScale});
    ASSERT_TRUE(WaitForRecord(Log(), L(104, 115))) << ::testing::PrintToString(Records());
  }
  int Index(const std::string& record, int from = 0) const { return Find(Records(), record, from); }

  TempRoot root_;
  std::unique_ptr<Process> process_;
};

TEST_F(PlainProcessTest, StartUpRunsTheFirstCycleThenSetsTheTimer) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::vector<std::string> expected = {kEntryBanner, L(104, 103), L(104, 170), L(104, 158), L(104, 144), L(104, 112)};
  const std::vector<std::string> cycle = Cycle();
  expected.insert(expected.end(), cycle.begin(), cycle.end());
  expected.push_back(L(104, 113));
  expected.push_back(L(104, 115));
  const std::vector<std::string> records = Records();
  // After the command-line record; the start-up runs without the manager.
  ASSERT_GE(records.size(), expected.size() + 1);
  EXPECT_EQ(Slice(records, 1, static_cast<int>(expected.size()) + 1), expected);
  // The copy is whole and for administrators only.
  const std::string copy = root_.BackupDir() + "/System";
  std::string check;
  EXPECT_EQ(Shell("sqlite3 '" + copy + "' 'PRAGMA integrity_check'", &check), 0);
  EXPECT_EQ(check, "ok\n");
  struct stat st;
  ASSERT_EQ(stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Query(u"CleanupRunning")->Dword(), 0u);
  EXPECT_EQ(Query(u"WaitToKillServiceTimeout", u"SYSTEM\\CurrentControlSet\\Control")->Text(), u"120000");
}

struct ScheduleCase {
  const char* name;
  std::optional<DWORD> hoursAtStart;
  std::function<void()> change;
  std::vector<std::string> firstLines;  // the first schedule records after the change
  std::optional<DWORD> hoursAfter;
};

// Test names and failures show the case by its name.
void PrintTo(const ScheduleCase& c, std::ostream* os) { *os << c.name; }

const ScheduleCase kScheduleCases[] = {
    {"ChangedFromDefault", std::nullopt, [] { SetDword(u"TimeInterval", 12); }, {Schedule(8, 12), L(130, 122)}, 12},
    {"Deleted", 12, [] { DeleteValue(u"TimeInterval"); }, {Schedule(12, 8), L(130, 122)}, std::nullopt},
    {"Above2000ClampedAndWrittenBack",
     std::nullopt,
     [] { SetDword(u"TimeInterval", 5000); },
     {L(130, 210), L(188, 211), Schedule(8, 2000), L(130, 122)},
     2000},
    {"ZeroIsTheDefault", 12, [] { SetDword(u"TimeInterval", 0); }, {Schedule(12, 8), L(130, 122)}, 0},
    // The same number of minutes is no change: the next cycle is the one the period brings.
    {"EqualValueIsNoChange", std::nullopt, [] { SetDword(u"TimeInterval", 8); }, {L(130, 124)}, 8},
    // A value that is not a 4-byte REG_DWORD reads as absent.
    {"TextValueReadsAsDefault",
     12,
     [] { SetText(u"TimeInterval", u"12"); },
     {Schedule(12, 8), L(130, 122)},
     std::nullopt},
    {"FourBinaryBytesReadAsDefault",
     12,
     [] {
       SetRaw(u"TimeInterval", REG_BINARY, {12, 0, 0, 0});
     },
     {Schedule(12, 8), L(130, 122)},
     std::nullopt},
};

class ScheduleChange : public PlainProcessTest, public ::testing::WithParamInterface<ScheduleCase> {};

TEST_P(ScheduleChange, NextTickLogsAndRunsACycle) {
  const ScheduleCase& c = GetParam();
  if (c.hoursAtStart) {
    ASSERT_EQ(SetDword(u"TimeInterval", *c.hoursAtStart), ERROR_SUCCESS);
  }
  ASSERT_NO_FATAL_FAILURE(Start());
  // A period of 12 hours cannot pass before the change; the default period may, so the
  // records are read from the last one before the change.
  const int before = static_cast<int>(Records().size());
  c.change();
  const std::string& last = c.firstLines.back();
  ASSERT_TRUE(WaitUntil([&] { return Index(last, before) >= 0; })) << ::testing::PrintToString(Records());
  std::vector<std::string> records = Records();
  // The first schedule line after the change, then the rest in order.
  int at = before;
  while (at < static_cast<int>(records.size()) && records[at].rfind(kTexts.at(130), 0) != 0) ++at;
  EXPECT_EQ(Slice(records, at, at + static_cast<int>(c.firstLines.size())), c.firstLines);
  // The cycle that follows.
  const int started = Find(records, last, at);
  const std::string stopped = last == L(130, 122) ? L(130, 123) : L(130, 125);
  ASSERT_TRUE(WaitUntil([&] { return Index(stopped, started) >= 0; }));
  records = Records();
  EXPECT_EQ(Slice(records, started + 1, Find(records, stopped, started)), Cycle());
  const auto hours = Query(u"TimeInterval");
  EXPECT_EQ(hours.has_value() && hours->type == REG_DWORD, c.hoursAfter.has_value());
  if (hours && c.hoursAfter) {
    EXPECT_EQ(hours->Dword(), *c.hoursAfter);
  }
}

INSTANTIATE_TEST_SUITE_P(Hivekeep, ScheduleChange, ::testing::ValuesIn(kScheduleCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlainProcessTest, PeriodReachedAgainAndAgain) {
  ASSERT_EQ(SetDword(u"TimeInterval", 1), ERROR_SUCCESS);
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(WaitForRecord(Log(), L(130, 125), 3));
  const std::vector<std::string> records = Records();
  // Every cycle of the period, complete, and no schedule change.
  for (int at = Find(records, L(130, 124)); at >= 0; at = Find(records, L(130, 124), at + 1)) {
    const int end = Find(records, L(130, 125), at);
    if (end < 0) break;
    EXPECT_EQ(Slice(records, at + 1, end), Cycle());
  }
  EXPECT_EQ(Find(records, L(130, 122)), -1);
  EXPECT_EQ(Query(u"CleanupRunning").has_value(), true);
}

TEST_F(PlainProcessTest, WithoutTheBackupCapabilityNothingIsSavedOrLogged) {
  fs::create_directories(root_.BackupDir());
  const std::string copy = root_.BackupDir() + "/System";
  std::ofstream(copy) << "an earlier copy";
  const auto written = fs::last_write_time(copy);
  ASSERT_NO_FATAL_FAILURE(Start({"/usr/bin/setpriv", "--bounding-set=-dac_read_search"}));
  const std::vector<std::string> records = Records();
  const int routine = Find(records, L(129, 119));
  ASSERT_GE(routine, 0);
  EXPECT_EQ(records[routine + 1], L(129, 120));
  EXPECT_EQ(Find(records, L(127, 108)), -1);
  EXPECT_EQ(Find(records, L(127, 107)), -1);
  EXPECT_EQ(ReadFile(copy), "an earlier copy");
  EXPECT_EQ(fs::last_write_time(copy), written);
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(root_.BackupDir())) files.push_back(entry.path().filename());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"Hivekeep.log", "System"}));
}

// ---- residual device entries ----

const GUID kProductClass = MakeGuid(u"" TESK_DEVICE_CLASS_GUID);
const GUID kOtherClass = MakeGuid(u"{0C0FFEE0-AAAA-BBBB-CCCC-DDDDEEEEFFFF}");
const std::vector<GUID> kAllInterfaces = {GUID_DEVINTERFACE_PARTITION, GUID_DEVINTERFACE_VOLUME,
                                          GUID_DEVINTERFACE_STORAGEPORT};

struct DeviceCase {
  const char16_t* instanceId;
  GUID classGuid;
  std::vector<GUID> interfaces;
  bool present;
  bool removed;  // by the cleanup pass
};

const DeviceCase kDevices[] = {
    {u"ROOT\\TESKVDISK\\LIVE", kProductClass, kAllInterfaces, true, false},
    {u"ROOT\\TESKVDISK\\GONE", kProductClass, kAllInterfaces, false, true},
    {u"ROOT\\TESKSNAP\\GONE", kProductClass, {}, false, true},
    {u"ROOT\\TESKSNAP\\GONEWITHVOLUME", kProductClass, {GUID_DEVINTERFACE_VOLUME}, false, true},
    {u"STORAGE\\VOLUME\\LIVE", GUID_DEVCLASS_VOLUME, {GUID_DEVINTERFACE_VOLUME}, true, false},
    {u"STORAGE\\VOLUME\\GONE",
     GUID_DEVCLASS_VOLUME,
     {GUID_DEVINTERFACE_VOLUME, GUID_DEVINTERFACE_PARTITION},
     false,
     true},
    // Other classes are none of the service's business.
    {u"ROOT\\OTHER\\GONE", kOtherClass, {GUID_DEVINTERFACE_VOLUME}, false, false},
};

// The interface's key as the device tree names it.
std::u16string InterfaceKey(const GUID& interfaceClass, std::u16string id) {
  for (char16_t& c : id)
    if (c == u'\\') c = u'#';
  const std::u16string cls = GuidToString(interfaceClass);
  return u"SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\" + cls + u"\\##?#" + id + u"#" + cls;
}

TEST_F(PlainProcessTest, CleanupRemovesAbsentDevicesOfBothClassesAndCountsProductDevices) {
  for (const DeviceCase& d : kDevices) {
    dev::NewDevice entry;
    entry.instanceId = d.instanceId;
    entry.classGuid = d.classGuid;
    entry.interfaces = d.interfaces;
    ASSERT_EQ(dev::AddDevice(entry), ERROR_SUCCESS) << ToUtf8(d.instanceId);
    if (!d.present) {
      ASSERT_EQ(dev::SetDevicePresent(d.instanceId, false), ERROR_SUCCESS);
    }
  }
  ASSERT_EQ(SetDword(u"TimeInterval", 1), ERROR_SUCCESS);
  ASSERT_NO_FATAL_FAILURE(Start());
  // The first cycle counts the three product devices that were gone; the next one finds
  // nothing left and starts again from 0.
  std::vector<std::string> records = Records();
  int first = Find(records, L(104, 112));
  ASSERT_GE(first, 0);
  EXPECT_EQ(Slice(records, first + 1, first + 5),
            (std::vector<std::string>{kCycleBanner, L(129, 117), L(129, 118), Count(3)}));
  ASSERT_TRUE(WaitForRecord(Log(), L(130, 125)));
  records = Records();
  const int next = Find(records, L(130, 124));
  EXPECT_EQ(Slice(records, next + 1, Find(records, L(130, 125))), Cycle());

  std::vector<dev::DeviceRecord> left;
  ASSERT_EQ(dev::ListDevices(nullptr, false, &left), ERROR_SUCCESS);
  std::vector<std::u16string> ids;
  for (const auto& d : left) ids.push_back(d.instanceId);
  for (const DeviceCase& d : kDevices) {
    const bool listed = std::find(ids.begin(), ids.end(), d.instanceId) != ids.end();
    EXPECT_EQ(listed, !d.removed) << ToUtf8(d.instanceId);
    for (const GUID& i : d.interfaces)
      EXPECT_EQ(KeyExists(InterfaceKey(i, d.instanceId).c_str()), !d.removed) << ToUtf8(InterfaceKey(i, d.instanceId));
  }
}

}  // namespace
}  // namespace hivekeep_test
