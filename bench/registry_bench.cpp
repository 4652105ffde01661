// Value reads and writes through the registry API against raw prepared SQLite statements on the
// same hive file, alone and with a second process doing the same work on another key.
//   registry_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/core/root.h"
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

// Argument: 0 alone, 1 with a second process working on the same hive.
BENCHMARK(BM_ApiRead)->Arg(0)->Arg(1);
BENCHMARK(BM_RawRead)->Arg(0)->Arg(1);
BENCHMARK(BM_ApiWrite)->Arg(0)->Arg(1);
BENCHMARK(BM_RawWrite)->Arg(0)->Arg(1);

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
