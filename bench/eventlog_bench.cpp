// The newest 10 entries of the Application log (plat eventlog list --last 10) from a log of
// 1,000 entries and from one of 100,000, in alternating rounds, each entry read and formatted
// as plat eventlog list does. Prints each size's median and range over the rounds and the
// ratio of the medians: near 1 when reading the newest entries does not walk the log.
//   eventlog_bench [ROUNDS]   (default 30)
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/core/text.h"
#include "platform/eventlog/eventlog.h"

namespace {

namespace fs = std::filesystem;

// A root whose Application log holds `entries` entries: one reported, then copied in bulk
// inside one transaction (reporting 100,000 one by one would dominate the run).
std::string MakeRoot(int entries) {
  std::string root = fs::temp_directory_path() / ("eventlog-bench-" + std::to_string(entries) + "-XXXXXX");
  if (mkdtemp(root.data()) == nullptr) std::abort();
  setenv("PLAT_ROOT", root.c_str(), 1);
  HANDLE source = RegisterEventSourceW(nullptr, u"EventlogBench");
  const char16_t* strings[] = {u"a disk of the pool reported an error"};
  if (source == nullptr || !ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 1000, nullptr, 1, 0, strings, nullptr))
    std::abort();
  DeregisterEventSource(source);
  sqlite3* db = nullptr;
  if (sqlite3_open(ApplicationLogPath().c_str(), &db) != SQLITE_OK) std::abort();
  const std::string copy =
      "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(entries - 1) +
      ") INSERT INTO entries(generated, source, source_fold, type, category, event_id, string_count, strings, data) "
      "SELECT generated + i, source, source_fold, type, category, event_id, string_count, strings, data "
      "FROM n, (SELECT * FROM entries LIMIT 1); COMMIT;";
  if (sqlite3_exec(db, copy.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  sqlite3_close(db);
  return root;
}

double LastTenMicroseconds(const std::string& root) {
  setenv("PLAT_ROOT", root.c_str(), 1);
  EventLogQuery query;
  query.last = 10;
  std::size_t seen = 0;
  const auto start = std::chrono::steady_clock::now();
  const LONG r = ForEachEventLogEntry(query, [&](const EventLogEntry&) { return ++seen, true; });
  const auto end = std::chrono::steady_clock::now();
  if (r != ERROR_SUCCESS || seen != 10) std::abort();
  return std::chrono::duration<double, std::micro>(end - start).count();
}

void Report(const char* name, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%-16s median %8.1f us   range %8.1f .. %8.1f us\n", name, v[v.size() / 2], v.front(), v.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const std::string small = MakeRoot(1000), large = MakeRoot(100000);
  std::vector<double> a, b;
  for (int i = 0; i < rounds; ++i) {
    a.push_back(LastTenMicroseconds(small));
    b.push_back(LastTenMicroseconds(large));
  }
  Report("last 10 of 1k", a);
  Report("last 10 of 100k", b);
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  std::printf("ratio 100k/1k of the medians: %.2f\n", b[b.size() / 2] / a[a.size() / 2]);
  fs::remove_all(small);
  fs::remove_all(large);
}
