// Alerts per second through SendMail, end to end, against raw libcurl sending the same message
// to the same SMTP test peer (test_support/smtp_peer.py, plain SMTP on loopback):
//   SendMail                 one EventNotify object in this process, called from every thread:
//                            it reads the product's settings and events file (the sample
//                            file), checks the active profile's selection, composes the mail
//                            and sends it through the mail component
//   SendMail, not selected   the same report for an event the profile does not select: all
//                            of the above but the mail, to show what the settings path costs
//   raw libcurl              one easy handle per thread, options set once, its connection kept,
//                            sending the very bytes and envelope that SendMail's mail had
// After the runs, a table of the rates, the share of raw libcurl's rate that SendMail reaches,
// and a check that every send arrived (SendMail reports a failed sending only to the event log).
//   alert_bench [--benchmark_filter=...] [--benchmark_min_time=...] [--benchmark_repetitions=N]
// The peer is one Python process that stores every message: it sets the pace, so the rates say
// how much work each way of sending gives the server, and the client threads' CPU time per
// alert says what the client itself spends (the peer's work is not in it). Each benchmark runs
// 5 times, all of them in random order (bench/interleaved.h; --benchmark_repetitions=1 for a
// quick look); the summary uses the medians.
#include <benchmark/benchmark.h>

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include "bench/alert_product.h"
#include "bench/interleaved.h"
#include "test_support/smtp_peer_process.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "alert_server/event_notify_object.h"
#include "alert_server/settings_paths.h"
#include "platform/core/text.h"
#include "platform/eventlog/eventlog.h"

namespace {

namespace fs = std::filesystem;

constexpr LONG kUnselectedEvent = 202;  // in the sample events file, not selected
constexpr int kClients = 8;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A directory of our own below /tmp, removed with everything in it.
class TempDir {
 public:
  explicit TempDir(const char* stem) {
    std::string pattern = std::string("/tmp/") + stem + ".XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

using Peer = SmtpPeerProcess;

// What the runs share: the server object, and the mail SendMail sent, as the peer got it.
EventNotify* g_notify = nullptr;
int g_port = 0;
std::string g_message;                  // the bytes of the mail
std::string g_sender;                   // "<address>"
std::vector<std::string> g_recipients;  // "<address>" each
std::atomic<long> g_mailsSent{0};       // by every run, to check against what the peer stored

HRESULT Report(LONG event) {
  tagAlertParam alert{};
  alert.nEventCode = event;
  SetField(alert.szProdID, kBenchProduct);
  SetField(alert.szResName, u"Pool A / Disk 3");
  return g_notify->SendMail(&alert);
}

// ---- SendMail ----

void BM_SendMail(benchmark::State& state) {
  const LONG event = state.range(0) != 0 ? kBenchSelectedEvent : kUnselectedEvent;
  for (auto _ : state) {
    if (Report(event) != S_OK) {
      state.SkipWithError("SendMail failed");
      break;
    }
  }
  if (event == kBenchSelectedEvent) g_mailsSent += static_cast<long>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}

// ---- raw libcurl ----

struct Upload {
  const std::string* bytes;
  std::size_t sent = 0;
};

std::size_t ReadUpload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* u = static_cast<Upload*>(user);
  const std::size_t n = std::min(size * count, u->bytes->size() - u->sent);
  std::memcpy(buffer, u->bytes->data() + u->sent, n);
  u->sent += n;
  return n;
}

std::size_t Discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

class Easy {
 public:
  Easy() : c_(curl_easy_init()) {}
  ~Easy() { curl_easy_cleanup(c_); }
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
  CURL* get() const { return c_; }

 private:
  CURL* c_;
};

class Recipients {
 public:
  Recipients() {
    for (const auto& r : g_recipients) list_ = curl_slist_append(list_, r.c_str());
  }
  ~Recipients() { curl_slist_free_all(list_); }
  Recipients(const Recipients&) = delete;
  Recipients& operator=(const Recipients&) = delete;
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// The baseline: the mail SendMail sent, from a handle that keeps its options and connection.
// The options are those the mail component sets for a plain send without logon.
void BM_RawCurl(benchmark::State& state) {
  const std::string url = "smtp://127.0.0.1:" + std::to_string(g_port) + "/bench.local";
  Recipients rcpt;
  Upload upload{&g_message};
  Easy easy;
  CURL* c = easy.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, g_sender.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadUpload);
  curl_easy_setopt(c, CURLOPT_READDATA, &upload);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(g_message.size()));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, Discard);
  for (auto _ : state) {
    upload.sent = 0;
    const CURLcode code = curl_easy_perform(c);
    if (code != CURLE_OK) {
      state.SkipWithError(curl_easy_strerror(code));
      break;
    }
  }
  g_mailsSent += static_cast<long>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_SendMail)->ArgName("mail")->Arg(1)->Arg(0)->Threads(1)->Threads(kClients)->UseRealTime();
BENCHMARK(BM_RawCurl)->Threads(1)->Threads(kClients)->UseRealTime();

// What the summary shows of one benchmark: alerts per second, and the client threads' CPU
// time per alert.
struct Figures {
  double rate = 0;
  double cpuMicroseconds = 0;
};

// Prints the usual table and keeps each benchmark's figures for the summary: the medians when
// the runs are repeated, else the one run's.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      const auto it = run.counters.find("items_per_second");
      if (run.error_occurred || it == run.counters.end()) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (median || run.run_type == Run::RT_Iteration)
        figures[run.run_name.str()] = {it->second.value, run.GetAdjustedCPUTime() / 1000.0};  // ns to us
    }
  }
  Figures Of(const std::string& name, int threads) const {
    const auto it = figures.find(name + "/real_time/threads:" + std::to_string(threads));
    return it == figures.end() ? Figures{} : it->second;
  }
  std::map<std::string, Figures> figures;
};

void PrintSummary(const Collector& c) {
  const struct {
    const char* label;
    const char* name;
  } rows[] = {
      {"raw libcurl, one reused handle each", "BM_RawCurl"},
      {"SendMail", "BM_SendMail/mail:1"},
      {"SendMail, event not selected (no mail)", "BM_SendMail/mail:0"},
  };
  std::printf(
      "\nAlerts per second to the local SMTP peer (plain SMTP, %zu-byte mail), their share of\n"
      "raw libcurl's rate, and the client's CPU time per alert:\n",
      g_message.size());
  std::printf("%-40s %30s %30s\n", "", "1 client", "8 clients");
  for (const auto& row : rows) {
    std::printf("%-40s", row.label);
    for (int threads : {1, kClients}) {
      const Figures f = c.Of(row.name, threads), base = c.Of("BM_RawCurl", threads);
      if (f.rate == 0) std::printf(" %30s", "-");
      else if (base.rate == 0) std::printf(" %10.0f/s %8.0f us/alert   ", f.rate, f.cpuMicroseconds);
      else std::printf(" %7.0f/s (%5.0f %%) %5.0f us/alert", f.rate, 100 * f.rate / base.rate, f.cpuMicroseconds);
    }
    std::printf("\n");
  }
  const double send = c.Of("BM_SendMail/mail:1", kClients).rate, base = c.Of("BM_RawCurl", kClients).rate;
  if (send > 0 && base > 0)
    std::printf("goal, %d clients: SendMail at >= 70 %% of raw libcurl: %s\n", kClients,
                send >= 0.7 * base ? "met" : "NOT met");
}

// An envelope address as SMTP writes it.
std::string Angled(std::string_view address) {
  std::string out(1, '<');
  out.append(address);
  out += '>';
  return out;
}

// The mail of one SendMail as the peer stored it: its bytes and its envelope.
bool CaptureMail(const Peer& peer) {
  const fs::path first = peer.Message(1);
  g_message = ReadFile(first / "message.eml");
  std::ifstream envelope(first / "envelope");
  for (std::string line; std::getline(envelope, line);) {
    if (line.rfind("MAIL ", 0) == 0) g_sender = Angled(line.substr(5));
    if (line.rfind("RCPT ", 0) == 0) g_recipients.push_back(Angled(line.substr(5)));
  }
  return !g_message.empty() && !g_sender.empty() && !g_recipients.empty();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args = InterleavedByDefault(argc, argv);
  int count = static_cast<int>(args.size()) - 1;
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int result = 1;
  {
    TempDir root("alert_bench_root");
    setenv("PLAT_ROOT", root.path().c_str(), 1);
    Peer peer("alert_bench");
    g_notify = new EventNotify;
    const bool started = peer.Start();
    if (!started) std::fprintf(stderr, "the SMTP peer did not start: %s\n", peer.error().c_str());
    const bool ready = started && ConfigureBenchProduct(g_notify, g_port = peer.port()) &&
                       Report(kBenchSelectedEvent) == S_OK && peer.Stored() == 1 && CaptureMail(peer);
    if (!ready) {
      std::fprintf(stderr, "no alert mail reached the peer before the runs\n");
    } else {
      ++g_mailsSent;
      Collector collector;
      benchmark::RunSpecifiedBenchmarks(&collector);
      PrintSummary(collector);
      std::vector<EventLogEntry> failures;
      ReadEventLogEntries(EventLogQuery{}, &failures);
      const std::size_t stored = peer.Stored();
      std::printf("the peer stored %zu mails of %ld sent; %zu sendings failed (event log)\n", stored,
                  g_mailsSent.load(), failures.size());
      result = stored == static_cast<std::size_t>(g_mailsSent.load()) && failures.empty() ? 0 : 1;
    }
    g_notify->Release();
    unsetenv("PLAT_ROOT");
  }
  benchmark::Shutdown();
  curl_global_cleanup();
  return result;
}
