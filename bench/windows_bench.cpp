// Messages to another process's window: WM_GETTEXT of a dialog item of the window layer's test
// program, one connection per message as every sender makes it, with the per-call median.
//   windows_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/windows/window_query.h"
#include "platform/windows/windows.h"

extern char** environ;

namespace {

// The test program, offscreen under a root of its own, for the whole run.
class TestProgram {
 public:
  // Gives the child its own root and an offscreen display, then reads its first stdout line, each
  // byte waiting at most 30 s. On a line "ready H rest" the token H is parsed as the dialog's
  // handle. When no blank follows H, find returns npos and substr takes the rest of the line.
  TestProgram() {
    char pattern[] = "/tmp/winbench.XXXXXX";
    root_ = mkdtemp(pattern);
    setenv("PLAT_ROOT", root_.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int out[2];
    // When the pipe cannot be made, pid_ stays -1 and dialog_ stays null, so both benchmarks skip
    // with an error.
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const char* argv[] = {WIN_TEST_APP, nullptr};
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write end so that read ends once the child closes stdout or exits.
    close(out[1]);
    std::string line;
    char c;
    pollfd p{out[0], POLLIN, 0};
    while (poll(&p, 1, 30000) > 0 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    if (line.rfind("ready ", 0) == 0) ParseWindowHandle(line.substr(6, line.find(' ', 6) - 6), &dialog_);
  }
  // SIGKILL followed by waitpid reaps the child before its root is removed.
  ~TestProgram() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  HWND dialog() const { return dialog_; }

 private:
  std::string root_;
  pid_t pid_ = -1;
  HWND dialog_ = nullptr;
};

TestProgram& Program() {
  // A function-local static, so the program starts on the first benchmark that asks for it and is
  // torn down at process exit.
  static TestProgram program;
  return program;
}

// Sorts the per-call times and picks indexes by rank: for 1000 samples the median is index 500 and
// p99 is index 990; for a single sample both are index 0.
void Report(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

void BM_GetTextOfAnotherProcessesItem(benchmark::State& state) {
  const HWND item = GetDlgItem(Program().dialog(), 1001);
  if (item == nullptr) return state.SkipWithError("the test program did not start");
  std::vector<double> micros;
  WCHAR text[64];
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    DWORD_PTR copied = 0;
    // The 64-character buffer fits the item's text; anything but a success with exactly 7
    // characters copied ends the benchmark.
    if (!SendMessageTimeoutW(item, WM_GETTEXT, 64, reinterpret_cast<LPARAM>(text), SMTO_NORMAL, 5000, &copied) ||
        copied != 7)
      return state.SkipWithError("WM_GETTEXT failed");
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  Report(state, micros);
}
// Real time is measured because most of each call is spent waiting on the other process; MinTime
// makes each run last at least 2 s.
BENCHMARK(BM_GetTextOfAnotherProcessesItem)->UseRealTime()->MinTime(2.0);

// GetDlgItemTextW on a window of another process: the item's handle, then its text.
void BM_GetDlgItemTextOfAnotherProcess(benchmark::State& state) {
  const HWND dialog = Program().dialog();
  if (dialog == nullptr) return state.SkipWithError("the test program did not start");
  std::vector<double> micros;
  WCHAR text[64];
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (GetDlgItemTextW(dialog, 1001, text, 64) != 7) return state.SkipWithError("GetDlgItemTextW failed");
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  Report(state, micros);
}
BENCHMARK(BM_GetDlgItemTextOfAnotherProcess)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
