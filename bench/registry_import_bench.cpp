// A bulk load of 10,000 values (100 keys of 100) into one hive: as one transaction
// (RegApplyEditsW, which plat reg import calls once it has read its file) against one
// RegSetValueExW per value; and the whole plat reg import process loading the same values from
// a file. Every iteration starts from a key that does not exist.
//   registry_import_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/core/text.h"
#include "platform/registry/registry.h"
#include "platform/registry/text_format.h"

namespace {

constexpr int kValues = 10000;
constexpr const char16_t* kKey = u"SOFTWARE\\ImportBench";

std::string g_root;

// 100 keys of 100 values each: a string and a dword by turns.
std::vector<RegEdit> Edits() {
  std::vector<RegEdit> edits;
  for (int k = 0; k < kValues / 100; ++k) {
    const std::u16string key = std::u16string(kKey) + u"\\Key" + ToUtf16(std::to_string(k));
    edits.push_back({RegEdit::Kind::kCreateKey, HKEY_LOCAL_MACHINE, key, u"", REG_NONE, {}});
    for (int v = 0; v < 100; ++v) {
      RegEdit e{RegEdit::Kind::kSetValue,
                HKEY_LOCAL_MACHINE,
                key,
                ToUtf16("Value" + std::to_string(v)),
                REG_DWORD,
                std::vector<BYTE>(4, static_cast<BYTE>(v))};
      if (v % 2 == 0) {
        const std::u16string text = u"a setting of some length, number " + ToUtf16(std::to_string(v));
        e.type = REG_SZ;
        e.data.assign(reinterpret_cast<const BYTE*>(text.c_str()),
                      reinterpret_cast<const BYTE*>(text.c_str() + text.size() + 1));
      }
      edits.push_back(std::move(e));
    }
  }
  return edits;
}

void Reset(benchmark::State& state) {
  state.PauseTiming();
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, kKey);
  state.ResumeTiming();
}

void BM_OneTransaction(benchmark::State& state) {
  const auto edits = Edits();
  for (auto _ : state) {
    Reset(state);
    if (RegApplyEditsW(edits, nullptr) != ERROR_SUCCESS) state.SkipWithError("apply failed");
  }
  state.counters["values/s"] = benchmark::Counter(kValues, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_SetValuePerValue(benchmark::State& state) {
  const auto edits = Edits();
  for (auto _ : state) {
    Reset(state);
    HKEY key = nullptr;
    for (const RegEdit& e : edits) {
      if (e.kind == RegEdit::Kind::kCreateKey) {
        if (key) RegCloseKey(key);
        RegCreateKeyExW(e.root, e.subKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
        continue;
      }
      if (RegSetValueExW(key, e.valueName.c_str(), 0, e.type, e.data.data(), static_cast<DWORD>(e.data.size())) !=
          ERROR_SUCCESS)
        state.SkipWithError("set failed");
    }
    if (key) RegCloseKey(key);
  }
  state.counters["values/s"] = benchmark::Counter(kValues, benchmark::Counter::kIsIterationInvariantRate);
}

// The same values as a file, through the plat process: reading, parsing and the transaction.
void BM_PlatImportProcess(benchmark::State& state) {
  std::u16string text = reg::text::FileStart();
  for (const RegEdit& e : Edits()) {
    if (e.kind == RegEdit::Kind::kCreateKey) {
      text += std::u16string(reg::text::EndOfKey()) + reg::text::KeyText(u"HKEY_LOCAL_MACHINE\\" + e.subKey);
      continue;
    }
    text += reg::text::ValueText(e.valueName, e.type, e.data);
  }
  const std::string file = g_root + "/bench.reg";
  std::ofstream(file, std::ios::binary) << reg::text::FileBytes(text);
  for (auto _ : state) {
    Reset(state);
    const pid_t pid = fork();
    if (pid == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      execl(PLAT_TOOL, PLAT_TOOL, "reg", "import", file.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("plat reg import failed");
  }
  state.counters["values/s"] = benchmark::Counter(kValues, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_OneTransaction)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SetValuePerValue)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlatImportProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/plat-bench-XXXXXX";
  g_root = mkdtemp(tmpl);
  setenv("PLAT_ROOT", g_root.c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::system(("rm -rf " + g_root).c_str());
  return 0;
}
