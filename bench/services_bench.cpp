// The service manager against what it is built on, in the same run: StartServiceW until the
// service reports RUNNING against fork and exec of /bin/true, and a control's round trip
// (INTERROGATE through ControlService, handler included) with its median; and, as the floor
// under any start, fork and exec of the service program alone. Uses the services room's test
// service in a platform root of its own.
//   services_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/text.h"
#include "platform/services/admin.h"
#include "platform/services/services.h"

namespace {

// A platform root with one service, for the whole run.
class Root {
 public:
  Root() {
    char tmpl[] = "/tmp/plat-services-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    path_ = tmpl;
    setenv("PLAT_ROOT", path_.c_str(), 1);
    manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    const std::u16string image = ToUtf16(std::string(TEST_SERVICE) + " normal");
    service_ =
        CreateServiceW(manager_, u"Bench", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                       SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (service_ == nullptr) std::abort();
  }
  ~Root() {
    Stop();
    CloseServiceHandle(service_);
    CloseServiceHandle(manager_);
    (void)!std::system(("rm -rf '" + path_ + "'").c_str());
  }
  SC_HANDLE service() const { return service_; }

  DWORD State() const {
    SERVICE_STATUS status{};
    QueryServiceStatus(service_, &status);
    return status.dwCurrentState;
  }
  bool Running() const {
    ServiceRunState state;
    return QueryServiceRunState(service_, &state) && state.running;
  }
  // Started and RUNNING; false when it did not get there.
  bool Start() const {
    if (!StartServiceW(service_, 0, nullptr)) return false;
    while (State() != SERVICE_RUNNING) {}
    return true;
  }
  // Stopped, and its process and supervisor gone.
  void Stop() const {
    SERVICE_STATUS status{};
    if (!Running()) return;
    ControlService(service_, 128, &status);
    ControlService(service_, SERVICE_CONTROL_STOP, &status);
    while (Running()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }

 private:
  std::string path_;
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
};

// CPU time of this process and of all its ended descendants, in milliseconds: the work a
// start costs, apart from the waits that a loaded machine adds.
double CpuMilliseconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage usage{};
    getrusage(who, &usage);
    total += usage.ru_utime.tv_sec * 1e3 + usage.ru_utime.tv_usec / 1e3 + usage.ru_stime.tv_sec * 1e3 +
             usage.ru_stime.tv_usec / 1e3;
  }
  return total;
}

// Reports the CPU time per iteration of everything the benchmark ran.
class CpuCounter {
 public:
  explicit CpuCounter(benchmark::State& state) : state_(state), start_(CpuMilliseconds()) {}
  ~CpuCounter() {
    if (state_.iterations() > 0)
      state_.counters["cpu_all_ms"] = (CpuMilliseconds() - start_) / static_cast<double>(state_.iterations());
  }

 private:
  benchmark::State& state_;
  double start_;
};

Root& TheRoot() {
  static Root root;
  return root;
}

void BM_ForkExecTrue(benchmark::State& state) {
  CpuCounter cpu(state);
  for (auto _ : state) {
    const pid_t pid = fork();
    if (pid == 0) {
      execl("/bin/true", "true", static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("/bin/true failed");
  }
}
BENCHMARK(BM_ForkExecTrue)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The floor under any start: fork and exec of the service program itself, which loads libplat
// and its libraries and ends at once (its dispatcher finds no manager).
void BM_ForkExecServiceProgram(benchmark::State& state) {
  CpuCounter cpu(state);
  for (auto _ : state) {
    const pid_t pid = fork();
    if (pid == 0) {
      const int devNull = open("/dev/null", O_WRONLY);
      dup2(devNull, 1);
      dup2(devNull, 2);
      execl(TEST_SERVICE, TEST_SERVICE, static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 3)
      state.SkipWithError("the service program did not end as expected");
  }
}
BENCHMARK(BM_ForkExecServiceProgram)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_StartServiceUntilRunning(benchmark::State& state) {
  Root& root = TheRoot();
  root.Stop();
  // Counts the stop that follows each start as well: the service's and its supervisor's
  // time reach this process only when they have ended.
  CpuCounter cpu(state);
  for (auto _ : state) {
    if (!root.Start()) {
      state.SkipWithError("StartServiceW failed");
      break;
    }
    state.PauseTiming();
    root.Stop();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartServiceUntilRunning)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ControlRoundTrip(benchmark::State& state) {
  Root& root = TheRoot();
  if (!root.Running() && !root.Start()) {
    state.SkipWithError("StartServiceW failed");
    return;
  }
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    SERVICE_STATUS status{};
    if (!ControlService(root.service(), SERVICE_CONTROL_INTERROGATE, &status)) {
      state.SkipWithError("ControlService failed");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  if (!micros.empty()) {
    std::nth_element(micros.begin(), micros.begin() + static_cast<std::ptrdiff_t>(micros.size() / 2), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
  }
}
BENCHMARK(BM_ControlRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
