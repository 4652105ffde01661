// Messages per second to the local SMTP test peer (test_support/smtp_peer.py, plain
// SMTP on loopback), one sender and four at once, through:
//   MailMessage::Send                  the mail component, as the alert server sends; it
//                                      keeps its connection between sends
//   raw libcurl, one reused handle     the baseline: options set once, the connection kept
//   curl command line                  one curl process per message
// and, to show what keeping the connection is worth:
//   raw libcurl, new handle            a new easy handle, so a new connection, per message
//   raw libcurl, new handle + share    the same with a connection cache shared by the handles
// After the runs, a table of the rates and the share of the baseline that Send reaches.
//   mail_bench [--benchmark_filter=...] [--benchmark_min_time=...] [--benchmark_repetitions=N]
// The peer is a Python process that stores every message: it, not the client, sets the pace,
// so the rates say how much work each way of sending gives the server, and the sender's CPU
// time per message says what the client itself spends. Each benchmark runs 5 times, all of
// them in random order (bench/interleaved.h; --benchmark_repetitions=1 for a quick look); the
// summary uses the medians.
#include <benchmark/benchmark.h>

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include "bench/interleaved.h"
#include "test_support/smtp_peer_process.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/errors.h"
#include "platform/core/text.h"
#include "platform/mail/mail.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr const char* kFrom = "alerts@storage.test";
constexpr const char* kTo = "ops@storage.test";
constexpr const char16_t* kSubject = u"Virtual disk 3 of pool A is degraded";
constexpr const char16_t* kBody =
    u"Virtual disk 3 of pool A is degraded.\r\n\r\nResource: Pool A / Disk 3\r\nServer: STORAGE01\r\n"
    u"Time: 06:40:57 AM\r\n\r\nThis message was sent by the storage alert server.\r\n";

using Peer = SmtpPeerProcess;

Peer* g_peer = nullptr;

std::string Url() { return "smtp://127.0.0.1:" + std::to_string(g_peer->port()) + "/bench.local"; }

// A message of the shape and size that MailMessage composes for an alert.
const std::string& MessageBytes() {
  static const std::string bytes =
      "Date: Tue, 15 Jun 2004 06:40:57 +0000\r\n"
      "Message-ID: <bench.1@bench.local>\r\n"
      "From: " +
      std::string(kFrom) + "\r\n" + "To: " + kTo + "\r\n" + "Subject: " + ToUtf8(kSubject) + "\r\n" +
      "MIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "Content-Transfer-Encoding: 7bit\r\n"
      "\r\n" +
      ToUtf8(kBody);
  return bytes;
}

// ---- MailMessage::Send ----

// Each thread sends with a message of its own; the connections kept between sends are the
// mail component's, for all threads of the process.
void BM_MailMessageSend(benchmark::State& state) {
  MailMessage m;
  m.SetField(MailFieldName(kMailSmtpServer), u"127.0.0.1");
  m.SetField(MailFieldName(kMailSmtpServerPort), g_peer->port());
  m.SetField(MailFieldName(kMailSendUsing), 2);
  m.Update();
  m.SetFrom(ToUtf16(kFrom));
  m.SetTo(ToUtf16(kTo));
  m.SetSubject(kSubject);
  m.SetTextBody(kBody);
  std::u16string why;
  for (auto _ : state) {
    if (m.Send(&why) != S_OK) {
      state.SkipWithError(("Send failed: " + ToUtf8(why)).c_str());
      break;
    }
  }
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

// The options MailMessage sets for a plain, unauthenticated send.
void SetOptions(CURL* c, const std::string& url, curl_slist* rcpt, Upload* upload) {
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, "<alerts@storage.test>");
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadUpload);
  curl_easy_setopt(c, CURLOPT_READDATA, upload);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(upload->bytes->size()));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, Discard);
}

class Recipients {
 public:
  Recipients() : list_(curl_slist_append(nullptr, "<ops@storage.test>")) {}
  ~Recipients() { curl_slist_free_all(list_); }
  Recipients(const Recipients&) = delete;
  Recipients& operator=(const Recipients&) = delete;
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_;
};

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

void BM_RawCurlReusedHandle(benchmark::State& state) {
  const std::string url = Url();
  Recipients rcpt;
  Upload upload{&MessageBytes()};
  Easy easy;
  SetOptions(easy.get(), url, rcpt.get(), &upload);
  for (auto _ : state) {
    upload.sent = 0;
    const CURLcode code = curl_easy_perform(easy.get());
    if (code != CURLE_OK) {
      state.SkipWithError(curl_easy_strerror(code));
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// A connection cache for all handles of the process, as libcurl's share interface offers it.
// A comparison only: libcurl 7.88 lists such a cache used from several threads at once as a
// known bug (not thread-safe), which is why the mail component keeps whole handles instead.
class SharedConnections {
 public:
  SharedConnections() : share_(curl_share_init()) {
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  ~SharedConnections() { curl_share_cleanup(share_); }
  SharedConnections(const SharedConnections&) = delete;
  SharedConnections& operator=(const SharedConnections&) = delete;
  CURLSH* get() const { return share_; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<SharedConnections*>(user)->locks_[data % kLocks].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<SharedConnections*>(user)->locks_[data % kLocks].unlock();
  }
  static constexpr int kLocks = CURL_LOCK_DATA_LAST;
  std::mutex locks_[kLocks];
  CURLSH* share_;
};

SharedConnections* g_shared = nullptr;

// A new easy handle per message; with range(0) set, the handles share one connection cache.
void BM_RawCurlNewHandle(benchmark::State& state) {
  const std::string url = Url();
  Recipients rcpt;
  Upload upload{&MessageBytes()};
  for (auto _ : state) {
    Easy easy;
    upload.sent = 0;
    SetOptions(easy.get(), url, rcpt.get(), &upload);
    if (state.range(0) != 0) curl_easy_setopt(easy.get(), CURLOPT_SHARE, g_shared->get());
    const CURLcode code = curl_easy_perform(easy.get());
    if (code != CURLE_OK) {
      state.SkipWithError(curl_easy_strerror(code));
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- the curl command line ----

void BM_CurlCommandLine(benchmark::State& state) {
  const std::string url = Url();
  const std::string file = (g_peer->dir() / ("message." + std::to_string(state.thread_index()))).string();
  std::ofstream(file, std::ios::binary) << MessageBytes();
  std::vector<std::string> args = {"curl",        "--silent", "--show-error",  "--url", url, "--mail-from", kFrom,
                                   "--mail-rcpt", kTo,        "--upload-file", file};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    pid_t pid = 0;
    int status = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0 || waitpid(pid, &status, 0) != pid ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("curl failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RawCurlReusedHandle)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_MailMessageSend)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_CurlCommandLine)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_RawCurlNewHandle)->Arg(0)->Arg(1)->Threads(1)->Threads(4)->UseRealTime();

// What the summary shows of one benchmark: messages per second, and the sender's own CPU
// time per message (the peer's work is not in it).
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
  std::map<std::string, Figures> figures;
};

Figures FiguresOf(const Collector& c, const std::string& name, int threads) {
  const auto it = c.figures.find(name + "/real_time/threads:" + std::to_string(threads));
  return it == c.figures.end() ? Figures{} : it->second;
}

void PrintSummary(const Collector& c) {
  struct Row {
    const char* label;
    const char* name;
  } rows[] = {
      {"raw libcurl, one reused handle", "BM_RawCurlReusedHandle"},
      {"MailMessage::Send", "BM_MailMessageSend"},
      {"curl command line", "BM_CurlCommandLine"},
      {"raw libcurl, new handle per message", "BM_RawCurlNewHandle/0"},
      {"  ... with a shared connection cache", "BM_RawCurlNewHandle/1"},
  };
  std::printf(
      "\nMessages per second to the local SMTP peer (plain SMTP), their share of the reused\n"
      "handle's rate, and the sender's CPU time per message (curl command line: the\n"
      "spawning thread's only):\n");
  std::printf("%-38s %28s %28s\n", "", "1 sender", "4 senders");
  for (const auto& row : rows) {
    std::printf("%-38s", row.label);
    for (int threads : {1, 4}) {
      const Figures f = FiguresOf(c, row.name, threads), base = FiguresOf(c, "BM_RawCurlReusedHandle", threads);
      if (f.rate == 0) std::printf(" %28s", "-");
      else if (base.rate == 0) std::printf(" %8.0f/s %7.0f us/msg     ", f.rate, f.cpuMicroseconds);
      else std::printf(" %6.0f/s (%4.0f %%) %5.0f us/msg", f.rate, 100 * f.rate / base.rate, f.cpuMicroseconds);
    }
    std::printf("\n");
  }
  for (int threads : {1, 4}) {
    const double send = FiguresOf(c, "BM_MailMessageSend", threads).rate;
    const double base = FiguresOf(c, "BM_RawCurlReusedHandle", threads).rate;
    if (send > 0 && base > 0)
      std::printf("goal, %d sender%s: MailMessage::Send at >= 80 %% of raw libcurl: %s\n", threads,
                  threads == 1 ? "" : "s", send >= 0.8 * base ? "met" : "NOT met");
  }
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
    Peer peer("mail_bench");
    SharedConnections shared;
    g_peer = &peer;
    g_shared = &shared;
    if (peer.Start()) {
      Collector collector;
      benchmark::RunSpecifiedBenchmarks(&collector);
      PrintSummary(collector);
      result = 0;
    } else {
      std::fprintf(stderr, "the SMTP peer did not start: %s\n", peer.error().c_str());
    }
  }
  benchmark::Shutdown();
  curl_global_cleanup();
  return result;
}
