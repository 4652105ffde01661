// What keeping an alert's mail in the outbox adds to an alert whose sending fails: SendMail of
// a selected event whose SMTP server refuses the connection (nothing listens on its port), in
// process, on a platform root of its own:
//   BM_FailingAlert/retry_hours:0    the outbox off: one error entry, as before the outbox
//   BM_FailingAlert/retry_hours:24   the default: the same entry, and the composed message
//                                    written to the outbox (a temporary file synced, renamed,
//                                    the directory synced)
// The kept message is dropped between iterations, outside the timing, so that every alert is
// tried (mail to the same recipients would otherwise wait behind it untried). Each benchmark
// runs 9 times, the runs of both in random order; the summary gives each one's median and
// range of time per alert, and the goal: with the outbox at most twice the time without.
//   outbox_bench [--benchmark_repetitions=N] [--benchmark_min_time=...]
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "alert_server/event_notify_object.h"
#include "alert_server/settings_key.h"
#include "alert_server/settings_paths.h"
#include "bench/alert_product.h"
#include "platform/core/module.h"
#include "platform/core/text.h"
#include "platform/mail/outbox.h"
#include "platform/registry/registry.h"

namespace {

namespace fs = std::filesystem;

EventNotify* g_notify = nullptr;

// A loopback port where nobody listens: bound, never listening, held for the run.
int RefusingPort(int* fd) {
  *fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  if (bind(*fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(*fd, reinterpret_cast<sockaddr*>(&a), &size) != 0)
    return 0;
  return ntohs(a.sin_port);
}

std::u16string SmtpKeyPath() {
  std::u16string path;
  SmtpPath(kBenchProduct, &path);
  return path;
}

// The product (bench/alert_product.h) with SMTP settings naming `port`, and the event source,
// with this program as its message file, as registration makes it. False when a step fails.
bool ConfigureProduct(int port) {
  if (!ConfigureBenchProduct(g_notify, port)) return false;
  HKEY source;
  const std::u16string sourceKey =
      u"SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\Tesk Mail Notification";
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, sourceKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &source,
                      nullptr) != ERROR_SUCCESS)
    return false;
  WCHAR exe[1024];
  const DWORD n = GetModuleFileNameW(nullptr, exe, 1024);
  const LONG r =
      RegSetValueExW(source, u"EventMessageFile", 0, REG_SZ, reinterpret_cast<const BYTE*>(exe), (n + 1) * 2);
  RegCloseKey(source);
  return r == ERROR_SUCCESS;
}

void DropAll() {
  std::vector<MailOutboxEntry> entries;
  MailOutboxList(&entries);
  for (const auto& e : entries) MailOutboxDrop(e.id);
}

void BM_FailingAlert(benchmark::State& state) {
  const DWORD hours = static_cast<DWORD>(state.range(0));
  SettingsKey key;
  if (key.Open(HKEY_LOCAL_MACHINE, SmtpKeyPath()) != ERROR_SUCCESS || key.WriteNumber(u"RetryHours", hours) != 0) {
    state.SkipWithError("RetryHours could not be stored");
    return;
  }
  key.Close();
  for (auto _ : state) {
    tagAlertParam alert{};
    alert.nEventCode = kBenchSelectedEvent;
    SetField(alert.szProdID, kBenchProduct);
    SetField(alert.szResName, u"Pool A / Disk 3");
    if (g_notify->SendMail(&alert) != S_OK) state.SkipWithError("SendMail failed");
    state.PauseTiming();
    const bool kept = MailOutboxHasMail();
    DropAll();
    state.ResumeTiming();
    if (kept != (hours != 0)) state.SkipWithError(hours ? "the mail was not kept" : "the mail was kept");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FailingAlert)->ArgName("retry_hours")->Arg(0)->Arg(24)->UseRealTime();

// Keeps every repetition's time per alert, by benchmark, for the summary.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs)
      if (!run.error_occurred && run.run_type == Run::RT_Iteration)
        times[run.run_name.function_name + "/" + run.run_name.args].push_back(run.GetAdjustedRealTime() / 1000.0);
  }
  std::map<std::string, std::vector<double>> times;  // microseconds per alert
};

struct Spread {
  double median = 0, low = 0, high = 0;
};

Spread Of(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return {n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.front(), v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  static std::string defaults[] = {"--benchmark_repetitions=9", "--benchmark_enable_random_interleaving=true"};
  std::vector<char*> args = {argv[0]};
  for (auto& flag : defaults) args.push_back(flag.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  char pattern[] = "/var/tmp/outbox_bench.XXXXXX";  // a disk, as the platform root is
  if (mkdtemp(pattern) == nullptr) return 1;
  setenv("PLAT_ROOT", pattern, 1);
  int fd = -1;
  const int port = RefusingPort(&fd);
  g_notify = new EventNotify;
  int result = 1;
  if (port == 0 || !ConfigureProduct(port)) {
    std::fprintf(stderr, "outbox_bench: the product could not be configured\n");
  } else {
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    const Spread off = Of(collector.times["BM_FailingAlert/retry_hours:0"]),
                 on = Of(collector.times["BM_FailingAlert/retry_hours:24"]);
    std::printf("\nTime per alert whose sending fails (connection refused), median [range] of %zu runs:\n",
                collector.times["BM_FailingAlert/retry_hours:0"].size());
    std::printf("  %-34s %9.0f us [%.0f .. %.0f]\n", "outbox off (RetryHours 0)", off.median, off.low, off.high);
    std::printf("  %-34s %9.0f us [%.0f .. %.0f]\n", "kept in the outbox (RetryHours 24)", on.median, on.low, on.high);
    if (off.median > 0 && on.median > 0) {
      std::printf("ratio of the medians: %.2f\n", on.median / off.median);
      std::printf("goal: an alert kept in the outbox costs at most 2x one that only fails: %s\n",
                  on.median <= 2 * off.median ? "met" : "NOT met");
      result = 0;
    }
  }
  g_notify->Release();
  close(fd);
  std::error_code ignored;
  fs::remove_all(pattern, ignored);
  return result;
}
