// SendMail's look-up of an event in the product's events file, for files of 1,000 to 100,000
// events: a report of the file's last event, which no profile selects (so no mail is sent:
// what is measured is reading the settings, loading the file and finding the event).
//   kept      the file is unchanged between reports
//   touched   the file's modification time moves before every report (outside the measured
//             time), so that every report reads and parses it again
// The counter ns_per_event is the time of one report divided by the number of events: flat
// from 1,000 to 100,000 when the look-up is linear.
//   events_bench [--benchmark_filter=...] [--benchmark_repetitions=N]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "alert_server/event_notify_object.h"
#include "alert_server/settings_key.h"
#include "alert_server/settings_paths.h"
#include "platform/core/text.h"

namespace {

namespace fs = std::filesystem;

constexpr const char16_t* kProduct = u"{5A1E27B0-3C4D-4E5F-8A9B-0C1D2E3F4A5B}";

std::string g_root;
EventNotify* g_notify = nullptr;
std::map<int, std::string> g_files;  // by number of events

// An events file of `events` events numbered 1..events.
const std::string& EventsFile(int events) {
  auto& path = g_files[events];
  if (!path.empty()) return path;
  path = g_root + "/events-" + std::to_string(events) + ".xml";
  std::ofstream out(path, std::ios::binary);
  out << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ProductID ID=\"" << ToUtf8(kProduct) << "\">\n";
  for (int i = 1; i <= events; ++i)
    out << "  <Event No=\"" << i << "\">\n    <Name>Event " << i << "</Name>\n    <Description>What event " << i
        << " means</Description>\n  </Event>\n";
  out << "</ProductID>\n";
  return path;
}

// The product's key names `file`; its profiles key exists with no active profile.
bool UseFile(const std::string& file) {
  std::u16string productPath, profilesPath;
  ProductPath(kProduct, &productPath);
  ProfilePath(kProduct, u"", &profilesPath);
  SettingsKey key;
  if (key.Create(HKEY_LOCAL_MACHINE, productPath) != ERROR_SUCCESS) return false;
  const std::u16string path = ToUtf16(file);
  key.WriteString(u"xml Path", path.c_str(), StoredBytes(path));
  SettingsKey profiles;
  return profiles.Create(HKEY_LOCAL_MACHINE, profilesPath) == ERROR_SUCCESS;
}

// Moves the file's modification time on by a second from its current one.
void Touch(const std::string& file) {
  struct stat st;
  stat(file.c_str(), &st);
  const timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec + 1, st.st_mtim.tv_nsec}};
  utimensat(AT_FDCWD, file.c_str(), times, 0);
}

// Arguments: the number of events, and 1 to touch the file before every report.
void BM_FindLastEvent(benchmark::State& state) {
  const int events = static_cast<int>(state.range(0));
  const bool touch = state.range(1) != 0;
  const std::string& file = EventsFile(events);
  if (!UseFile(file)) {
    state.SkipWithError("settings not written");
    return;
  }
  tagAlertParam alert{};
  alert.nEventCode = events;
  SetField(alert.szProdID, kProduct);
  SetField(alert.szResName, u"Pool A / Disk 3");
  for (auto _ : state) {
    if (touch) {
      state.PauseTiming();
      Touch(file);
      state.ResumeTiming();
    }
    if (g_notify->SendMail(&alert) != S_OK) {
      state.SkipWithError("SendMail failed");
      break;
    }
  }
  state.counters["ns_per_event"] = benchmark::Counter(static_cast<double>(state.iterations()) * events * 1e-9,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_FindLastEvent)
    ->ArgNames({"events", "touched"})
    ->ArgsProduct({{1000, 10000, 100000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  char tmpl[] = "/tmp/events-bench-XXXXXX";
  g_root = mkdtemp(tmpl);
  setenv("PLAT_ROOT", g_root.c_str(), 1);
  g_notify = new EventNotify;
  benchmark::RunSpecifiedBenchmarks();
  g_notify->Release();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(g_root, ignored);
  return 0;
}
