// Hivekeep under the platform's service control manager: installed with /Service, started by
// the manager, made stoppable and stopped through the stop protocol, and at system shutdown
// saving the System hive that the next start makes live.
#include <gtest/gtest.h>

#include <algorithm>

#include "cleanup_service/tests/hivekeep_test_support.h"
#include "cleanup_service/tests/hivekeep_texts.h"
#include "platform/core/guid.h"
#include "platform/services/sc_handle.h"
#include "platform/services/services.h"

namespace hivekeep_test {
namespace {

constexpr int kExitFail = 0x05;  // 0x80004005 as Linux keeps an exit code
constexpr const char16_t* kAppIdKey = u"AppID\\{C1B905A7-9EB5-4984-B5CE-5EF3806D9990}";

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(RunProgram({HIVEKEEP, "/Service"}), 0); }
  void TearDown() override {
    // Whatever the test left running ends with it: a stop request, then STOP.
    if (State() != SERVICE_STOPPED && State() != 0) {
      RunProgram({HIVEKEEP, "/StopService"});
      WaitForState(SERVICE_STOPPED);
    }
  }
  std::string Log() const { return root_.BackupDir() + "/Hivekeep.log"; }
  std::vector<std::string> Records() const { return hivekeep_test::Records(Log()); }

  static UniqueScHandle Open(DWORD access = SERVICE_ALL_ACCESS) {
    UniqueScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    return UniqueScHandle(manager.get() ? OpenServiceW(manager.get(), u"Hivekeep", access) : nullptr);
  }
  // The state the manager shows; 0 when the service cannot be queried.
  static DWORD State() {
    UniqueScHandle service = Open(SERVICE_QUERY_STATUS);
    SERVICE_STATUS status = {};
    return service.get() && QueryServiceStatus(service.get(), &status) ? status.dwCurrentState : 0;
  }
  static bool WaitForState(DWORD state) {
    return WaitUntil([&] { return State() == state; });
  }
  // Starts the service and waits until its schedule is set.
  void Start() {
    UniqueScHandle service = Open();
    ASSERT_TRUE(service.get() != nullptr);
    ASSERT_TRUE(StartServiceW(service.get(), 0, nullptr)) << GetLastError();
    ASSERT_TRUE(WaitForRecord(Log(), L(104, 115), ++starts_)) << ::testing::PrintToString(Records());
    EXPECT_EQ(State(), SERVICE_RUNNING);
  }
  static bool Stop(DWORD* error) {
    UniqueScHandle service = Open();
    SERVICE_STATUS status;
    const bool sent = ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
    *error = sent ? 0 : GetLastError();
    return sent;
  }
  static int Hivekeep(const std::string& option) { return RunProgram({HIVEKEEP, option}); }
  // The texts of the source Hivekeep's entries in the Application log, in order.
  static std::vector<std::string> Events() {
    std::string output;
    Shell(std::string(PLAT_TOOL) + " eventlog list --source Hivekeep", &output);
    std::vector<std::string> texts;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) texts.push_back(line.substr(line.find_last_of('\t') + 1));
    return texts;
  }
  // The records appended since `from`, without the command-line records of option runs.
  std::vector<std::string> Since(std::size_t from) const {
    std::vector<std::string> records = Records(), out;
    for (std::size_t i = from; i < records.size(); ++i)
      if (records[i].rfind(kTexts.at(198) + ": ", 0) != 0) out.push_back(records[i]);
    return out;
  }
  // Of those, the service's own (`service` true) or the option processes' (false): the two
  // kinds of process write at the same time, so only each one's order is fixed.
  std::vector<std::string> Since(std::size_t from, bool service) const {
    std::vector<std::string> out;
    for (const std::string& r : Since(from)) {
      const bool command = r.rfind(kTexts.at(172) + ": ", 0) == 0 || r.rfind(kTexts.at(173) + ": ", 0) == 0;
      if (command != service) out.push_back(r);
    }
    return out;
  }

  TempRoot root_;
  int starts_ = 0;
};

TEST_F(ServiceTest, InstalledAndRegistered) {
  UniqueScHandle service = Open(SERVICE_QUERY_CONFIG);
  ASSERT_TRUE(service.get() != nullptr);
  std::vector<BYTE> buffer(8192);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  DWORD needed = 0;
  ASSERT_TRUE(QueryServiceConfigW(service.get(), config, static_cast<DWORD>(buffer.size()), &needed));
  EXPECT_EQ(config->dwServiceType, SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(config->dwStartType, SERVICE_AUTO_START);
  EXPECT_EQ(config->dwErrorControl, SERVICE_ERROR_NORMAL);
  EXPECT_EQ(ToUtf8(config->lpBinaryPathName), HIVEKEEP);
  EXPECT_EQ(ToUtf8(config->lpDependencies), "RPCSS");
  EXPECT_EQ(ToUtf8(config->lpDisplayName), "Tesk Registry Cleanup Tool");
  EXPECT_EQ(Query(u"Description")->Text(), u"Monitors and Clears the registry of residual Tesk entries.");
  EXPECT_EQ(Query(nullptr, kAppIdKey, HKEY_CLASSES_ROOT)->Text(), u"Hivekeep");
  EXPECT_EQ(Query(u"LocalService", kAppIdKey, HKEY_CLASSES_ROOT)->Text(), u"Hivekeep");
  EXPECT_EQ(Query(u"ServiceParameters", kAppIdKey, HKEY_CLASSES_ROOT)->Text(), u"-Service");
  EXPECT_EQ(Query(u"AppID", u"AppID\\Hivekeep.EXE", HKEY_CLASSES_ROOT)->Text(),
            u"{C1B905A7-9EB5-4984-B5CE-5EF3806D9990}");
  EXPECT_EQ(Query(nullptr, u"TypeLib\\{78583802-1DF1-496E-B792-4493964A805F}\\1.0", HKEY_CLASSES_ROOT)->Text(),
            u"Hivekeep 1.0 Type Library");

  // Again: the installed service stays as it is.
  EXPECT_EQ(Hivekeep("/Service"), 0);
  EXPECT_EQ(State(), SERVICE_STOPPED);

  // /RegServer: no service, no "LocalService"; started by hand it then runs as a plain process.
  EXPECT_EQ(Hivekeep("/RegServer"), 0);
  EXPECT_EQ(State(), 0u);
  EXPECT_FALSE(Query(u"LocalService", kAppIdKey, HKEY_CLASSES_ROOT).has_value());

  // /UnregServer: nothing of the registration is left.
  ASSERT_EQ(Hivekeep("/Service"), 0);
  EXPECT_EQ(Hivekeep("/UnregServer"), 0);
  EXPECT_EQ(State(), 0u);
  EXPECT_FALSE(KeyExists(kAppIdKey, HKEY_CLASSES_ROOT));
  EXPECT_FALSE(KeyExists(u"AppID\\Hivekeep.EXE", HKEY_CLASSES_ROOT));
  EXPECT_FALSE(KeyExists(u"TypeLib\\{78583802-1DF1-496E-B792-4493964A805F}", HKEY_CLASSES_ROOT));
  EXPECT_FALSE(KeyExists(u"SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\Hivekeep"));
}

TEST_F(ServiceTest, StopProtocol) {
  ASSERT_EQ(SetText(u"LogFile", u""), ERROR_SUCCESS);
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_TRUE(KeyExists(u"SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\Hivekeep"));

  // Before any request the manager refuses STOP; the service logs nothing.
  std::size_t mark = Records().size();
  DWORD error = 0;
  EXPECT_FALSE(Stop(&error));
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_SERVICE_CONTROL));
  EXPECT_EQ(State(), SERVICE_RUNNING);
  // PAUSE is never accepted; INTERROGATE reaches the handler and does nothing; an unknown
  // control is a bad request, told to the event log.
  {
    UniqueScHandle service = Open();
    SERVICE_STATUS status;
    EXPECT_FALSE(ControlService(service.get(), SERVICE_CONTROL_PAUSE, &status));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SERVICE_CONTROL));
    EXPECT_TRUE(ControlService(service.get(), SERVICE_CONTROL_INTERROGATE, &status));
    EXPECT_EQ(status.dwControlsAccepted, SERVICE_ACCEPT_SHUTDOWN);
    EXPECT_TRUE(ControlService(service.get(), 200, &status));
  }
  // The watcher may still be waking for the first cycle's last CleanupRunning write; those
  // wake-ups are not the controls' doing.
  std::vector<std::string> sinceControls = Since(mark);
  std::erase(sinceControls,
             "CheckForStopServiceRequest - Thread Callback: WaitForSingleObject was Hit with a code WAIT_OBJECT_0");
  EXPECT_EQ(sinceControls, std::vector<std::string>{});
  EXPECT_EQ(State(), SERVICE_RUNNING);
  EXPECT_EQ(Events(), (std::vector<std::string>{"The Service Description was added.", "Service started.",
                                                "Bad service request."}));

  // /EnableStop creates the request; the watcher makes the service stoppable and ends.
  mark = Records().size();
  EXPECT_EQ(Hivekeep("/EnableStop"), 0);
  ASSERT_TRUE(WaitForRecord(Log(), L(142, 153)));
  EXPECT_EQ(Since(mark, false), std::vector<std::string>{L(172, 177)});
  EXPECT_EQ(Since(mark, true), (std::vector<std::string>{L(142, 143), L(137, 138), L(142, 153)}));
  EXPECT_TRUE(Query(u"StopService").has_value());

  // A second request while the value is there changes nothing.
  mark = Records().size();
  EXPECT_EQ(Hivekeep("/EnableStop"), 0);
  EXPECT_EQ(Since(mark), std::vector<std::string>{L(172, 178)});

  // STOP is accepted now; the watcher has ended, so there is nothing to end.
  mark = Records().size();
  ASSERT_TRUE(Stop(&error)) << error;
  ASSERT_TRUE(WaitForState(SERVICE_STOPPED));
  EXPECT_EQ(Since(mark), (std::vector<std::string>{L(128, 147), L(128, 161), L(128, 148), kExitBanner}));
  EXPECT_FALSE(Query(u"StopService").has_value());
  EXPECT_EQ(Events().back(), "Service stopped.");

  // Against a stopped service both options fail.
  mark = Records().size();
  EXPECT_EQ(Hivekeep("/EnableStop"), kExitFail);
  EXPECT_EQ(Hivekeep("/StopService"), kExitFail);
  EXPECT_EQ(Since(mark), (std::vector<std::string>{L(172, 180), L(173, 184)}));

  // /StopService on a running service: the request, then STOP until the service accepts it.
  ASSERT_NO_FATAL_FAILURE(Start());
  mark = Records().size();
  EXPECT_EQ(Hivekeep("/StopService"), 0);
  ASSERT_TRUE(WaitForState(SERVICE_STOPPED));
  // The command: the request, then refusals and retries in turn until STOP is accepted.
  const std::vector<std::string> command = Since(mark, false);
  ASSERT_GE(command.size(), 2u);
  EXPECT_EQ(command.front(), L(172, 177));
  EXPECT_EQ(command.back(), L(173, 174));
  for (std::size_t i = 1; i + 1 < command.size(); ++i) EXPECT_EQ(command[i], L(173, i % 2 == 1 ? 175 : 176)) << i;
  EXPECT_EQ(command.size() % 2, 0u);
  // The service: made stoppable by its watcher, then stopped.
  EXPECT_EQ(Since(mark, true), (std::vector<std::string>{L(142, 143), L(137, 138), L(142, 153), L(128, 147),
                                                         L(128, 161), L(128, 148), kExitBanner}));
}

TEST_F(ServiceTest, ShutdownSavesTheHiveThatBootMakesLive) {
  ASSERT_TRUE(fs::copy_file(HIVESWAP_DLL, root_.path() + "/system32/Hiveswap.dll"));
  ASSERT_EQ(SetText(u"LogFile", u""), ERROR_SUCCESS);
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_GE(Find(Records(), L(104, 169)), 0);
  EXPECT_EQ(Query(u"DllName", u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\\Notify\\Hiveswap")->Text(),
            u"Hiveswap.dll");

  // A key that the shutdown copy holds.
  const char16_t* kBefore = u"SYSTEM\\HivekeepTestBeforeShutdown";
  UniqueKey key;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kBefore, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.out(), nullptr),
            ERROR_SUCCESS);
  key.reset();

  const std::size_t mark = Records().size();
  std::string output;
  ASSERT_EQ(Shell(std::string(PLAT_TOOL) + " shutdown", &output), 0) << output;
  ASSERT_TRUE(WaitForRecord(Log(), kExitBanner, 1));
  EXPECT_EQ(Since(mark), (std::vector<std::string>{L(128, 149), L(142, 143), L(137, 138), L(142, 153), L(128, 165),
                                                   L(128, 146), L(126, 108), L(126, 109), L(128, 111), kExitBanner}));
  EXPECT_FALSE(Query(u"StopService").has_value());

  const std::string copy = root_.BackupDir() + "/System";
  std::string check;
  EXPECT_EQ(Shell("sqlite3 '" + copy + "' 'PRAGMA integrity_check'", &check), 0);
  EXPECT_EQ(check, "ok\n");

  // A key made after the save is not in the copy: after the next start it is gone.
  const char16_t* kAfter = u"SYSTEM\\HivekeepTestAfterShutdown";
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kAfter, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.out(), nullptr),
            ERROR_SUCCESS);
  key.reset();
  ASSERT_EQ(Shell(std::string(PLAT_TOOL) + " boot", &output), 0) << output;
  // This process still holds the hive it opened before the boot; a new process sees the live one.
  EXPECT_EQ(Shell(std::string(PLAT_TOOL) + " reg query 'HKLM\\SYSTEM\\HivekeepTestBeforeShutdown'"), 0);
  EXPECT_NE(Shell(std::string(PLAT_TOOL) + " reg query 'HKLM\\SYSTEM\\HivekeepTestAfterShutdown'"), 0);
  EXPECT_TRUE(fs::exists(root_.BackupDir() + "/System.old"));
  // The boot started the automatic service again, on the replaced hive.
  ASSERT_TRUE(WaitForRecord(Log(), L(104, 115), 2));
}

// A stop request left from an earlier run (a /StopService that came while the service was
// already on its way out) is gone once the service starts again, and does not make the new run
// stoppable when the watcher next wakes.
TEST_F(ServiceTest, AStaleStopRequestIsClearedByTheNextStart) {
  ASSERT_EQ(SetText(u"LogFile", u""), ERROR_SUCCESS);
  ASSERT_EQ(SetText(u"StopService", u""), ERROR_SUCCESS);
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_FALSE(Query(u"StopService").has_value());
  const std::vector<std::string> records = Records();
  const int wakes = static_cast<int>(std::count(records.begin(), records.end(), L(142, 143)));
  ASSERT_EQ(SetText(u"Unrelated", u"x"), ERROR_SUCCESS);
  ASSERT_TRUE(WaitForRecord(Log(), L(142, 143), wakes + 1));
  DWORD error = 0;
  EXPECT_FALSE(Stop(&error));
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_SERVICE_CONTROL));
}

TEST_F(ServiceTest, ShutdownAfterAStopRequest) {
  ASSERT_EQ(SetText(u"LogFile", u""), ERROR_SUCCESS);
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(Hivekeep("/EnableStop"), 0);
  ASSERT_TRUE(WaitForRecord(Log(), L(142, 153)));
  const std::size_t mark = Records().size();
  std::string output;
  ASSERT_EQ(Shell(std::string(PLAT_TOOL) + " shutdown", &output), 0) << output;
  ASSERT_TRUE(WaitForRecord(Log(), kExitBanner, 1));
  // No creation line (the value is there) and nothing to end (the watcher has ended).
  EXPECT_EQ(Since(mark),
            (std::vector<std::string>{L(128, 165), L(128, 146), L(126, 108), L(126, 109), L(128, 111), kExitBanner}));
}

}  // namespace
}  // namespace hivekeep_test
