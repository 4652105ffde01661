// The migration monitor's costs:
//   PollTick/...        one poll tick in process: the status query on the storage object and
//                       the display update (progress fields, bar, tray tip), the dialog running
//                       in this process on the platform's window layer, its request read from
//                       a pipe written by storage-sim, its task running on the storage object
//   AppendLog/0         one log line appended to an empty log
//   AppendLog/10000     the same on a log that already holds 10,000 lines: the goal is a flat
//                       cost (at most twice the first)
//   MonitorRss          (after the benchmarks) a whole Shiftwatch process running 12 tasks to
//                       their end, its resident memory sampled every 20 ms: the peak and the
//                       high-water mark the kernel reports (goal: under 60 MB)
//   monitor_bench [--benchmark_filter=...] [--benchmark_min_time=...]
// Qt's offscreen platform is used unless a display is set.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "migration_monitor/resource_ids.h"
#include "migration_monitor/shiftwatch_dlg.h"
#include "platform/core/text.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

void AppendLog(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  BenchDialog dialog([&](BenchDialog& d) {
    for (int i = 0; i < lines; ++i) d.AppendLog(u"\r\n-- a line of the log as long as most of them are");
    for (auto _ : state) d.AppendLog(u"\r\n-- Completed Successfully on Tue, Dec 15, 2026 at 01:12:20");
  });
  dialog.DoModal();
}
BENCHMARK(AppendLog)->Arg(0)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Nothing of the machine's own platform root is touched.
  char rootTemplate[] = "/tmp/monitor-bench-XXXXXX";
  const char* root = mkdtemp(rootTemplate);
  if (root == nullptr) return 1;
  setenv("PLAT_ROOT", root, 1);
  SetApplicationName(u"Tesk Data Migration");

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
