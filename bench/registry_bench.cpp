// Value reads and writes through the registry API against raw prepared SQLite statements on the
// same hive file, alone and with a second process doing the same work on another key; both
// writes side by side for their ratio; and full walks of a key's values and subkeys with
// 1,000 to 100,000 entries, whose cost per entry should not grow with the number.
//   registry_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/core/root.h"
#include "platform/core/text.h"
#include "platform/registry/registry.h"

namespace {

std::string g_root;

HKEY BenchKey(const char16_t* path) {
  HKEY key;
  RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  const DWORD v = 42;
  RegSetValueExW(key, u"Value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
  return key;
}

// A second process reading and writing another key of the same hive until it is killed.
class Competitor {
 public:
  explicit Competitor(bool on) {
    if (!on) return;
    pid_ = fork();
    if (pid_ == 0) {
      HKEY key = BenchKey(u"SOFTWARE\\Bench\\Other");
      for (DWORD i = 0;; ++i) {
        RegSetValueExW(key, u"Value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&i), 4);
        DWORD v, size = 4;
        RegQueryValueExW(key, u"Value", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size);
      }
    }
  }
  ~Competitor() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

void BM_ApiRead(benchmark::State& state) {
  HKEY key = BenchKey(u"SOFTWARE\\Bench\\Key");
  Competitor other(state.range(0) != 0);
  for (auto _ : state) {
    DWORD v = 0, size = 4;
    if (RegQueryValueExW(key, u"Value", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size) != ERROR_SUCCESS)
      state.SkipWithError("read failed");
    benchmark::DoNotOptimize(v);
  }
  RegCloseKey(key);
}

void BM_ApiWrite(benchmark::State& state) {
  HKEY key = BenchKey(u"SOFTWARE\\Bench\\Key");
  Competitor other(state.range(0) != 0);
  DWORD i = 0;
  for (auto _ : state) {
    ++i;
    if (RegSetValueExW(key, u"Value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&i), 4) != ERROR_SUCCESS)
      state.SkipWithError("write failed");
  }
  RegCloseKey(key);
}

// The same row through one prepared statement on a connection of our own.
struct Raw {
  sqlite3* db = nullptr;
  sqlite3_stmt* read = nullptr;
  sqlite3_stmt* write = nullptr;
  std::int64_t key = 0;
  std::string fold;

  Raw() {
    HKEY k = BenchKey(u"SOFTWARE\\Bench\\Key");
    RegCloseKey(k);
    sqlite3_open_v2(reg_path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_busy_timeout(db, 30000);
    sqlite3_exec(db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
    sqlite3_stmt* s;
    // The key "Key" below "Bench": found by its stored UTF-16 name.
    const char16_t name[] = u"Key";
    sqlite3_prepare_v2(db, "SELECT id FROM keys WHERE name = ?1", -1, &s, nullptr);
    sqlite3_bind_blob(s, 1, name, 6, SQLITE_STATIC);
    if (sqlite3_step(s) == SQLITE_ROW) key = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    fold = std::string("\0V\0A\0L\0U\0E", 10);
    sqlite3_prepare_v2(db, "SELECT type, data FROM vals WHERE key = ?1 AND fold = ?2", -1, &read, nullptr);
    sqlite3_prepare_v2(db, "UPDATE vals SET data = ?3 WHERE key = ?1 AND fold = ?2", -1, &write, nullptr);
  }
  ~Raw() {
    sqlite3_finalize(read);
    sqlite3_finalize(write);
    sqlite3_close_v2(db);
  }
  static std::string reg_path() { return g_root + "/system32/config/SOFTWARE"; }
};

void BM_RawRead(benchmark::State& state) {
  Raw raw;
  Competitor other(state.range(0) != 0);
  for (auto _ : state) {
    sqlite3_bind_int64(raw.read, 1, raw.key);
    sqlite3_bind_blob(raw.read, 2, raw.fold.data(), static_cast<int>(raw.fold.size()), SQLITE_STATIC);
    if (sqlite3_step(raw.read) != SQLITE_ROW) state.SkipWithError("raw read failed");
    DWORD v;
    std::memcpy(&v, sqlite3_column_blob(raw.read, 1), 4);
    benchmark::DoNotOptimize(v);
    sqlite3_reset(raw.read);
  }
}

void BM_RawWrite(benchmark::State& state) {
  Raw raw;
  Competitor other(state.range(0) != 0);
  DWORD i = 0;
  for (auto _ : state) {
    ++i;
    sqlite3_exec(raw.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_bind_int64(raw.write, 1, raw.key);
    sqlite3_bind_blob(raw.write, 2, raw.fold.data(), static_cast<int>(raw.fold.size()), SQLITE_STATIC);
    sqlite3_bind_blob(raw.write, 3, &i, 4, SQLITE_STATIC);
    if (sqlite3_step(raw.write) != SQLITE_DONE) state.SkipWithError("raw write failed");
    sqlite3_reset(raw.write);
    sqlite3_exec(raw.db, "COMMIT", nullptr, nullptr, nullptr);
  }
}

double ThreadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Both writes in turns of 200, so that the load of the machine weighs on them alike; the
// counters are the time of one write each and the ratios of the sums, in elapsed time and in
// this thread's CPU time (system time included: the writes to the WAL are made in the thread),
// which a busy machine disturbs less.
void BM_WriteOverRawRatio(benchmark::State& state) {
  constexpr int kTurn = 200;
  HKEY key = BenchKey(u"SOFTWARE\\Bench\\Key");
  Raw raw;
  double api = 0, direct = 0, apiCpu = 0, directCpu = 0;
  DWORD i = 0;
  for (auto _ : state) {
    double cpu = ThreadCpuSeconds();
    auto start = std::chrono::steady_clock::now();
    for (int n = 0; n < kTurn; ++n) {
      ++i;
      if (RegSetValueExW(key, u"Value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&i), 4) != ERROR_SUCCESS)
        state.SkipWithError("write failed");
    }
    api += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    apiCpu += ThreadCpuSeconds() - cpu;
    cpu = ThreadCpuSeconds();
    start = std::chrono::steady_clock::now();
    for (int n = 0; n < kTurn; ++n) {
      ++i;
      sqlite3_exec(raw.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      sqlite3_bind_int64(raw.write, 1, raw.key);
      sqlite3_bind_blob(raw.write, 2, raw.fold.data(), static_cast<int>(raw.fold.size()), SQLITE_STATIC);
      sqlite3_bind_blob(raw.write, 3, &i, 4, SQLITE_STATIC);
      if (sqlite3_step(raw.write) != SQLITE_DONE) state.SkipWithError("raw write failed");
      sqlite3_reset(raw.write);
      sqlite3_exec(raw.db, "COMMIT", nullptr, nullptr, nullptr);
    }
    direct += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    directCpu += ThreadCpuSeconds() - cpu;
  }
  const double writes = static_cast<double>(state.iterations()) * kTurn;
  state.counters["api_us"] = 1e6 * api / writes;
  state.counters["raw_us"] = 1e6 * direct / writes;
  state.counters["ratio"] = api / direct;
  state.counters["api_cpu_us"] = 1e6 * apiCpu / writes;
  state.counters["raw_cpu_us"] = 1e6 * directCpu / writes;
  state.counters["cpu_ratio"] = apiCpu / directCpu;
  RegCloseKey(key);
}

// ---- full walks ----

// "Item000042" as stored: the UTF-16 name, and the folded name (big-endian upper case).
void ItemName(int i, std::u16string* name, std::string* fold) {
  char text[16];
  std::snprintf(text, sizeof text, "Item%06d", i);
  name->clear();
  fold->clear();
  for (const char* p = text; *p; ++p) {
    name->push_back(static_cast<char16_t>(*p));
    fold->push_back('\0');
    fold->push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(*p))));
  }
}

// The key SOFTWARE\Bench\Walk<count> with `count` DWORD values and `count` subkeys, written
// into the hive's tables in one transaction (through the API it would take a minute at 100,000).
void MakeWalkKey(int count, const std::u16string& path) {
  HKEY key;
  RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  RegCloseKey(key);
  sqlite3* db = nullptr;
  sqlite3_open_v2(Raw::reg_path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_busy_timeout(db, 30000);
  const std::u16string last = path.substr(path.rfind(u'\\') + 1);
  std::int64_t id = 0;
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "SELECT id FROM keys WHERE name = ?1", -1, &s, nullptr);
  sqlite3_bind_blob(s, 1, last.data(), static_cast<int>(last.size() * 2), SQLITE_STATIC);
  if (sqlite3_step(s) == SQLITE_ROW) id = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  sqlite3_stmt *value = nullptr, *sub = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO vals(key, fold, name, type, data) VALUES(?1, ?2, ?3, 4, x'2A000000')", -1, &value,
                     nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO keys(parent, name, fold, class, written) VALUES(?1, ?2, ?3, x'', 0)", -1, &sub,
                     nullptr);
  std::u16string name;
  std::string fold;
  for (int i = 0; i < count; ++i) {
    ItemName(i, &name, &fold);
    for (sqlite3_stmt* q : {value, sub}) {
      sqlite3_bind_int64(q, 1, id);
      sqlite3_bind_blob(q, 2, fold.data(), static_cast<int>(fold.size()), SQLITE_STATIC);
      sqlite3_bind_blob(q, 3, name.data(), static_cast<int>(name.size() * 2), SQLITE_STATIC);
      // Both tables bind (parent/key, fold, name); keys takes name before fold.
      if (q == sub) {
        sqlite3_bind_blob(q, 2, name.data(), static_cast<int>(name.size() * 2), SQLITE_STATIC);
        sqlite3_bind_blob(q, 3, fold.data(), static_cast<int>(fold.size()), SQLITE_STATIC);
      }
      sqlite3_step(q);
      sqlite3_reset(q);
    }
  }
  sqlite3_finalize(value);
  sqlite3_finalize(sub);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close_v2(db);
}

HKEY WalkKey(int count) {
  const std::u16string path = u"SOFTWARE\\Bench\\Walk" + ToUtf16(std::to_string(count));
  HKEY key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    MakeWalkKey(count, path);
    RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key);
  }
  return key;
}

// Argument: the number of entries. Each iteration walks all of them on a new handle.
void BM_WalkValues(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  RegCloseKey(WalkKey(count));
  std::vector<WCHAR> name(kMaxValueNameLength + 1);
  for (auto _ : state) {
    HKEY key = WalkKey(count);
    int seen = 0;
    for (DWORD i = 0;; ++i, ++seen) {
      DWORD cch = kMaxValueNameLength + 1, type = 0, data = 0, size = 4;
      if (RegEnumValueW(key, i, name.data(), &cch, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) !=
          ERROR_SUCCESS)
        break;
    }
    RegCloseKey(key);
    if (seen != count) state.SkipWithError("wrong number of values");
  }
  state.counters["ns_per_entry"] = benchmark::Counter(static_cast<double>(state.iterations()) * count * 1e-9,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_WalkSubkeys(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  RegCloseKey(WalkKey(count));
  for (auto _ : state) {
    HKEY key = WalkKey(count);
    int seen = 0;
    for (DWORD i = 0;; ++i, ++seen) {
      WCHAR name[kMaxKeyNameLength + 1];
      DWORD cch = kMaxKeyNameLength + 1;
      if (RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    }
    RegCloseKey(key);
    if (seen != count) state.SkipWithError("wrong number of subkeys");
  }
  state.counters["ns_per_entry"] = benchmark::Counter(static_cast<double>(state.iterations()) * count * 1e-9,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// HKEY_CLASSES_ROOT walked through the predefined root itself, with `count` more subkeys in
// SOFTWARE\Classes: the cost per entry is to match BM_WalkSubkeys at the same count.
void BM_WalkClassesRoot(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  WCHAR name[kMaxKeyNameLength + 1];
  DWORD cch = kMaxKeyNameLength + 1;
  if (RegEnumKeyExW(HKEY_CLASSES_ROOT, static_cast<DWORD>(count), name, &cch, nullptr, nullptr, nullptr, nullptr) !=
      ERROR_SUCCESS)
    MakeWalkKey(count, u"SOFTWARE\\Classes");
  int seen = 0;
  for (auto _ : state) {
    seen = 0;
    for (DWORD i = 0;; ++i, ++seen) {
      cch = kMaxKeyNameLength + 1;
      if (RegEnumKeyExW(HKEY_CLASSES_ROOT, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    }
  }
  if (seen < count) state.SkipWithError("wrong number of subkeys");
  state.counters["ns_per_entry"] = benchmark::Counter(static_cast<double>(state.iterations()) * seen * 1e-9,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Argument: 0 alone, 1 with a second process working on the same hive.
BENCHMARK(BM_ApiRead)->Arg(0)->Arg(1);
BENCHMARK(BM_RawRead)->Arg(0)->Arg(1);
BENCHMARK(BM_ApiWrite)->Arg(0)->Arg(1);
BENCHMARK(BM_RawWrite)->Arg(0)->Arg(1);
BENCHMARK(BM_WriteOverRawRatio)->Iterations(25);
// The cost per entry is counted in CPU time, which a busy machine disturbs less.
BENCHMARK(BM_WalkValues)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalkSubkeys)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalkClassesRoot)->Arg(10000)->Unit(benchmark::kMillisecond);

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
