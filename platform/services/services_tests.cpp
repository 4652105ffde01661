// The service control manager with real service processes in a temporary platform root.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/handles.h"
#include "platform/core/root.h"
#include "platform/core/text.h"
#include "platform/eventlog/eventlog.h"
#include "platform/registry/registry.h"
#include "platform/services/admin.h"
#include "platform/services/run_state.h"
#include "platform/services/sc_handle.h"
#include "platform/services/services.h"
#include "platform/services/system.h"

extern char** environ;

namespace {

constexpr int kBoundMs = 30000;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs a program to its end (killed after the bound) with standard output and error
// captured; its exit code, or -1.
int RunProgram(const std::vector<std::string>& args, std::string* output = nullptr) {
  int pipe[2];
  if (pipe2(pipe, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe[1]);
  if (rc != 0) {
    close(pipe[0]);
    return -1;
  }
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs * 2);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{pipe[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    char chunk[4096];
    const ssize_t n = read(pipe[0], chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  close(pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (output != nullptr) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void SetString(HKEY root, const std::u16string& path, const char16_t* value, DWORD type, const std::u16string& text) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, value, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>((text.size() + 1) * 2)),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

// Polls `done` until it holds; false when it has not after the bound.
template <class F>
bool WaitUntil(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A fresh platform root per test; services still running at the end are ended, and what
// their sanitizers reported fails the test.
class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/plat-services-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("PLAT_ROOT", root_.c_str(), 1);
    manager_ = UniqueScHandle(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ASSERT_TRUE(manager_);
  }

  void TearDown() override {
    std::vector<std::u16string> names;
    EnumServiceNames(manager_.get(), &names);
    for (const auto& name : names) {
      const svc::ServicePaths paths = svc::PathsOf(name);
      svc::StatusRecord record;
      if (svc::IsRunning(paths.lock) && svc::ReadStatus(paths.status, &record)) svc::KillServiceProcess(record);
      EXPECT_TRUE(WaitUntil([&] { return !svc::IsRunning(paths.lock); })) << ToUtf8(name);
      const std::string log = ReadFile(paths.log);
      EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
      EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
    }
    manager_ = UniqueScHandle();
    std::string rm = "rm -rf '" + root_ + "'";
    (void)!std::system(rm.c_str());
    unsetenv("PLAT_ROOT");
  }

  UniqueScHandle Create(const std::u16string& name, const std::string& mode = "normal",
                        DWORD start = SERVICE_DEMAND_START, const std::u16string& dependencies = u"") {
    const std::u16string path = ToUtf16(std::string(TEST_SERVICE) + " " + mode);
    std::u16string deps = dependencies;
    for (auto& c : deps)
      if (c == u',') c = u'\0';
    if (!deps.empty()) deps += u'\0';
    return UniqueScHandle(CreateServiceW(manager_.get(), name.c_str(), nullptr, SERVICE_ALL_ACCESS,
                                         SERVICE_WIN32_OWN_PROCESS, start, SERVICE_ERROR_NORMAL, path.c_str(), nullptr,
                                         nullptr, deps.empty() ? nullptr : deps.c_str(), nullptr, nullptr));
  }

  static SERVICE_STATUS Status(SC_HANDLE service) {
    SERVICE_STATUS status{};
    EXPECT_TRUE(QueryServiceStatus(service, &status)) << GetLastError();
    return status;
  }

  bool WaitForState(SC_HANDLE service, DWORD state) {
    return WaitUntil([&] { return Status(service).dwCurrentState == state; });
  }

  std::string Controls(const std::string& name) { return ReadFile(root_ + "/" + name + ".controls"); }

  static ServiceRunState RunState(SC_HANDLE service) {
    ServiceRunState state;
    EXPECT_TRUE(QueryServiceRunState(service, &state)) << GetLastError();
    return state;
  }

  UniqueScHandle Open(const std::u16string& name, DWORD access) {
    return UniqueScHandle(OpenServiceW(manager_.get(), name.c_str(), access));
  }

  // The service started and reporting RUNNING.
  void StartRunning(SC_HANDLE service) {
    ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(WaitForState(service, SERVICE_RUNNING));
  }

  // STOP made acceptable and sent; returns once the service reports STOPPED.
  void Stop(SC_HANDLE service) {
    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(service, 128, &status)) << GetLastError();
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
    ASSERT_TRUE(WaitForState(service, SERVICE_STOPPED));
  }

  static bool KeyExists(const std::u16string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
  }

  std::string root_;
  UniqueScHandle manager_;
};

TEST_F(ServicesTest, StopIsRefusedUntilTheServiceAcceptsIt) {
  UniqueScHandle service = Create(u"Keeper");
  ASSERT_TRUE(service);
  ASSERT_TRUE(StartServiceW(service.get(), 0, nullptr)) << GetLastError();
  ASSERT_TRUE(WaitForState(service.get(), SERVICE_RUNNING));
  EXPECT_EQ(Status(service.get()).dwControlsAccepted, SERVICE_ACCEPT_SHUTDOWN);

  SERVICE_STATUS status{};
  EXPECT_FALSE(ControlService(service.get(), SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SERVICE_CONTROL));
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(Controls("Keeper"), "") << "a refused control never reaches the handler";
  // INTERROGATE needs no acceptance.
  ASSERT_TRUE(ControlService(service.get(), SERVICE_CONTROL_INTERROGATE, &status)) << GetLastError();
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);

  ASSERT_TRUE(ControlService(service.get(), 128, &status)) << GetLastError();
  EXPECT_EQ(status.dwControlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
  ASSERT_TRUE(ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) << GetLastError();
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOP_PENDING);
  EXPECT_EQ(Controls("Keeper"), "4 dispatcher\n128 dispatcher\n1 dispatcher\n");
  ASSERT_TRUE(WaitForState(service.get(), SERVICE_STOPPED));
  EXPECT_EQ(Status(service.get()).dwWin32ExitCode, 0u);

  EXPECT_FALSE(ControlService(service.get(), SERVICE_CONTROL_INTERROGATE, &status));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
}

TEST_F(ServicesTest, KilledServiceIsStoppedWithItsExitCodeAndStartsAgain) {
  UniqueScHandle service = Create(u"Victim");
  ASSERT_TRUE(service);
  StartRunning(service.get());
  const DWORD pid = RunState(service.get()).processId;
  ASSERT_GT(pid, 1u);
  ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return !RunState(service.get()).running; }));
  const ServiceRunState dead = RunState(service.get());
  EXPECT_FALSE(dead.running);
  EXPECT_EQ(dead.status.dwWin32ExitCode, static_cast<DWORD>(ERROR_PROCESS_ABORTED));
  EXPECT_EQ(dead.status.dwServiceSpecificExitCode, 128u + SIGKILL);
  EXPECT_EQ(dead.processExit, 128 + SIGKILL);
  EXPECT_EQ(dead.lastProcessId, pid);
  SERVICE_STATUS status{};
  EXPECT_FALSE(ControlService(service.get(), SERVICE_CONTROL_INTERROGATE, &status));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));

  StartRunning(service.get());
  EXPECT_NE(RunState(service.get()).processId, pid);
}

// Everything that watched the service is gone (its supervisor killed with it): the record
// still says RUNNING, yet the service is seen stopped and starts again.
TEST_F(ServicesTest, LostSupervisorLeavesNoStaleRunningState) {
  UniqueScHandle service = Create(u"Orphan");
  ASSERT_TRUE(service);
  StartRunning(service.get());
  const svc::ServicePaths paths = svc::PathsOf(u"Orphan");
  svc::StatusRecord record;
  ASSERT_TRUE(svc::ReadStatus(paths.status, &record));
  ASSERT_GT(record.hostPid, 1);
  ASSERT_EQ(kill(record.hostPid, SIGKILL), 0);
  ASSERT_TRUE(svc::KillServiceProcess(record));
  ASSERT_TRUE(WaitUntil([&] { return !svc::IsRunning(paths.lock); }));
  ASSERT_TRUE(svc::ReadStatus(paths.status, &record));
  EXPECT_EQ(record.status.dwCurrentState, SERVICE_RUNNING) << "nothing was left to record the end";

  const SERVICE_STATUS status = Status(service.get());
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(ERROR_PROCESS_ABORTED));
  StartRunning(service.get());
}

// Field `n` (3: the state, 4: the parent) of /proc/<pid>/stat; empty when it cannot be read.
std::string StatField(int pid, int n) {
  std::string text = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  for (int i = 3; i <= n && fields >> field; ++i) {}
  return field;
}

std::vector<int> AllProcesses() {
  std::vector<int> pids;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") == std::string::npos) pids.push_back(std::stoi(name));
  }
  return pids;
}

// The live processes other than this one whose environment names `root` as PLAT_ROOT:
// supervisors, services and the plat commands of this test's root.
std::vector<int> ProcessesOfRoot(const std::string& root) {
  const std::string variable = "PLAT_ROOT=" + root;
  std::vector<int> found;
  for (const int pid : AllProcesses()) {
    if (pid == getpid()) continue;
    std::string environment = ReadFile("/proc/" + std::to_string(pid) + "/environ");
    std::replace(environment.begin(), environment.end(), '\0', '\n');
    if (("\n" + environment).find("\n" + variable + "\n") != std::string::npos) found.push_back(pid);
  }
  return found;
}

bool IsSupervisor(int pid) {
  std::error_code error;
  const std::string exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
  return exe.ends_with("/plat_service_host");
}

// A supervisor this process started and that has not ended; 0 when there is none.
int ChildSupervisor() {
  for (const int pid : AllProcesses())
    if (StatField(pid, 4) == std::to_string(getpid()) && IsSupervisor(pid)) return pid;
  return 0;
}

// The supervisor stopped (SIGSTOP) once its service has reported STOPPED and ended, before it
// lets go of the run lock: the next start ends that supervisor and starts the service, rather
// than finding it running for ever while every query shows it stopped.
TEST_F(ServicesTest, ASupervisorStoppedAfterItsServiceEndedDoesNotBlockTheNextStart) {
  UniqueScHandle service = Create(u"Held");
  ASSERT_TRUE(service);
  StartRunning(service.get());
  const svc::ServicePaths paths = svc::PathsOf(u"Held");
  svc::StatusRecord record;
  ASSERT_TRUE(svc::ReadStatus(paths.status, &record));
  const int host = static_cast<int>(syscall(SYS_pidfd_open, record.hostPid, 0));
  ASSERT_GE(host, 0);
  ASSERT_EQ(syscall(SYS_pidfd_send_signal, host, SIGSTOP, nullptr, 0), 0);
  Stop(service.get());
  // The service has ended (it waits as a zombie for its stopped parent); its supervisor holds on.
  EXPECT_TRUE(WaitUntil([&] { return StatField(record.pid, 3) == "Z"; }));
  EXPECT_TRUE(svc::IsRunning(paths.lock));

  const BOOL started = StartServiceW(service.get(), 0, nullptr);
  const DWORD error = GetLastError();
  if (!started) syscall(SYS_pidfd_send_signal, host, SIGKILL, nullptr, 0);
  EXPECT_TRUE(started) << error;
  EXPECT_TRUE(WaitReadable(host, kBoundMs)) << "the stopped supervisor still lives";
  close(host);
  if (started) EXPECT_TRUE(WaitForState(service.get(), SERVICE_RUNNING));
}

struct InterruptedStart {
  const char* what;
  const char* step;  // where the supervisor stops itself (host.cpp)
  const char* end;   // kill: the supervisor is killed there; stop, shutdown: the start is ended so
};

void PrintTo(const InterruptedStart& c, std::ostream* os) { *os << c.what; }

class InterruptedStartTest : public ServicesTest, public ::testing::WithParamInterface<InterruptedStart> {};

// A start held at a step of the supervisor, then its supervisor killed there or the start ended
// by a stop or a shutdown: nothing of it is left, and the service starts again.
TEST_P(InterruptedStartTest, LeavesNoProcessAndAStartableService) {
  const InterruptedStart& c = GetParam();
  UniqueScHandle service = Create(u"Fragile");
  ASSERT_TRUE(service);
  setenv("PLAT_TEST_HOST_STOP", c.step, 1);
  BOOL started = TRUE;
  DWORD error = 0;
  std::thread starter([&] {
    started = StartServiceW(service.get(), 0, nullptr);
    error = GetLastError();
  });
  int host = 0;
  const bool held = WaitUntil([&] {
    host = ChildSupervisor();
    return host != 0 && StatField(host, 3) == "T";
  });
  unsetenv("PLAT_TEST_HOST_STOP");
  if (held) {
    const std::string end = c.end;
    if (end == "kill") {
      EXPECT_EQ(kill(host, SIGKILL), 0);
    } else if (end == "stop") {
      SERVICE_STATUS status{};
      EXPECT_TRUE(ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) << GetLastError();
      EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    } else {
      std::string output;
      EXPECT_EQ(RunProgram({PLAT_TOOL, "shutdown"}, &output), 0) << output;
    }
  } else {
    if (host != 0) kill(host, SIGKILL);
  }
  starter.join();
  ASSERT_TRUE(held) << "the supervisor never stopped at " << c.step;
  EXPECT_FALSE(started);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_SERVICE_REQUEST_TIMEOUT));
  const svc::ServicePaths paths = svc::PathsOf(u"Fragile");
  EXPECT_TRUE(WaitUntil([&] { return ProcessesOfRoot(root_).empty() && !svc::IsRunning(paths.lock); }));
  EXPECT_EQ(Status(service.get()).dwCurrentState, SERVICE_STOPPED);
  StartRunning(service.get());
}

INSTANTIATE_TEST_SUITE_P(Cases, InterruptedStartTest,
                         ::testing::Values(InterruptedStart{"KilledAfterFork", "forked", "kill"},
                                           InterruptedStart{"KilledAtGate", "gate", "kill"},
                                           InterruptedStart{"StoppedAfterFork", "forked", "stop"},
                                           InterruptedStart{"StoppedAtGate", "gate", "stop"},
                                           InterruptedStart{"ShutdownAfterFork", "forked", "shutdown"},
                                           InterruptedStart{"ShutdownAtGate", "gate", "shutdown"}),
                         [](const auto& info) { return std::string(info.param.what); });

// Starts `name` `kills` times and kills its supervisor at a random moment of each start, up to
// `length` into it. Whatever a kill leaves running is the service process, on record; once that
// is ended, nothing holds the run lock.
void KillStarts(const std::u16string& name, int kills, std::chrono::microseconds length, unsigned seed) {
  UniqueScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  UniqueScHandle service(OpenServiceW(manager.get(), name.c_str(), SERVICE_ALL_ACCESS));
  ASSERT_TRUE(service) << GetLastError();
  const svc::ServicePaths paths = svc::PathsOf(name);
  std::minstd_rand random(seed);
  std::uint64_t lastHost = 0;
  for (int i = 0; i < kills; ++i) {
    std::thread starter([&] { StartServiceW(service.get(), 0, nullptr); });
    svc::StatusRecord record;
    // The starter puts each new supervisor on record before it may do anything.
    const bool spawned = WaitUntil([&] {
      return svc::ReadStatus(paths.status, &record) && record.hostPid > 1 && record.hostStartTime != lastHost;
    });
    if (spawned) {
      lastHost = record.hostStartTime;
      // Through a pidfd: a supervisor that has ended meanwhile is not confused with whatever
      // gets its number next, such as a thread of this process.
      const int host = static_cast<int>(syscall(SYS_pidfd_open, record.hostPid, 0));
      std::this_thread::sleep_for(std::chrono::microseconds(random() % (length.count() + 1)));
      if (host >= 0 && svc::ProcessStartTime(record.hostPid) == record.hostStartTime)
        syscall(SYS_pidfd_send_signal, host, SIGKILL, nullptr, 0);
      if (host >= 0) close(host);
    }
    starter.join();
    ASSERT_TRUE(spawned) << ToUtf8(name) << ": start " << i;
    if (svc::IsRunning(paths.lock) && svc::ReadStatus(paths.status, &record)) svc::KillServiceProcess(record);
    ASSERT_TRUE(WaitUntil([&] { return !svc::IsRunning(paths.lock); }))
        << ToUtf8(name) << ": start " << i << " left its run lock held";
  }
}

// Supervisors killed at random moments of starts, PLAT_TEST_START_KILLS of them (240 unless set),
// on eight services at once: nothing stays stuck, no process is left, every service starts.
TEST_F(ServicesTest, SupervisorsKilledAtRandomMomentsOfStartsLeaveNothingStuck) {
  const char* count = std::getenv("PLAT_TEST_START_KILLS");
  const int kills = count != nullptr ? std::atoi(count) : 240;
  const std::u16string names[] = {u"Battered0", u"Battered1", u"Battered2", u"Battered3",
                                  u"Battered4", u"Battered5", u"Battered6", u"Battered7"};
  for (const auto& name : names) ASSERT_TRUE(Create(name));
  // One whole start, to spread the kills over its length.
  UniqueScHandle first = Open(names[0], SERVICE_ALL_ACCESS);
  const auto before = std::chrono::steady_clock::now();
  StartRunning(first.get());
  const auto length = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - before);
  svc::StatusRecord record;
  ASSERT_TRUE(svc::ReadStatus(svc::PathsOf(names[0]).status, &record));
  ASSERT_TRUE(svc::KillServiceProcess(record));
  ASSERT_TRUE(WaitUntil([&] { return !svc::IsRunning(svc::PathsOf(names[0]).lock); }));

  std::vector<std::thread> killers;
  for (std::size_t i = 0; i < std::size(names); ++i)
    killers.emplace_back(KillStarts, names[i], kills / static_cast<int>(std::size(names)), length,
                         static_cast<unsigned>(getpid() + i));
  for (auto& k : killers) k.join();
  EXPECT_TRUE(WaitUntil([&] { return ProcessesOfRoot(root_).empty(); })) << ProcessesOfRoot(root_).size();
  for (const auto& name : names) StartRunning(Open(name, SERVICE_ALL_ACCESS).get());
}

TEST_F(ServicesTest, ServiceGetsRootTimerScaleSystemDirectoryAndArgumentsOnly) {
  setenv("PLAT_TIMER_SCALE", "7", 1);
  setenv("HOME", "/nonexistent-home", 1);
  UniqueScHandle service = Create(u"Env");
  ASSERT_TRUE(service);
  LPCWSTR args[] = {u"first", u"second"};
  ASSERT_TRUE(StartServiceW(service.get(), 2, args)) << GetLastError();
  unsetenv("PLAT_TIMER_SCALE");
  ASSERT_TRUE(WaitForState(service.get(), SERVICE_RUNNING));
  char real[PATH_MAX];
  ASSERT_NE(realpath(root_.c_str(), real), nullptr);
  const std::string log = ReadFile(svc::PathsOf(u"Env").log);
  EXPECT_NE(log.find("cwd=" + std::string(real) + "/system32\n"), std::string::npos) << log;
  EXPECT_NE(log.find("PLAT_TIMER_SCALE=7\n"), std::string::npos) << log;
  EXPECT_NE(log.find("HOME=(none)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("arguments: first second\n"), std::string::npos) << log;
}

// The descriptors of a process, as the targets of their links.
std::vector<std::string> OpenFiles(int pid) {
  std::vector<std::string> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
    files.push_back(std::filesystem::read_symlink(entry.path(), error).string());
  return files;
}

TEST_F(ServicesTest, CallersDescriptorsStayWithTheCaller) {
  const std::string marker = root_ + "/caller-only";
  // No close-on-exec, and above the descriptors a start maps.
  const int opened = open(marker.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(opened, 0);
  const int leaked = dup2(opened, 100);
  close(opened);
  ASSERT_EQ(leaked, 100);
  UniqueScHandle service = Create(u"Tidy");
  ASSERT_TRUE(service);
  StartRunning(service.get());
  close(leaked);
  svc::StatusRecord record;
  ASSERT_TRUE(svc::ReadStatus(svc::PathsOf(u"Tidy").status, &record));
  for (const int pid : {record.pid, record.hostPid}) {
    const std::vector<std::string> files = OpenFiles(pid);
    EXPECT_FALSE(files.empty()) << pid;
    for (const std::string& file : files) EXPECT_EQ(file.find("caller-only"), std::string::npos) << pid;
  }
}

TEST_F(ServicesTest, StartTwiceRunsOneProcess) {
  UniqueScHandle service = Create(u"Once");
  ASSERT_TRUE(service);
  // Two callers at once: one starts it, the other finds it running.
  BOOL results[2] = {};
  DWORD errors[2] = {};
  std::thread racers[2];
  for (int i = 0; i < 2; ++i)
    racers[i] = std::thread([&, i] {
      results[i] = StartServiceW(service.get(), 0, nullptr);
      errors[i] = GetLastError();
    });
  for (auto& t : racers) t.join();
  EXPECT_EQ(results[0] + results[1], 1) << errors[0] << " " << errors[1];
  EXPECT_EQ(errors[0] + errors[1], static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));
  ASSERT_TRUE(WaitForState(service.get(), SERVICE_RUNNING));
  EXPECT_FALSE(StartServiceW(service.get(), 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));
  EXPECT_EQ(ReadFile(root_ + "/started.log"), "Once\n");
  // The run state is the owner's alone, as everything below a private root.
  const auto mode = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  };
  const std::string run = root_ + "/run/services";
  EXPECT_EQ(mode(run), 0700u);
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(run)) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(mode(entry.path()), 0600u) << entry.path();
    ++files;
  }
  EXPECT_GT(files, 0);
}

struct DependencyCase {
  const char* what;
  std::u16string dependencies;  // of service "Top", comma-separated
  DWORD error;                  // of starting Top
  bool baseRuns;                // "Base" (demand start) runs afterwards
};

void PrintTo(const DependencyCase& c, std::ostream* os) { *os << c.what; }

class DependencyTest : public ServicesTest, public ::testing::WithParamInterface<DependencyCase> {};

TEST_P(DependencyTest, DependenciesStartFirst) {
  const DependencyCase& c = GetParam();
  ASSERT_TRUE(Create(u"Base"));
  ASSERT_TRUE(Create(u"Off", "normal", SERVICE_DISABLED));
  ASSERT_TRUE(Create(u"Loop", "normal", SERVICE_DEMAND_START, u"Top"));
  UniqueScHandle top = Create(u"Top", "normal", SERVICE_DEMAND_START, c.dependencies);
  ASSERT_TRUE(top);
  const BOOL started = StartServiceW(top.get(), 0, nullptr);
  EXPECT_EQ(started ? 0u : GetLastError(), c.error);
  UniqueScHandle base = Open(u"Base", SERVICE_QUERY_STATUS);
  EXPECT_EQ(RunState(base.get()).running, c.baseRuns);
  if (c.error == 0) {
    EXPECT_EQ(ReadFile(root_ + "/started.log"), c.baseRuns ? "Base\nTop\n" : "Top\n");
  } else {
    EXPECT_FALSE(RunState(top.get()).running);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DependencyTest,
    ::testing::Values(DependencyCase{"OnDemandService", u"Base", 0, true},
                      DependencyCase{"OnBuiltInRpc", u"RPCSS", 0, false},
                      DependencyCase{"OnBoth", u"RPCSS,Base", 0, true},
                      DependencyCase{"OnMissingService", u"Base,Missing", ERROR_SERVICE_DEPENDENCY_FAIL, true},
                      DependencyCase{"OnDisabledService", u"Off", ERROR_SERVICE_DEPENDENCY_FAIL, false},
                      DependencyCase{"InACycle", u"Loop", ERROR_SERVICE_DEPENDENCY_FAIL, false}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(ServicesTest, DispatcherOutsideAStartedServiceFailsAtOnce) {
  WCHAR name[] = u"x";
  const SERVICE_TABLE_ENTRYW table[] = {{name, [](DWORD, LPWSTR*) {}}, {nullptr, nullptr}};
  EXPECT_FALSE(StartServiceCtrlDispatcherW(table));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
  EXPECT_EQ(RegisterServiceCtrlHandlerW(name, [](DWORD) {}), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, 0, 0, 0, 0, 0};
  EXPECT_FALSE(SetServiceStatus(nullptr, &status));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // The service program run by hand, as an administrator might.
  std::string output;
  EXPECT_EQ(RunProgram({TEST_SERVICE}, &output), 3);
  EXPECT_NE(output.find("dispatcher: 1063"), std::string::npos) << output;
}

TEST_F(ServicesTest, ProgramThatNeverConnectsOrDoesNotExist) {
  UniqueScHandle quitter = Create(u"Quitter", "exit-at-once");
  ASSERT_TRUE(quitter);
  EXPECT_FALSE(StartServiceW(quitter.get(), 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_REQUEST_TIMEOUT));
  ASSERT_TRUE(WaitUntil([&] { return !RunState(quitter.get()).running; }));
  EXPECT_EQ(RunState(quitter.get()).processExit, 7);
  EXPECT_EQ(Status(quitter.get()).dwWin32ExitCode, static_cast<DWORD>(ERROR_PROCESS_ABORTED));

  UniqueScHandle missing(CreateServiceW(manager_.get(), u"Missing", nullptr, SERVICE_ALL_ACCESS,
                                        SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                        u"/nonexistent/program", nullptr, nullptr, nullptr, nullptr, nullptr));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(StartServiceW(missing.get(), 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  ASSERT_TRUE(WaitUntil([&] { return !RunState(missing.get()).running; }));
  EXPECT_EQ(Status(missing.get()).dwWin32ExitCode, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(ServicesTest, DeletingARunningServiceMarksItUntilItStops) {
  UniqueScHandle service = Create(u"Doomed");
  ASSERT_TRUE(service);
  StartRunning(service.get());
  const std::u16string key = u"SYSTEM\\CurrentControlSet\\Services\\Doomed";
  ASSERT_TRUE(DeleteService(service.get())) << GetLastError();
  EXPECT_TRUE(KeyExists(key));
  EXPECT_FALSE(DeleteService(service.get()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
  EXPECT_FALSE(Create(u"Doomed"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
  // Still there to be stopped.
  UniqueScHandle again = Open(u"Doomed", SERVICE_ALL_ACCESS);
  ASSERT_TRUE(again);
  Stop(again.get());
  EXPECT_FALSE(StartServiceW(again.get(), 0, nullptr));
  EXPECT_TRUE(GetLastError() == static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE) ||
              GetLastError() == static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST))
      << GetLastError();
  // The supervisor removes it when the process has ended, without anyone asking.
  EXPECT_TRUE(WaitUntil([&] { return !KeyExists(key); }));
  EXPECT_FALSE(Open(u"Doomed", SERVICE_QUERY_STATUS));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));

  // A stopped service goes at once.
  UniqueScHandle idle = Create(u"Idle");
  ASSERT_TRUE(idle);
  ASSERT_TRUE(DeleteService(idle.get()));
  EXPECT_FALSE(KeyExists(u"SYSTEM\\CurrentControlSet\\Services\\Idle"));
}

// A delete that marks the service while a start waits for its run lock: the start, once it
// has the lock, finds the mark, starts nothing and removes the service.
TEST_F(ServicesTest, StartAfterAConcurrentDeleteStartsNothing) {
  UniqueScHandle service = Create(u"Racing");
  ASSERT_TRUE(service);
  const svc::ServicePaths paths = svc::PathsOf(u"Racing");
  // Held as by a service on its way out, which a start waits for.
  svc::StatusRecord stopped;
  stopped.status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
  ASSERT_EQ(svc::WriteStatus(paths.status, stopped), 0u);
  int lockError = 0;
  UniqueFd held = svc::TakeRunLock(paths.lock, &lockError);
  ASSERT_TRUE(held) << lockError;
  const UniqueFd watch(inotify_init1(IN_CLOEXEC));
  ASSERT_TRUE(watch);
  ASSERT_GE(inotify_add_watch(watch.get(), paths.lock.c_str(), IN_OPEN), 0);
  BOOL started = TRUE;
  DWORD error = 0;
  std::thread starter([&] {
    started = StartServiceW(service.get(), 0, nullptr);
    error = GetLastError();
  });
  // The start opens the lock file once it has read the service, not marked yet.
  pollfd opened{watch.get(), POLLIN, 0};
  const bool waiting = poll(&opened, 1, kBoundMs) == 1;
  EXPECT_TRUE(waiting);
  EXPECT_TRUE(DeleteService(service.get())) << GetLastError();
  held.reset();
  starter.join();
  EXPECT_FALSE(started);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
  EXPECT_EQ(ReadFile(root_ + "/started.log"), "");
  EXPECT_FALSE(KeyExists(u"SYSTEM\\CurrentControlSet\\Services\\Racing"));
  EXPECT_TRUE(WaitUntil([&] { return ProcessesOfRoot(root_).empty(); }));
}

TEST_F(ServicesTest, ConfigurationRoundTrip) {
  UniqueScHandle service = Create(u"Configured", "normal", SERVICE_AUTO_START, u"RPCSS,Base");
  ASSERT_TRUE(service);
  DWORD needed = 0;
  EXPECT_FALSE(QueryServiceConfigW(service.get(), nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  std::vector<std::uint64_t> buffer((needed + 7) / 8);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  EXPECT_FALSE(QueryServiceConfigW(service.get(), config, needed - 1, &needed));
  ASSERT_TRUE(QueryServiceConfigW(service.get(), config, needed, &needed)) << GetLastError();
  EXPECT_EQ(config->dwServiceType, SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(config->dwStartType, SERVICE_AUTO_START);
  EXPECT_EQ(ToUtf8(WideView(config->lpBinaryPathName)), std::string(TEST_SERVICE) + " normal");
  EXPECT_EQ(std::u16string(config->lpDependencies, 11), std::u16string(u"RPCSS\0Base\0\0", 11));
  EXPECT_EQ(ToUtf8(WideView(config->lpServiceStartName)), "LocalSystem");
  EXPECT_EQ(ToUtf8(WideView(config->lpDisplayName)), "Configured");

  std::u16string text = u"Keeps things tidy.";
  SERVICE_DESCRIPTIONW description{text.data()};
  ASSERT_TRUE(ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &description));
  BYTE raw[256];
  ASSERT_TRUE(QueryServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, raw, sizeof raw, &needed));
  EXPECT_EQ(WideView(reinterpret_cast<SERVICE_DESCRIPTIONW*>(raw)->lpDescription), text);

  EXPECT_FALSE(Create(u"configured"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_EXISTS));
  EXPECT_FALSE(Create(u"rpcss"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_EXISTS));

  // The built-in RPC service runs always, and can be neither stopped nor deleted.
  UniqueScHandle rpc = Open(u"RpcSs", SERVICE_ALL_ACCESS);
  ASSERT_TRUE(rpc);
  EXPECT_EQ(Status(rpc.get()).dwCurrentState, SERVICE_RUNNING);
  SERVICE_STATUS status{};
  EXPECT_FALSE(ControlService(rpc.get(), SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SERVICE_CONTROL));
  EXPECT_FALSE(StartServiceW(rpc.get(), 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));
  EXPECT_FALSE(DeleteService(rpc.get()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(ServicesTest, CreateChecksItsInput) {
  struct Case {
    const char* what;
    std::u16string name;
    DWORD type, start;
    const char16_t* path;
    const char16_t* account;
    DWORD error;
  };
  const Case cases[] = {
      {"empty name", u"", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, u"/bin/true", nullptr, ERROR_INVALID_NAME},
      {"slash", u"a/b", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, u"/bin/true", nullptr, ERROR_INVALID_NAME},
      {"backslash", u"a\\b", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, u"/bin/true", nullptr,
       ERROR_INVALID_NAME},
      {"dot dot", u"..", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, u"/bin/true", nullptr, ERROR_INVALID_NAME},
      {"too long", std::u16string(257, u'a'), SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, u"/bin/true", nullptr,
       ERROR_INVALID_NAME},
      {"driver type", u"Drv", 1, SERVICE_DEMAND_START, u"/bin/true", nullptr, ERROR_INVALID_PARAMETER},
      {"boot start", u"Boot", SERVICE_WIN32_OWN_PROCESS, 0, u"/bin/true", nullptr, ERROR_INVALID_PARAMETER},
      {"no program", u"Empty", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, u"", nullptr, ERROR_INVALID_PARAMETER},
      {"other account", u"Acct", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, u"/bin/true", u"someone",
       ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SC_HANDLE h = CreateServiceW(manager_.get(), c.name.c_str(), nullptr, SERVICE_ALL_ACCESS, c.type, c.start,
                                 SERVICE_ERROR_NORMAL, c.path, nullptr, nullptr, nullptr, c.account, nullptr);
    EXPECT_EQ(h, nullptr) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  // A long name is fine as long as it is valid: its run files are named by a hash.
  UniqueScHandle longName = Create(std::u16string(200, u'\u00e9'));
  ASSERT_TRUE(longName) << GetLastError();
  StartRunning(longName.get());
}

TEST_F(ServicesTest, HandlesWithoutTheRightAreRefused) {
  ASSERT_TRUE(Create(u"Guarded"));
  UniqueScHandle connectOnly(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  ASSERT_TRUE(connectOnly);
  UniqueScHandle queryOnly = Open(u"Guarded", SERVICE_QUERY_STATUS);
  UniqueScHandle startOnly = Open(u"Guarded", SERVICE_START);
  ASSERT_TRUE(queryOnly);
  ASSERT_TRUE(startOnly);
  struct Case {
    const char* what;
    std::function<BOOL()> call;
  };
  SERVICE_STATUS status{};
  DWORD needed = 0;
  BYTE buffer[512];
  std::u16string text = u"x";
  SERVICE_DESCRIPTIONW description{text.data()};
  std::vector<std::u16string> names;
  const Case cases[] = {
      {"create without CREATE_SERVICE",
       [&] {
         return CreateServiceW(connectOnly.get(), u"New", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                               SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, u"/bin/true", nullptr, nullptr, nullptr,
                               nullptr, nullptr) != nullptr;
       }},
      {"list without ENUMERATE_SERVICE", [&] { return EnumServiceNames(connectOnly.get(), &names); }},
      {"start without START", [&] { return StartServiceW(queryOnly.get(), 0, nullptr); }},
      {"stop without STOP", [&] { return ControlService(queryOnly.get(), SERVICE_CONTROL_STOP, &status); }},
      {"user control without USER_DEFINED_CONTROL", [&] { return ControlService(queryOnly.get(), 128, &status); }},
      {"delete without DELETE", [&] { return DeleteService(queryOnly.get()); }},
      {"config without QUERY_CONFIG",
       [&] {
         return QueryServiceConfigW(queryOnly.get(), reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer), 512, &needed);
       }},
      {"description without CHANGE_CONFIG",
       [&] { return ChangeServiceConfig2W(queryOnly.get(), SERVICE_CONFIG_DESCRIPTION, &description); }},
      {"status without QUERY_STATUS", [&] { return QueryServiceStatus(startOnly.get(), &status); }},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(c.call()) << c.what;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << c.what;
  }
  EXPECT_FALSE(RunState(queryOnly.get()).running) << "nothing was started";
  // A manager handle is no service handle, and SHUTDOWN is the system's alone.
  EXPECT_FALSE(QueryServiceStatus(manager_.get(), &status));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  UniqueScHandle all = Open(u"Guarded", SERVICE_ALL_ACCESS);
  EXPECT_FALSE(ControlService(all.get(), SERVICE_CONTROL_SHUTDOWN, &status));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// Winlogon notification packages for start-up and shutdown: one by an expanded path, one by a
// name relative to the system directory (both the tests' package), one whose library is
// missing and one without the entry it names.
void RegisterPackages(const std::string& root) {
  WCHAR dir[1024];
  ASSERT_GT(GetSystemDirectoryW(dir, 1024), 0u);
  const std::string copy = root + "/system32/TestNotify.so";
  ASSERT_EQ(RunProgram({"/bin/cp", NOTIFY_PACKAGE, copy}), 0);
  const std::u16string notify = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\\Notify\\";
  struct Package {
    const char16_t* name;
    DWORD type;
    const char16_t* dll;
    const char16_t* startup;
  };
  const Package packages[] = {{u"Expanded", REG_EXPAND_SZ, u"%SystemRoot%\\system32\\TestNotify.dll", u"OnTestStartup"},
                              {u"Relative", REG_SZ, u"TestNotify.dll", u"OnTestStartup"},
                              {u"Broken", REG_EXPAND_SZ, u"Missing.dll", u"OnTestStartup"},
                              {u"NoEntry", REG_EXPAND_SZ, u"TestNotify.dll", u"NotThere"}};
  for (const Package& p : packages) {
    SetString(HKEY_LOCAL_MACHINE, notify + p.name, u"DllName", p.type, p.dll);
    SetString(HKEY_LOCAL_MACHINE, notify + p.name, u"Startup", REG_SZ, p.startup);
    SetString(HKEY_LOCAL_MACHINE, notify + p.name, u"Shutdown", REG_SZ, u"OnTestShutdown");
  }
}

// Whether the system unit counts `status` of plat boot as a start: 0, or one of the unit's
// SuccessExitStatus values.
bool UnitTakesAsStarted(int status) {
  if (status == 0) return true;
  std::istringstream unit(ReadFile(PLAT_UNIT_TEMPLATE));
  for (std::string line; std::getline(unit, line);) {
    if (line.rfind("SuccessExitStatus=", 0) != 0) continue;
    std::istringstream values(line.substr(line.find('=') + 1));
    for (std::string v; values >> v;)
      if (v == std::to_string(status)) return true;
  }
  return false;
}

std::vector<std::string> WinlogonEvents() {
  std::vector<EventLogEntry> entries;
  EXPECT_EQ(ReadEventLogEntries({u"Winlogon", 0}, &entries), ERROR_SUCCESS);
  std::vector<std::string> texts;
  for (const auto& e : entries) texts.push_back(ToUtf8(e.message));
  return texts;
}

TEST_F(ServicesTest, BootStartsAutomaticServicesAfterTheirDependenciesAndCallsPackages) {
  ASSERT_TRUE(Create(u"Base"));
  ASSERT_TRUE(Create(u"Top", "normal", SERVICE_AUTO_START, u"Base,RPCSS"));
  ASSERT_TRUE(Create(u"Manual"));
  ASSERT_TRUE(Create(u"Off", "normal", SERVICE_DISABLED));
  RegisterPackages(root_);

  std::string output;
  // The broken packages are failures, and stop nothing: the start is incomplete, which the
  // system unit takes as a start, so the services that started keep running under it.
  const int status = RunProgram({PLAT_TOOL, "boot"}, &output);
  EXPECT_EQ(status, 2) << output;
  EXPECT_TRUE(UnitTakesAsStarted(status)) << status;
  EXPECT_EQ(ReadFile(root_ + "/started.log"), "Base\nTop\n");
  UniqueScHandle top = Open(u"Top", SERVICE_QUERY_STATUS);
  ASSERT_TRUE(WaitForState(top.get(), SERVICE_RUNNING));
  EXPECT_FALSE(RunState(Open(u"Manual", SERVICE_QUERY_STATUS).get()).running);
  EXPECT_EQ(ReadFile(root_ + "/notify.log"), "startup\nstartup\n");
  const std::vector<std::string> events = WinlogonEvents();
  ASSERT_EQ(events.size(), 2u) << output;
  EXPECT_NE(events[0].find("Broken"), std::string::npos) << events[0];
  EXPECT_NE(events[1].find("NoEntry"), std::string::npos) << events[1];
  EXPECT_NE(output.find("NotThere"), std::string::npos) << output;
}

TEST_F(ServicesTest, APackageThatNeverReturnsHoldsUpNothing) {
  ASSERT_TRUE(Create(u"Auto", "normal", SERVICE_AUTO_START));
  RegisterPackages(root_);
  const std::u16string notify = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\\Notify\\";
  // Called between the two packages that note their start (packages go in name order).
  SetString(HKEY_LOCAL_MACHINE, notify + u"Hanging", u"DllName", REG_SZ, u"TestNotify.dll");
  SetString(HKEY_LOCAL_MACHINE, notify + u"Hanging", u"Startup", REG_SZ, u"OnTestHang");

  std::string output;
  // One package call may take 60 s / 60 here; RunProgram's bound ends a boot that waits for ever.
  const int status = RunProgram({"/usr/bin/env", "PLAT_TIMER_SCALE=60", PLAT_TOOL, "boot"}, &output);
  EXPECT_EQ(status, 2) << output;
  EXPECT_TRUE(UnitTakesAsStarted(status)) << status;
  EXPECT_NE(output.find("package Hanging, Startup entry OnTestHang did not return within 60 seconds"),
            std::string::npos)
      << output;
  EXPECT_EQ(ReadFile(root_ + "/notify.log"), "startup\nhang\nstartup\n") << "the package after it was called";
  UniqueScHandle started = Open(u"Auto", SERVICE_QUERY_STATUS);
  EXPECT_TRUE(WaitForState(started.get(), SERVICE_RUNNING));
  const std::vector<std::string> events = WinlogonEvents();
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const std::string& e) { return e.find("did not return") != std::string::npos; }),
            1)
      << output;
}

// A package entry that ends its process (here with SIGABRT) is a failure like any other: the
// packages after it are called, and the start goes on, its services kept.
TEST_F(ServicesTest, APackageThatCrashesTakesNothingDown) {
  ASSERT_TRUE(Create(u"Auto", "normal", SERVICE_AUTO_START));
  RegisterPackages(root_);
  const std::u16string notify = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\\Notify\\";
  SetString(HKEY_LOCAL_MACHINE, notify + u"Crashing", u"DllName", REG_SZ, u"TestNotify.dll");
  SetString(HKEY_LOCAL_MACHINE, notify + u"Crashing", u"Startup", REG_SZ, u"OnTestCrash");

  std::string output;
  const int status = RunProgram({PLAT_TOOL, "boot"}, &output);
  EXPECT_EQ(status, 2) << output;
  EXPECT_TRUE(UnitTakesAsStarted(status)) << status;
  EXPECT_NE(
      output.find("package Crashing, Startup entry OnTestCrash ended its process by signal " + std::to_string(SIGABRT)),
      std::string::npos)
      << output;
  EXPECT_EQ(ReadFile(root_ + "/notify.log"), "crash\nstartup\nstartup\n") << "the packages after it were called";
  UniqueScHandle started = Open(u"Auto", SERVICE_QUERY_STATUS);
  EXPECT_TRUE(WaitForState(started.get(), SERVICE_RUNNING));
  const std::vector<std::string> events = WinlogonEvents();
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const std::string& e) { return e.find("OnTestCrash") != std::string::npos; }),
            1)
      << output;
}

TEST_F(ServicesTest, ShutdownDeliversShutdownWaitsAndEndsWhatRemains) {
  SetString(HKEY_LOCAL_MACHINE, kControlKey, u"WaitToKillServiceTimeout", REG_SZ, u"5000");
  UniqueScHandle polite = Create(u"Polite");
  UniqueScHandle stubborn = Create(u"Stubborn", "ignore-shutdown");
  ASSERT_TRUE(polite);
  ASSERT_TRUE(stubborn);
  StartRunning(polite.get());
  StartRunning(stubborn.get());
  RegisterPackages(root_);

  std::string output;
  // Bounded by RunProgram: a shutdown that waited for the stubborn handler would not end.
  EXPECT_EQ(RunProgram({PLAT_TOOL, "shutdown"}, &output), 1) << output;
  EXPECT_EQ(ReadFile(root_ + "/notify.log"), "shutdown\nshutdown\nshutdown\n");
  EXPECT_EQ(Controls("Polite"), "5 dispatcher\nshutdown handled\n");
  EXPECT_EQ(Controls("Stubborn"), "5 dispatcher\n");
  for (SC_HANDLE service : {polite.get(), stubborn.get()}) {
    const ServiceRunState state = RunState(service);
    EXPECT_FALSE(state.running);
    EXPECT_EQ(state.status.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(state.processExit, 128 + SIGKILL);
  }
  EXPECT_NE(output.find("The Stubborn service was ended."), std::string::npos) << output;
}

// Starts a program with its output discarded and does not wait for it; its pid, or 0.
pid_t SpawnQuiet(const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : 0;
}

// While a plat boot or plat shutdown is at work, a plat shutdown says so and fails, and leaves
// the running service `name` alone: no second SHUTDOWN, no end.
void ExpectShutdownRefused(const std::string& root, const std::u16string& name) {
  std::string output;
  EXPECT_EQ(RunProgram({PLAT_TOOL, "shutdown"}, &output), 1) << output;
  EXPECT_NE(output.find("plat shutdown: another plat boot or plat shutdown is running"), std::string::npos) << output;
  const svc::ServicePaths paths = svc::PathsOf(name);
  EXPECT_TRUE(svc::IsRunning(paths.lock)) << "the service was ended";
  const std::string controls = ReadFile(root + "/" + ToUtf8(name) + ".controls");
  EXPECT_LE(std::count(controls.begin(), controls.end(), '5'), 1) << controls;
}

// True once the child `pid` has ended (collected); false when it has not within the bound.
bool WaitForExit(pid_t pid, int* status) {
  return WaitUntil([&] { return waitpid(pid, status, WNOHANG) == pid; });
}

// A shutdown is under way from the moment it begins: a second one, or a start (which would
// otherwise run on after the shutdown has passed that service), is refused until it ends.
TEST_F(ServicesTest, WhileAShutdownRunsASecondShutdownAndStartsAreRefused) {
  SetString(HKEY_LOCAL_MACHINE, kControlKey, u"WaitToKillServiceTimeout", REG_SZ, u"5000");
  UniqueScHandle stubborn = Create(u"Stubborn", "ignore-shutdown");
  ASSERT_TRUE(stubborn);
  StartRunning(stubborn.get());
  const pid_t first = SpawnQuiet({PLAT_TOOL, "shutdown"});
  ASSERT_NE(first, 0);
  // Held while it waits for the handler of its SHUTDOWN, before it ends anything.
  const bool delivered = WaitUntil([&] { return Controls("Stubborn").find("5 dispatcher") != std::string::npos; });
  kill(first, SIGSTOP);
  ASSERT_TRUE(delivered);
  ExpectShutdownRefused(root_, u"Stubborn");
  UniqueScHandle late = Create(u"Late");
  ASSERT_TRUE(late);
  EXPECT_FALSE(StartServiceW(late.get(), 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHUTDOWN_IN_PROGRESS));
  EXPECT_FALSE(RunState(late.get()).running);
  EXPECT_EQ(ReadFile(root_ + "/started.log"), "Stubborn\n");

  // The first one goes on and ends the service; nothing else reached it.
  kill(first, SIGCONT);
  int status = -1;
  ASSERT_TRUE(WaitForExit(first, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(Controls("Stubborn"), "5 dispatcher\n");
  EXPECT_FALSE(RunState(stubborn.get()).running);
  // Once it has ended, services start again.
  StartRunning(late.get());
}

TEST_F(ServicesTest, ShutdownDuringABootIsRefused) {
  ASSERT_TRUE(Create(u"Auto", "normal", SERVICE_AUTO_START));
  WCHAR dir[1024];
  ASSERT_GT(GetSystemDirectoryW(dir, 1024), 0u);
  ASSERT_EQ(RunProgram({"/bin/cp", NOTIFY_PACKAGE, root_ + "/system32/TestNotify.so"}), 0);
  const std::u16string hanging = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\\Notify\\Hanging";
  SetString(HKEY_LOCAL_MACHINE, hanging, u"DllName", REG_SZ, u"TestNotify.dll");
  SetString(HKEY_LOCAL_MACHINE, hanging, u"Startup", REG_SZ, u"OnTestHang");
  const pid_t boot = SpawnQuiet({PLAT_TOOL, "boot"});
  ASSERT_NE(boot, 0);
  // The boot has started its services and waits in a package.
  const bool inPackage = WaitUntil([&] { return ReadFile(root_ + "/notify.log") == "hang\n"; });
  if (!inPackage) kill(boot, SIGKILL);
  ASSERT_TRUE(inPackage);
  ExpectShutdownRefused(root_, u"Auto");
  kill(boot, SIGKILL);
  waitpid(boot, nullptr, 0);
}

// plat sc as an administrator uses it: each step's exit code and a piece of its output.
TEST_F(ServicesTest, PlatScCommands) {
  const std::string service = std::string(TEST_SERVICE) + " normal";
  struct Step {
    std::vector<std::string> args;
    int exitCode;
    const char* output;
  };
  const Step steps[] = {
      {{"create", "Web", "--binpath", service, "--start", "auto", "--display", "Web front", "--depend", "RPCSS,Db"},
       0,
       "SUCCESS"},
      {{"create", "Db", "--binpath", service}, 0, "SUCCESS"},
      {{"create", "Db", "--binpath", service}, 1, "ERROR: 1073: "},
      {{"description", "Web", "Serves pages."}, 0, "SUCCESS"},
      {{"qc", "Web"}, 0, "DEPENDENCIES: RPCSS,Db\n"},
      {{"qc", "Web"}, 0, "START_TYPE: 2 AUTO_START\n"},
      {{"qc", "Web"}, 0, "DISPLAY_NAME: Web front\nDESCRIPTION: Serves pages.\n"},
      {{"query", "Nope"}, 1, "ERROR: 1060: The specified service does not exist"},
      {{"stop", "Web"}, 1, "ERROR: 1062: "},
      {{"start", "Web"}, 0, "SERVICE_NAME: Web"},
      {{"start", "Web"}, 1, "ERROR: 1056: "},
      {{"list"}, 0, "RUNNING          Db\n"},
      {{"list"}, 0, " Web\n"},
      {{"stop", "Web"}, 1, "ERROR: 1052: "},
      {{"control", "Web", "5"}, 1, "ERROR: 87: "},
      {{"control", "Web", "128"}, 0, "ACCEPTED: 0x5 (STOP, SHUTDOWN)\n"},
      {{"stop", "Web"}, 0, "STATE: 3 STOP_PENDING\n"},
      {{"delete", "Db"}, 0, "SUCCESS"},
      {{"delete", "Db"}, 1, "ERROR: 1072: "},
      // Usage errors.
      {{}, 2, "usage: plat sc"},
      {{"bogus", "Web"}, 2, "usage: plat sc"},
      {{"create", "X"}, 2, "usage"},
      {{"create", "X", "--binpath"}, 2, "usage"},
      {{"create", "X", "--binpath", "/bin/true", "--start", "sometimes"}, 2, "usage"},
      {{"create", "X", "--binpath", "/bin/true", "--color", "red"}, 2, "usage"},
      {{"control", "Web", "abc"}, 2, "usage"},
      {{"control", "Web", "0"}, 2, "usage"},
      {{"control", "Web", "256"}, 2, "usage"},
      {{"query"}, 2, "usage"},
      {{"query", "Web", "extra"}, 2, "usage"},
      {{"list", "extra"}, 2, "usage"},
  };
  for (const Step& step : steps) {
    std::vector<std::string> args{PLAT_TOOL, "sc"};
    args.insert(args.end(), step.args.begin(), step.args.end());
    std::string output;
    std::string line;
    for (const auto& a : step.args) line += a + " ";
    EXPECT_EQ(RunProgram(args, &output), step.exitCode) << line << "\n" << output;
    EXPECT_NE(output.find(step.output), std::string::npos) << line << "\n" << output;
  }
  // A stopped service shows how its process ended; the marked one goes once it has ended.
  ASSERT_TRUE(WaitUntil([&] { return !RunState(Open(u"Web", SERVICE_QUERY_STATUS).get()).running; }));
  const DWORD pid = RunState(Open(u"Db", SERVICE_QUERY_STATUS).get()).processId;
  ASSERT_GT(pid, 1u);
  ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);
  std::string output;
  EXPECT_EQ(RunProgram({PLAT_TOOL, "sc", "query", "Web"}, &output), 0) << output;
  EXPECT_NE(output.find("STATE: 1 STOPPED\n"), std::string::npos) << output;
  EXPECT_NE(output.find("PROCESS_EXIT: 0\n"), std::string::npos) << output;
  ASSERT_TRUE(WaitUntil([&] { return !Open(u"Db", SERVICE_QUERY_STATUS); }));
}

// A user who neither is root nor owns the platform root may look at services, not change them.
TEST_F(ServicesTest, OtherUsersMayOnlyLook) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a command as another user";
  UniqueScHandle service = Create(u"Shared");
  ASSERT_TRUE(service);
  StartRunning(service.get());
  ASSERT_EQ(RunProgram({"/bin/chmod", "-R", "a+rX", root_}), 0);
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* output;
  };
  const Case cases[] = {
      {{"query", "Shared"}, 0, "STATE: 4 RUNNING"},
      {{"qc", "Shared"}, 0, "SERVICE_NAME: Shared"},
      {{"list"}, 0, "Shared"},
      {{"stop", "Shared"}, 1, "ERROR: 5: "},
      {{"control", "Shared", "128"}, 1, "ERROR: 5: "},
      {{"start", "Shared"}, 1, "ERROR: 5: "},
      {{"delete", "Shared"}, 1, "ERROR: 5: "},
      {{"description", "Shared", "mine now"}, 1, "ERROR: 5: "},
      {{"create", "Intruder", "--binpath", "/bin/true"}, 1, "ERROR: 5: "},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                  "--clear-groups",   PLAT_TOOL,       "sc"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string output;
    EXPECT_EQ(RunProgram(args, &output), c.exitCode) << c.args[0] << "\n" << output;
    EXPECT_NE(output.find(c.output), std::string::npos) << c.args[0] << "\n" << output;
  }
  EXPECT_EQ(Status(service.get()).dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(Controls("Shared"), "");
}

// The platform root on a small file system of its own for one test; the service `name` is
// ended and the file system detached at the end.
class SmallDisk {
 public:
  SmallDisk(const std::string& root, std::u16string name) : root_(root), name_(std::move(name)) {
    mounted_ = RunProgram({"/bin/mount", "-t", "tmpfs", "-o", "size=16m,mode=0700", "tmpfs", root_}) == 0;
  }
  ~SmallDisk() {
    const svc::ServicePaths paths = svc::PathsOf(name_);
    svc::StatusRecord record;
    if (svc::IsRunning(paths.lock) && svc::ReadStatus(paths.status, &record)) svc::KillServiceProcess(record);
    EXPECT_TRUE(WaitUntil([&] { return !svc::IsRunning(paths.lock); }));
    // Lazily: this process keeps the hives open.
    if (mounted_) EXPECT_EQ(RunProgram({"/bin/umount", "-l", root_}), 0);
  }
  bool mounted() const { return mounted_; }
  // Writes a file until the file system is full.
  bool Fill() {
    const UniqueFd fd(open((root_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    static const std::string chunk(65536, 'x');
    while (fd && write(fd.get(), chunk.data(), chunk.size()) > 0) {}
    return fd && errno == ENOSPC;
  }
  void Free() { unlink((root_ + "/filler").c_str()); }

 private:
  std::string root_;
  std::u16string name_;
  bool mounted_ = false;
};

// A report made while the disk is full: the service is told, the manager goes on showing the
// last report it recorded, and records the new one once there is room again.
TEST_F(ServicesTest, ReportOnAFullDiskIsToldAndRecordedOnceThereIsRoom) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system";
  SmallDisk disk(root_, u"Cramped");
  ASSERT_TRUE(disk.mounted());
  UniqueScHandle service = Create(u"Cramped");
  ASSERT_TRUE(service);
  StartRunning(service.get());
  SERVICE_STATUS status{};
  // The controls file exists before the disk fills, so the service can still note failures.
  ASSERT_TRUE(ControlService(service.get(), SERVICE_CONTROL_INTERROGATE, &status)) << GetLastError();
  ASSERT_TRUE(disk.Fill());
  ASSERT_TRUE(ControlService(service.get(), 128, &status)) << GetLastError();
  EXPECT_EQ(Controls("Cramped"), "4 dispatcher\n128 dispatcher\nreport failed 112\n");
  status = Status(service.get());
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(status.dwControlsAccepted, SERVICE_ACCEPT_SHUTDOWN) << "the last report recorded";
  disk.Free();
  EXPECT_TRUE(WaitUntil(
      [&] { return Status(service.get()).dwControlsAccepted == (SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN); }));
  EXPECT_EQ(Status(service.get()).dwCurrentState, SERVICE_RUNNING);
}

// A user who cannot even read root's service database: commands that cannot do their work
// say why and exit 1, and nothing is changed.
TEST_F(ServicesTest, CommandsOnADatabaseTheUserCannotReadFail) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a command as another user";
  UniqueScHandle service = Create(u"Private");
  ASSERT_TRUE(service);
  StartRunning(service.get());
  struct Case {
    std::vector<std::string> args;
    const char* output;
  };
  const Case cases[] = {
      {{"sc", "list"}, "ERROR: 5: "},
      {{"sc", "query", "Private"}, "ERROR: 5: "},
      {{"shutdown"}, "plat shutdown: "},
      {{"boot"}, "plat boot: "},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", PLAT_TOOL};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string output;
    EXPECT_EQ(RunProgram(args, &output), 1) << c.args[0] << " " << c.args.back() << "\n" << output;
    EXPECT_NE(output.find(c.output), std::string::npos) << c.args[0] << " " << c.args.back() << "\n" << output;
  }
  EXPECT_EQ(Status(service.get()).dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(Controls("Private"), "");
}

// A user's first command in a root that does not exist yet creates it, and then owns it:
// creating a service there is that user's to do.
TEST_F(ServicesTest, FirstCreateInANewRootOfAUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a command as another user";
  const std::string home = root_ + "/home";
  ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  const std::string fresh = "PLAT_ROOT=" + home + "/root";
  for (const char* verb : {"create", "qc"}) {
    std::vector<std::string> args{"/usr/bin/setpriv",
                                  "--reuid=65534",
                                  "--regid=65534",
                                  "--clear-groups",
                                  "/usr/bin/env",
                                  fresh,
                                  PLAT_TOOL,
                                  "sc",
                                  verb,
                                  "Mine"};
    if (std::string(verb) == "create") args.insert(args.end(), {"--binpath", "/bin/true"});
    std::string output;
    EXPECT_EQ(RunProgram(args, &output), 0) << verb << "\n" << output;
  }
  struct stat st {};
  ASSERT_EQ(stat((home + "/root").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
}

TEST(ShutdownWait, ReadsWaitToKillServiceTimeout) {
  struct Case {
    const char* what;
    DWORD type;
    std::u16string text;  // absent when type is REG_NONE
    DWORD expected;
  };
  const Case cases[] = {
      {"absent", REG_NONE, u"", 20000},
      {"milliseconds", REG_SZ, u"5000", 5000},
      {"zero", REG_SZ, u"0", 0},
      {"empty", REG_SZ, u"", 20000},
      {"letters", REG_SZ, u"abc", 20000},
      {"trailing letters", REG_SZ, u"12x", 20000},
      {"blank", REG_SZ, u" 5000", 20000},
      {"beyond 32 bits", REG_SZ, u"99999999999", 20000},
      {"above the unit's time-out", REG_SZ, u"999999", kMaxShutdownWaitMilliseconds},
      {"expandable string", REG_EXPAND_SZ, u"5000", 20000},
  };
  for (const Case& c : cases) {
    char tmpl[] = "/tmp/plat-services-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    setenv("PLAT_ROOT", tmpl, 1);
    if (c.type != REG_NONE) {
      HKEY key = nullptr;
      ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kControlKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                ERROR_SUCCESS);
      ASSERT_EQ(
          RegSetValueExW(key, u"WaitToKillServiceTimeout", 0, c.type, reinterpret_cast<const BYTE*>(c.text.c_str()),
                         static_cast<DWORD>((c.text.size() + 1) * 2)),
          ERROR_SUCCESS);
      RegCloseKey(key);
    }
    EXPECT_EQ(ShutdownWaitMilliseconds(), c.expected) << c.what;
    (void)!std::system(("rm -rf " + std::string(tmpl)).c_str());
  }
  unsetenv("PLAT_ROOT");
}

}  // namespace
