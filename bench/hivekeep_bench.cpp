// Hivekeep's two heavy steps against their plain equivalents, on trees made once and copied
// into a fresh root for every iteration (outside the measured time):
//   - the cleanup pass (RemoveInvalidDevices) over 10,000 devices of the product's class, each
//     with a partition, a volume and a storage-port interface, 1,000 of them (every tenth)
//     without a node, against deleting the same instance and interface keys directly;
//   - SaveSystemHive on a SYSTEM hive of about 50 MB of which about 30 % are free pages,
//     against "VACUUM INTO" by the sqlite3 program on the same live file, each a whole run;
//     the counters give the sizes of the copy and of the live file.
//   - with --pass-ratio, the pass and the direct deletions alone, in rounds that take them in
//     turn (which goes first alternates), each on a fresh copy of the tree: each one's median
//     and range over the rounds, and the median and range of the rounds' ratios (goal: at most 2),
//     by the wall clock and in CPU time.
//   hivekeep_bench [--benchmark_filter=...]
//   hivekeep_bench --pass-ratio [ROUNDS]   (default 9)
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "cleanup_service/device_cleanup.h"
#include "cleanup_service/hive_save.h"
#include "platform/core/root.h"
#include "platform/core/text.h"
#include "platform/devices/device_admin.h"
#include "platform/devices/device_tree.h"
#include "platform/registry/registry.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kDevices = 10000;
constexpr int kAbsentEvery = 10;
const GUID kProductClass = MakeGuid(u"" TESK_DEVICE_CLASS_GUID);
const GUID kInterfaces[] = {GUID_DEVINTERFACE_PARTITION, GUID_DEVINTERFACE_VOLUME, GUID_DEVINTERFACE_STORAGEPORT};

// The SYSTEM hive: 10,700 values of 4,000 bytes (a value takes a little more than a 4 KiB page),
// about 50 MB; deleting 34 % of them frees about 30 % of the pages.
constexpr std::size_t kValueBytes = 4000;
constexpr int kValues = 10700;
constexpr int kDeletedPerHundred = 34;

std::string g_base;
int g_round = 0;

std::u16string ValueName(int i) {
  std::string name = "V";
  name += std::to_string(i);
  return ToUtf16(name);
}

std::u16string DeviceId(int i) {
  char id[40];
  std::snprintf(id, sizeof id, "ROOT\\TESKVDISK\\%05d", i);
  return ToUtf16(id);
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A copy of a template root as the current root (the hive files without their shared-memory
// files).
void FreshRoot(const std::string& templateRoot) {
  const std::string root = g_base + "/round" + std::to_string(++g_round);
  fs::create_directories(root);
  for (const auto& entry : fs::recursive_directory_iterator(templateRoot)) {
    const auto rel = fs::relative(entry.path(), templateRoot).string();
    // Device nodes are runtime state below run/: copied with the tree, absent stays absent.
    if (entry.is_directory()) fs::create_directories(root + "/" + rel);
    else if (rel.find("-shm") == std::string::npos) fs::copy_file(entry.path(), root + "/" + rel);
  }
  setenv("PLAT_ROOT", root.c_str(), 1);
}

void RemoveRound() {
  std::error_code ignored;
  fs::remove_all(g_base + "/round" + std::to_string(g_round), ignored);
}

const std::string& DeviceTemplate() {
  static const std::string root = [] {
    const std::string r = g_base + "/devices";
    setenv("PLAT_ROOT", r.c_str(), 1);
    for (int i = 0; i < kDevices; ++i) {
      const std::u16string id = DeviceId(i);
      dev::AddDevice({id, kProductClass, u"Tesk Virtual Disk", {std::begin(kInterfaces), std::end(kInterfaces)}});
      if (i % kAbsentEvery == 0) dev::SetDevicePresent(id, false);
    }
    return r;
  }();
  return root;
}

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// The wall clock and CPU time of one step; the CPU time says more on a machine that others
// share, the wall clock also counts what the step waits for.
struct Timed {
  double wall = -1, cpu = -1;  // seconds; negative when the step failed
};

// One cleanup pass on a fresh copy of the device tree; failed when it did not remove the
// absent devices.
Timed TimedPass() {
  FreshRoot(DeviceTemplate());
  invalidEntryCount = 0;
  const double cpu = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  RemoveInvalidDevices();
  const Timed t{Seconds(start), CpuSeconds() - cpu};
  RemoveRound();
  return invalidEntryCount == kDevices / kAbsentEvery ? t : Timed{};
}

// The same keys deleted with the ids known beforehand; failed when a deletion failed.
Timed TimedDirectDeletes() {
  FreshRoot(DeviceTemplate());
  const double cpu = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  int failures = 0;
  HKEY enumKey;
  RegOpenKeyExW(HKEY_LOCAL_MACHINE, dev::kEnumPath, 0, KEY_ALL_ACCESS, &enumKey);
  std::vector<HKEY> classKeys;
  for (const GUID& i : kInterfaces) {
    HKEY k;
    RegOpenKeyExW(HKEY_LOCAL_MACHINE, (std::u16string(dev::kDeviceClassesPath) + u"\\" + GuidToString(i)).c_str(), 0,
                  KEY_ALL_ACCESS, &k);
    classKeys.push_back(k);
  }
  for (int n = 0; n < kDevices; n += kAbsentEvery) {
    const std::u16string id = DeviceId(n);
    for (std::size_t c = 0; c < classKeys.size(); ++c)
      failures += RegDeleteTreeW(classKeys[c], dev::SymbolicLink(id, kInterfaces[c]).c_str()) != ERROR_SUCCESS;
    failures += RegDeleteTreeW(enumKey, id.c_str()) != ERROR_SUCCESS;
  }
  for (HKEY k : classKeys) RegCloseKey(k);
  RegCloseKey(enumKey);
  const Timed t{Seconds(start), CpuSeconds() - cpu};
  RemoveRound();
  return failures == 0 ? t : Timed{};
}

void BM_RemoveInvalidDevices(benchmark::State& state) {
  for (auto _ : state) {
    const double seconds = TimedPass().wall;
    state.SetIterationTime(seconds < 0 ? 0 : seconds);
    if (seconds < 0) state.SkipWithError("wrong number of devices removed");
  }
}

void BM_DirectRegistryDeletes(benchmark::State& state) {
  for (auto _ : state) {
    const double seconds = TimedDirectDeletes().wall;
    state.SetIterationTime(seconds < 0 ? 0 : seconds);
    if (seconds < 0) state.SkipWithError("a deletion failed");
  }
}

void Report(const char* name, std::vector<double> v, const char* unit) {
  std::sort(v.begin(), v.end());
  std::printf("%-22s median %8.2f %s   range %8.2f .. %8.2f %s\n", name, v[v.size() / 2], unit, v.front(), v.back(),
              unit);
}

int PassRatio(int rounds) {
  std::vector<double> pass, direct, ratio, passCpu, directCpu, ratioCpu;
  for (int round = 0; round < rounds; ++round) {
    Timed p, d;
    if (round % 2 == 0) p = TimedPass(), d = TimedDirectDeletes();
    else d = TimedDirectDeletes(), p = TimedPass();
    if (p.wall < 0 || d.wall < 0) {
      std::fprintf(stderr, "hivekeep_bench: %s\n",
                   p.wall < 0 ? "wrong number of devices removed" : "a deletion failed");
      return 1;
    }
    pass.push_back(p.wall * 1000);
    direct.push_back(d.wall * 1000);
    ratio.push_back(p.wall / d.wall);
    passCpu.push_back(p.cpu * 1000);
    directCpu.push_back(d.cpu * 1000);
    ratioCpu.push_back(p.cpu / d.cpu);
  }
  Report("cleanup pass", pass, "ms");
  Report("direct deletions", direct, "ms");
  Report("ratio pass/direct", ratio, "x ");
  Report("cleanup pass, CPU", passCpu, "ms");
  Report("direct deletions, CPU", directCpu, "ms");
  Report("ratio pass/direct, CPU", ratioCpu, "x ");
  return 0;
}

const std::string& HiveTemplate() {
  static const std::string root = [] {
    const std::string r = g_base + "/hive";
    setenv("PLAT_ROOT", r.c_str(), 1);
    HKEY fill;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\BenchFill", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &fill, nullptr);
    std::vector<BYTE> data(kValueBytes);
    for (int i = 0; i < kValues; ++i) {
      for (std::size_t b = 0; b < data.size(); ++b) data[b] = static_cast<BYTE>(i * 31 + b * 7);
      RegSetValueExW(fill, ValueName(i).c_str(), 0, REG_BINARY, data.data(), static_cast<DWORD>(data.size()));
    }
    for (int i = 0; i < kValues; ++i)
      if (i % 100 < kDeletedPerHundred) RegDeleteValueW(fill, ValueName(i).c_str());
    RegCloseKey(fill);
    // Everything into the main file, and the share of free pages for the record.
    std::string report;
    const std::string db = r + "/system32/config/SYSTEM";
    if (FILE* p = popen(("sqlite3 '" + db +
                         "' 'PRAGMA wal_checkpoint(TRUNCATE);' 'PRAGMA page_count;' "
                         "'PRAGMA freelist_count;'")
                            .c_str(),
                        "r")) {
      char line[128];
      while (fgets(line, sizeof line, p)) report += line;
      pclose(p);
    }
    for (char& c : report)
      if (c == '\n') c = ' ';
    std::fprintf(stderr, "SYSTEM hive: checkpoint, page count, free pages: %s\n", report.c_str());
    return r;
  }();
  return root;
}

std::string LiveHive() { return PlatRoot() + "/system32/config/SYSTEM"; }

double MegaBytes(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size / 1e6 : 0;
}

void BM_SaveSystemHive(benchmark::State& state) {
  double copy = 0, live = 0;
  for (auto _ : state) {
    FreshRoot(HiveTemplate());
    live = MegaBytes(LiveHive());
    const auto start = std::chrono::steady_clock::now();
    SaveSystemHive();
    state.SetIterationTime(Seconds(start));
    copy = MegaBytes(PlatRoot() + "/system32/TeskRegBackup/System");
    if (copy == 0) state.SkipWithError("no copy (is the backup capability held?)");
    RemoveRound();
  }
  state.counters["live_MB"] = live;
  state.counters["copy_MB"] = copy;
}

void BM_Sqlite3VacuumInto(benchmark::State& state) {
  double copy = 0, live = 0;
  for (auto _ : state) {
    FreshRoot(HiveTemplate());
    live = MegaBytes(LiveHive());
    const std::string target = PlatRoot() + "/vacuumed";
    const std::string sql = "VACUUM INTO '" + target + "'";
    const std::string db = LiveHive();
    char* argv[] = {const_cast<char*>("sqlite3"), const_cast<char*>(db.c_str()), const_cast<char*>(sql.c_str()),
                    nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t pid;
    int status = -1;
    if (posix_spawnp(&pid, "sqlite3", nullptr, nullptr, argv, environ) == 0) waitpid(pid, &status, 0);
    state.SetIterationTime(Seconds(start));
    copy = MegaBytes(target);
    if (status != 0) state.SkipWithError("sqlite3 failed");
    RemoveRound();
  }
  state.counters["live_MB"] = live;
  state.counters["copy_MB"] = copy;
}

// Where the difference goes: the platform's save compacts the copy once more after VACUUM INTO
// (it empties the copy's notification journal and vacuums it); the same two steps by sqlite3.
void BM_Sqlite3VacuumIntoThenVacuum(benchmark::State& state) {
  for (auto _ : state) {
    FreshRoot(HiveTemplate());
    const std::string target = PlatRoot() + "/vacuumed";
    const std::string db = LiveHive();
    const std::string into = "VACUUM INTO '" + target + "'";
    const auto start = std::chrono::steady_clock::now();
    pid_t pid;
    int status = -1, again = -1;
    char* first[] = {const_cast<char*>("sqlite3"), const_cast<char*>(db.c_str()), const_cast<char*>(into.c_str()),
                     nullptr};
    if (posix_spawnp(&pid, "sqlite3", nullptr, nullptr, first, environ) == 0) waitpid(pid, &status, 0);
    char* second[] = {const_cast<char*>("sqlite3"), const_cast<char*>(target.c_str()),
                      const_cast<char*>("DELETE FROM changes; VACUUM;"), nullptr};
    if (posix_spawnp(&pid, "sqlite3", nullptr, nullptr, second, environ) == 0) waitpid(pid, &again, 0);
    state.SetIterationTime(Seconds(start));
    if (status != 0 || again != 0) state.SkipWithError("sqlite3 failed");
    RemoveRound();
  }
}

BENCHMARK(BM_RemoveInvalidDevices)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DirectRegistryDeletes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SaveSystemHive)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Sqlite3VacuumInto)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Sqlite3VacuumIntoThenVacuum)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  char base[] = "/tmp/hivekeep-bench-XXXXXX";
  g_base = mkdtemp(base);
  int status = 0;
  if (argc >= 2 && std::string(argv[1]) == "--pass-ratio") {
    status = PassRatio(argc > 2 ? std::max(1, std::atoi(argv[2])) : 9);
  } else {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  fs::remove_all(g_base);
  return status;
}
