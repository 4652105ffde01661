// The migration monitor's costs:
//   PollTick/...        one poll tick in process: the status query on the storage object and
//                       the display update (progress fields, bar, tray tip), the dialog running
//                       in this process on the platform's window layer, its request read from
//                       a pipe written by storage-sim, its task running on the storage object
//   AppendLog           (after the benchmarks) one log line appended to a log of 1,000, of
//                       10,000 and of 100,000 lines, in rounds that take the sizes in turn;
//                       each round sets the log to its size and times a batch of lines on it,
//                       so that every size stays within 2 % of itself. CPU time per line: each
//                       size's median and range over the rounds, and the ratio of the medians
//                       to that of 1,000 lines (goal: at most 1.5 at 100,000)
//   MonitorRss          (after the benchmarks) a whole Shiftwatch process running 12 tasks to
//                       their end, its resident memory sampled every 20 ms: the peak and the
//                       high-water mark the kernel reports (goal: under 60 MB)
//   TrayTicks           (last, when Xvfb and trayer are installed) the status dialog with its
//                       icon docked in a notification area on Xvfb, ticking 10,000 times on
//                       its own timer: resident memory after the first 100 ticks and at the
//                       end (goal: flat within 1 MB)
//   monitor_bench [--benchmark_filter=...] [--benchmark_min_time=...]
//   monitor_bench --append-log [ROUNDS]   (the log's rounds alone; default 15)
// Qt's offscreen platform is used unless a display is set.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "migration_monitor/resource_ids.h"
#include "migration_monitor/shiftwatch_dlg.h"
#include "platform/core/text.h"
#include "platform/windows/windows.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- processes ----

// Runs a command to its end; true when it exits with 0. Its output goes to /dev/null.
bool Run(std::vector<std::string> args) {
  std::string command;
  for (const auto& a : args) command += "'" + a + "' ";
  return std::system((command + ">/dev/null 2>&1").c_str()) == 0;
}

// Starts a program in the background; its process id, or -1.
pid_t Spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

bool WaitFor(const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The pipe writer, waiting for a monitor with `args` (after "migpipe").
pid_t ServeRequest(std::vector<std::string> args) {
  args.insert(args.begin(), {STORAGE_SIM, "migpipe"});
  const pid_t writer = Spawn(args);
  const std::string pipe = std::string(std::getenv("PLAT_ROOT")) + "/run/pipe/migpipe";
  WaitFor([&] { return fs::exists(pipe); });
  return writer;
}

// The writer ends once a monitor has read its request, taking its pipe with it.
void WaitWriter(pid_t writer) {
  if (!WaitFor([&] { return waitpid(writer, nullptr, WNOHANG) == writer; })) Stop(writer);
}

// Kilobytes of a /proc/PID/status field (VmRSS, VmHWM); 0 when it cannot be read.
long StatusKB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
  return 0;
}

// ---- in process ----

// The status dialog with a body run at the end of its start-up, after which it ends.
class BenchDialog : public CShiftwatchDlg {
 public:
  explicit BenchDialog(std::function<void(BenchDialog&)> body) : body_(std::move(body)) {}

 protected:
  BOOL OnInitDialog() override {
    CShiftwatchDlg::OnInitDialog();
    body_(*this);
    m_bFinished = TRUE;
    EndDialog(IDCANCEL);
    return TRUE;
  }

 private:
  std::function<void(BenchDialog&)> body_;
};

// One tick on a task that runs for days: the status query through the storage object (one
// transaction on the storage service's database) and the display of its answer.
void PollTick(benchmark::State& state) {
  const pid_t writer = ServeRequest({"--pool", "Bench", "--tasks", "1", "--target", "9"});
  ULONG totalKB = 0;
  BenchDialog dialog([&](BenchDialog& d) {
    totalKB = d.m_nTotalKB;
    if (d.m_bFinished || !d.m_pPool) {
      state.SkipWithError("the task did not start");
      return;
    }
    for (auto _ : state) d.OnTimer();
  });
  dialog.DoModal();
  WaitWriter(writer);
  // The next run starts the task again.
  Run({STORAGE_SIM, "migrate", "cancel", "--pool", "Bench"});
  state.counters["totalKB"] = totalKB;
}
BENCHMARK(PollTick)->Unit(benchmark::kMicrosecond);

// A whole monitor running 12 tasks of 8 MB to their end, polling every 100 ms.
void MonitorRss() {
  std::vector<std::string> pool = {STORAGE_SIM, "pool", "create", "Rss"};
  std::string tasks;
  for (int disk = 11; disk <= 22; ++disk) {
    pool.insert(pool.end(), {"--disk", std::to_string(disk) + "=8192"});
    tasks += (tasks.empty() ? "" : ",") + std::to_string(disk);
  }
  pool.insert(pool.end(), {"--disk", "30=0"});
  if (!Run(pool) || !Run({STORAGE_SIM, "rate", "65536"})) {
    std::printf("MonitorRss: the pool cannot be made\n");
    return;
  }
  setenv("PLAT_TIMER_SCALE", "30", 1);
  const pid_t writer = ServeRequest({"--pool", "Rss", "--tasks", tasks, "--target", "30", "--remove-source"});
  const pid_t monitor = Spawn({SHIFTWATCH});
  HWND dialog = nullptr;
  long peak = 0;
  int samples = 0;
  const auto finished = [&] {
    const long rss = StatusKB(monitor, "VmRSS");
    peak = std::max(peak, rss);
    ++samples;
    if (dialog == nullptr) dialog = FindWindowW(u"#32770", u"zelmaro Quorvel Tesk Data Migration");
    WCHAR label[32] = {};
    return dialog != nullptr && GetDlgItemTextW(dialog, IDCANCEL, label, 32) > 0 && std::u16string(label) == u"&Close";
  };
  const auto start = std::chrono::steady_clock::now();
  const bool done = WaitFor([&] {
    const bool f = finished();
    if (!f) std::this_thread::sleep_for(15ms);
    return f;
  });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long hwm = StatusKB(monitor, "VmHWM");
  std::printf(
      "MonitorRss: 12 tasks %s in %.1f s; resident memory sampled %d times: peak %.1f MB, "
      "high-water mark %.1f MB (goal: under 60 MB)\n",
      done ? "finished" : "DID NOT FINISH", seconds, samples, peak / 1024.0, hwm / 1024.0);
  if (dialog != nullptr) PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
  WaitFor([&] { return waitpid(monitor, nullptr, WNOHANG) == monitor; });
  WaitWriter(writer);
  unsetenv("PLAT_TIMER_SCALE");
}

// ---- the log at fixed sizes ----

void Report(const char* name, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("AppendLog %-14s median %8.1f us   range %8.1f .. %8.1f us\n", name, v[v.size() / 2], v.front(),
              v.back());
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A line as the monitor writes it, also the lines the log holds already: a log grown line by
// line holds lines of its own kind, so none of those appended makes the font smaller.
constexpr const char16_t* kLine = u"\r\n-- Completed Successfully on Tue, Dec 15, 2026 at 01:12:20";

double ThreadCpuMicroseconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

// CPU microseconds per line of `batch` lines appended to a log set to `lines` lines first,
// outside the measured time (set at once, as appends would have left it). CPU time, as the
// machine is shared: a wall clock also counts the time slices that others take.
double AppendBatch(BenchDialog& d, int lines, int batch) {
  std::u16string log;
  for (int i = 0; i < lines; ++i) log += kLine;
  SetDlgItemTextW(d.m_hWnd, IDC_LOG, log.c_str());
  // The first line after a new text pays for what setting it left undone.
  d.AppendLog(kLine);
  const double start = ThreadCpuMicroseconds();
  for (int i = 0; i < batch; ++i) d.AppendLog(kLine);
  return (ThreadCpuMicroseconds() - start) / batch;
}

void AppendLogRounds(int rounds) {
  constexpr int kSizes[] = {1000, 10000, 100000};
  constexpr int kBatch = 20;  // 2 % of the smallest log
  std::vector<double> perLine[std::size(kSizes)];
  BenchDialog dialog([&](BenchDialog& d) {
    for (int round = 0; round < rounds; ++round)
      for (std::size_t k = 0; k < std::size(kSizes); ++k) {
        // Each round starts with another size, so that none always follows the same one.
        const std::size_t s = (k + round) % std::size(kSizes);
        perLine[s].push_back(AppendBatch(d, kSizes[s], kBatch));
      }
  });
  dialog.DoModal();
  const char* names[] = {"1k lines", "10k lines", "100k lines"};
  for (std::size_t s = 0; s < std::size(kSizes); ++s) Report(names[s], perLine[s]);
  std::printf("AppendLog ratio of the medians: 10k/1k %.2f, 100k/1k %.2f (goal: at most 1.5 at 100k)\n",
              Median(perLine[1]) / Median(perLine[0]), Median(perLine[2]) / Median(perLine[0]));
}

// ---- a tray on a desktop ----

// The dialog of a task that runs for days, ending itself after `ticks` ticks of its own timer;
// its resident memory after the first 100 ticks and at the end.
class TickingDialog : public CShiftwatchDlg {
 public:
  explicit TickingDialog(int ticks) : ticks_(ticks) {}
  long early = 0, late = 0;
  bool trayed = false;

 protected:
  BOOL OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override {
    const BOOL handled = CShiftwatchDlg::OnMessage(message, wParam, lParam, result);
    if (message == WM_TIMER && !m_bFinished) {
      trayed = m_bIconAdded != FALSE;
      if (++ticked_ == 100) early = StatusKB(getpid(), "VmRSS");
      if (ticked_ == ticks_) {
        late = StatusKB(getpid(), "VmRSS");
        m_bFinished = TRUE;
        EndDialog(IDCANCEL);
      }
    }
    return handled;
  }

 private:
  const int ticks_;
  int ticked_ = 0;
};

// The child's part of TrayTicks, on the display it was given.
int TrayTicksChild(int ticks) {
  SetApplicationName(u"Tesk Data Migration");
  setenv("PLAT_TIMER_SCALE", "3000", 1);  // a tick every millisecond
  const pid_t writer = ServeRequest({"--pool", "Bench", "--tasks", "1", "--target", "9"});
  TickingDialog dialog(ticks);
  dialog.DoModal();
  WaitWriter(writer);
  Run({STORAGE_SIM, "migrate", "cancel", "--pool", "Bench"});
  std::printf(
      "TrayTicks: %s; resident memory after 100 ticks %.1f MB, after %d ticks %.1f MB: %+ld KB "
      "(goal: within 1 MB)\n",
      dialog.trayed ? "icon in the notification area" : "NO TRAY ICON", dialog.early / 1024.0, ticks,
      dialog.late / 1024.0, dialog.late - dialog.early);
  return dialog.late > 0 ? 0 : 1;
}

// Xvfb on a display it picks itself, trayer on it, and this program again as the child.
void TrayTicks() {
  if (access("/usr/bin/Xvfb", X_OK) != 0 || access("/usr/bin/trayer", X_OK) != 0) {
    std::printf("TrayTicks: skipped, Xvfb or trayer is missing\n");
    return;
  }
  int fds[2];
  if (pipe(fds) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<std::string> args = {"/usr/bin/Xvfb", "-displayfd", "1",  "-screen", "0",
                                   "800x600x24",    "-nolisten",  "tcp"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t xvfb = -1;
  const bool spawned = posix_spawn(&xvfb, argv[0], &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string number;
  char c;
  while (spawned && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) {
    std::printf("TrayTicks: Xvfb did not start\n");
    Stop(xvfb);
    return;
  }
  setenv("DISPLAY", (":" + number).c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  const pid_t trayer = Spawn({"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width",
                              "120", "--height", "32", "--SetDockType", "true", "--transparent", "false"});
  WaitFor([] { return Run({"/bin/sh", "-c", "/usr/bin/xwininfo -root -tree | grep -q trayer"}); });
  const pid_t child = Spawn({fs::canonical("/proc/self/exe").string(), "--tray-ticks", "10000"});
  waitpid(child, nullptr, 0);
  Stop(trayer);
  Stop(xvfb);
  unsetenv("DISPLAY");
  unsetenv("QT_QPA_PLATFORM");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--tray-ticks") return TrayTicksChild(std::atoi(argv[2]));
  // Nothing of the machine's own platform root is touched.
  char rootTemplate[] = "/tmp/monitor-bench-XXXXXX";
  const char* root = mkdtemp(rootTemplate);
  if (root == nullptr) return 1;
  setenv("PLAT_ROOT", root, 1);
  SetApplicationName(u"Tesk Data Migration");
  // The storage object and a pool whose one task would take about 50 days.
  if (!Run({STORAGE_SIM, "register"}) ||
      !Run({STORAGE_SIM, "pool", "create", "Bench", "--disk", "1=4294967295", "--disk", "9=0"}) ||
      !Run({STORAGE_SIM, "rate", "1024"})) {
    std::fprintf(stderr, "monitor_bench: storage-sim cannot set up the storage object\n");
    return 1;
  }

  if (argc >= 2 && std::string(argv[1]) == "--append-log") {
    AppendLogRounds(argc > 2 ? std::max(1, std::atoi(argv[2])) : 15);
  } else {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    AppendLogRounds(15);
    MonitorRss();
    TrayTicks();
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
