// Hivekeep's two heavy steps against their plain equivalents, on trees made once and copied
// into a fresh root for every iteration (outside the measured time):
//   - the cleanup pass (RemoveInvalidDevices) over 10,000 devices of the product's class, each
//     with a partition, a volume and a storage-port interface, 1,000 of them (every tenth)
//     without a node, against deleting the same instance and interface keys directly;
//   - SaveSystemHive on a SYSTEM hive of about 50 MB of which about 30 % are free pages,
//     against "VACUUM INTO" by the sqlite3 program on the same live file, each a whole run;
//     the counters give the sizes of the copy and of the live file.
//   hivekeep_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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
    if (entry.is_directory())
      fs::create_directories(root + "/" + rel);
    else if (rel.find("-shm") == std::string::npos)
      fs::copy_file(entry.path(), root + "/" + rel);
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

void BM_RemoveInvalidDevices(benchmark::State& state) {
  for (auto _ : state) {
    FreshRoot(DeviceTemplate());
    invalidEntryCount = 0;
    const auto start = std::chrono::steady_clock::now();
    RemoveInvalidDevices();
    state.SetIterationTime(Seconds(start));
    if (invalidEntryCount != kDevices / kAbsentEvery) state.SkipWithError("wrong number of devices removed");
    RemoveRound();
  }
}

// The same keys deleted with the ids known beforehand.
void BM_DirectRegistryDeletes(benchmark::State& state) {
  for (auto _ : state) {
    FreshRoot(DeviceTemplate());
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
    state.SetIterationTime(Seconds(start));
    if (failures) state.SkipWithError("a deletion failed");
    RemoveRound();
  }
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
    if (FILE* p = popen(("sqlite3 '" + db + "' 'PRAGMA wal_checkpoint(TRUNCATE);' 'PRAGMA page_count;' "
                         "'PRAGMA freelist_count;'").c_str(), "r")) {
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
    char* argv[] = {const_cast<char*>("sqlite3"), const_cast<char*>(db.c_str()), const_cast<char*>(sql.c_str()), nullptr};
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
    char* first[] = {const_cast<char*>("sqlite3"), const_cast<char*>(db.c_str()), const_cast<char*>(into.c_str()), nullptr};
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
  benchmark::Initialize(&argc, argv);
  char base[] = "/tmp/hivekeep-bench-XXXXXX";
  g_base = mkdtemp(base);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(g_base);
  return 0;
}
