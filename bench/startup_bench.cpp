// Program start in CPU time against /bin/true's, and a cold COM activation (a local server
// started for one object and its first call, the server's time included) against the same;
// and a service's start (StartServiceW until RUNNING, its supervisor's and its process's time
// by then included) against fork and exec of /bin/true.
// Each round starts every program once, one after another, in an order that turns each round,
// so that every program meets the same load; the figures are medians over the rounds, with
// their range (lowest and highest) and the median's ratio to /bin/true's.
//   startup_bench [--rounds=N] [--no-activation] [--no-service] [PROGRAM [ARGS...] ;]...
// Without programs it starts the build's own: plat, notifyctl and the service supervisor
// (each without arguments: it prints its usage and ends). A program is its path and
// arguments, ended by ";" (or the end of the line). /bin/true is always the first.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/com.h"
#include "platform/com/remote/activation.h"
#include "platform/com/remote/tests/remote_test.h"
#include "platform/core/text.h"
#include "platform/services/admin.h"
#include "platform/services/run_state.h"
#include "platform/services/services.h"

extern char** environ;

namespace {

double Milliseconds(const rusage& usage) {
  return usage.ru_utime.tv_sec * 1e3 + usage.ru_utime.tv_usec / 1e3 + usage.ru_stime.tv_sec * 1e3 +
         usage.ru_stime.tv_usec / 1e3;
}

double CpuOf(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return Milliseconds(usage);
}

// Runs a program to its end with its output discarded: the CPU time it took, or -1 when it
// could not be started or was killed.
double RunProgram(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {}
  return WIFEXITED(status) ? Milliseconds(usage) : -1;
}

// fork and exec of /bin/true: its CPU time, or -1.
double ForkExecTrue() {
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/true", "true", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {}
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Milliseconds(usage) : -1;
}

// Waits until the process `pid`, which this process's COM runtime reaps, is gone.
void AwaitReaped(pid_t pid) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 30000);
    close(fd);
  }
  while (kill(pid, 0) == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
}

// One cold activation: the CPU time of this process and of the server it started, or -1.
double ColdActivation() {
  const double before = CpuOf(RUSAGE_SELF) + CpuOf(RUSAGE_CHILDREN);
  LONG pid = 0;
  {
    ComPtr<IRemoteTest> object;
    if (FAILED(CoCreateInstance(CLSID_RemoteTest, nullptr, CLSCTX_LOCAL_SERVER, IID_IRemoteTest, object.put_void())) ||
        FAILED(object->ProcessId(&pid)))
      return -1;
  }
  AwaitReaped(static_cast<pid_t>(pid));
  return CpuOf(RUSAGE_SELF) + CpuOf(RUSAGE_CHILDREN) - before;
}

// One service, created in the bench's root, started and stopped once per round.
class Service {
 public:
  Service() {
    manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    const std::u16string image = ToUtf16(std::string(TEST_SERVICE) + " normal");
    service_ =
        CreateServiceW(manager_, u"Bench", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                       SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  ~Service() {
    CloseServiceHandle(service_);
    CloseServiceHandle(manager_);
  }
  explicit operator bool() const { return service_ != nullptr; }

  // StartServiceW, the status polled until RUNNING: the CPU time this process, the supervisor
  // and the service have taken by then, or -1. The service is then stopped, outside the count.
  double Start() const {
    const double before = CpuOf(RUSAGE_SELF);
    if (!StartServiceW(service_, 0, nullptr)) return -1;
    SERVICE_STATUS status{};
    while (QueryServiceStatus(service_, &status) && status.dwCurrentState != SERVICE_RUNNING) Pause();
    if (status.dwCurrentState != SERVICE_RUNNING) return -1;
    const double self = CpuOf(RUSAGE_SELF) - before;
    svc::StatusRecord record;
    if (!svc::ReadStatus(svc::PathsOf(u"Bench").status, &record)) return -1;
    const double started = self + RunTime(record.hostPid) + RunTime(record.pid);
    // The test service accepts STOP once control 128 has widened its controls.
    if (!ControlService(service_, 128, &status) || !ControlService(service_, SERVICE_CONTROL_STOP, &status)) return -1;
    ServiceRunState state;
    while (QueryServiceRunState(service_, &state) && state.running) Pause();
    AwaitReaped(record.hostPid);
    return started;
  }

 private:
  // The CPU time the live threads of process `pid` have taken, in milliseconds (the
  // scheduler's count, to the nanosecond, where /proc/PID/stat counts in ticks).
  static double RunTime(pid_t pid) {
    double total = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;  // a process already gone has taken nothing more
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
      std::FILE* f = std::fopen((task.path() / "schedstat").c_str(), "r");
      if (f == nullptr) continue;
      unsigned long long nanoseconds = 0;
      if (std::fscanf(f, "%llu", &nanoseconds) == 1) total += static_cast<double>(nanoseconds) / 1e6;
      std::fclose(f);
    }
    return total;
  }

  static void Pause() { std::this_thread::sleep_for(std::chrono::microseconds(200)); }

  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
};

struct Subject {
  std::string name;
  std::vector<std::string> command;  // empty: measured by `measure`
  std::vector<double> cpu;
  double (*measure)() = nullptr;
  std::size_t floor = 0;  // the subject whose median the ratio divides by
};

const Service* g_service = nullptr;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The programs given on the command line, each ended by ";"; the build's own when none is.
std::vector<Subject> Programs(const std::vector<std::string>& args) {
  std::vector<Subject> programs;
  std::vector<std::string> command;
  auto flush = [&] {
    if (!command.empty()) programs.push_back({command[0], command, {}, nullptr, 0});
    command.clear();
  };
  for (const std::string& a : args) {
    if (a == ";") flush();
    else command.push_back(a);
  }
  flush();
  if (programs.empty())
    for (const char* path : {PLAT_TOOL, NOTIFYCTL, SERVICE_HOST}) programs.push_back({path, {path}, {}, nullptr, 0});
  return programs;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 200;
  bool activation = true, service = true;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::atoi(argv[i] + 9);
    else if (std::strcmp(argv[i], "--no-activation") == 0) activation = false;
    else if (std::strcmp(argv[i], "--no-service") == 0) service = false;
    else args.push_back(argv[i]);
  }
  if (rounds < 1) {
    std::fprintf(stderr, "startup_bench: --rounds must be at least 1\n");
    return 2;
  }
  std::vector<Subject> subjects{{"/bin/true", {"/bin/true"}, {}, nullptr, 0}};
  for (Subject& s : Programs(args)) subjects.push_back(std::move(s));

  char tmpl[] = "/tmp/plat-startup-bench-XXXXXX";
  const std::string root = mkdtemp(tmpl);
  setenv("PLAT_ROOT", root.c_str(), 1);
  if (activation) {
    if (RunProgram({REMOTE_SERVER, "register", REMOTE_INPROC}) < 0) {
      std::fprintf(stderr, "startup_bench: the test server could not be registered\n");
      return 1;
    }
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    subjects.push_back({"cold COM activation", {}, {}, ColdActivation, 0});
  }
  std::optional<Service> bench;
  if (service) {
    bench.emplace();
    if (!*bench) {
      std::fprintf(stderr, "startup_bench: the test service could not be created\n");
      return 1;
    }
    g_service = &*bench;
    subjects.push_back({"fork+exec /bin/true", {}, {}, ForkExecTrue, 0});
    subjects.push_back({"service start until RUNNING", {}, {}, [] { return g_service->Start(); }, subjects.size() - 1});
  }

  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < subjects.size(); ++k) {
      Subject& s = subjects[(k + static_cast<std::size_t>(round)) % subjects.size()];
      const double cpu = s.command.empty() ? s.measure() : RunProgram(s.command);
      if (cpu < 0) {
        std::fprintf(stderr, "startup_bench: %s failed\n", s.name.c_str());
        return 1;
      }
      s.cpu.push_back(cpu);
    }
  }

  std::printf("CPU time per start over %d rounds (ms): median [lowest, highest], median / its floor's (/bin/true's)\n",
              rounds);
  for (const Subject& s : subjects) {
    const auto [low, high] = std::minmax_element(s.cpu.begin(), s.cpu.end());
    std::printf("  %-60s %7.3f [%7.3f, %7.3f]  %5.2fx %s\n", s.name.c_str(), Median(s.cpu), *low, *high,
                Median(s.cpu) / Median(subjects[s.floor].cpu), subjects[s.floor].name.c_str());
  }
  if (activation) CoUninitialize();
  RunProgram({"/bin/rm", "-rf", root});
  return 0;
}
