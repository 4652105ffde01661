// Value reads and writes through the cluster API (etcd on loopback) against the local registry
// (SQLite) and against etcdctl get/put, in one run on one etcd member it starts itself:
//   cluster_bench [--benchmark_filter=...]
//
// Cluster/Held*        a key handle kept open: one gateway transaction per call
// Cluster/PerCall*     what the alert server's settings code pays per access: OpenCluster,
//                      GetClusterKey, ClusterRegOpenKey, the access, then closing all
// View*                the same key through HKEY_LOCAL_MACHINE\Cluster with the registry API
// Local*               a key of the local SOFTWARE hive
// Gateway*             one bare range or put on the etcd gateway (the floor of a cluster call)
// Etcdctl*             one etcdctl process per operation
// Settings*            the alert server on this node: one settings read as its code makes it
//                      (SettingsKey Open, ReadString, close), GetProfileByName, and SendMail of
//                      a selected event whose mail goes to a port where nobody listens (the
//                      settings path whole, the mail failing at once); its `requests` are the
//                      etcd requests of one SendMail on a node (8 when it read Profiles, the
//                      active profile and SMTP twice each; 4 with each key read once)
// HungMember*          three members, the first (where a new process starts) stopped with
//                      SIGSTOP: a new client's first call (a probe and a read, as OpenCluster
//                      and one value read), and the calls of a client after its first
// NoQuorumListing      `notifyctl profiles` (ten profiles, in the local registry) on a node of
//                      three members of which two are gone, once the last failure is forgotten
// Rates are per second of wall-clock time: the work is mostly waiting for etcd. Every
// benchmark also reports `requests`: the HTTP requests it sent to etcd per operation.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "alert_server/event_notify_object.h"
#include "alert_server/settings_key.h"
#include "alert_server/settings_paths.h"
#include "bench/alert_product.h"
#include "platform/cluster/cluster.h"
#include "platform/cluster/etcd_client.h"
#include "platform/cluster/etcd_fixture.h"
#include "platform/cluster/membership.h"
#include "platform/com/bstr.h"
#include "platform/core/text.h"
#include "platform/registry/registry.h"
#include "test_support/captured_streams.h"
#include "tools/notifyctl_commands.h"

namespace {

using cluster::testing::EtcdCluster;

EtcdCluster* g_etcd = nullptr;
constexpr char16_t kPath[] = u"SOFTWARE\\Bench\\Key";
constexpr char16_t kViewPath[] = u"Cluster\\SOFTWARE\\Bench\\Key";

HKEY ClusterKey(REGSAM access = KEY_ALL_ACCESS) {
  HCLUSTER c = OpenCluster(nullptr);
  if (c == nullptr) return nullptr;
  HKEY root = GetClusterKey(c, KEY_ALL_ACCESS), key = nullptr;
  CloseCluster(c);
  ClusterRegCreateKey(root, kPath, 0, access, nullptr, &key, nullptr);
  ClusterRegCloseKey(root);
  return key;
}

void Check(benchmark::State& state, LONG r) {
  if (r != ERROR_SUCCESS) state.SkipWithError(("error " + std::to_string(r)).c_str());
}

// The HTTP requests to etcd per iteration of the benchmark it lives in.
class RequestCounter {
 public:
  explicit RequestCounter(benchmark::State& state) : state_(state), start_(cluster::EtcdClient::RequestsSent()) {}
  ~RequestCounter() {
    if (state_.iterations() > 0)
      state_.counters["requests"] =
          static_cast<double>(cluster::EtcdClient::RequestsSent() - start_) / static_cast<double>(state_.iterations());
  }

 private:
  benchmark::State& state_;
  std::uint64_t start_;
};

void BM_ClusterHeldRead(benchmark::State& state) {
  HKEY key = ClusterKey();
  const DWORD seed = 42;
  Check(state,
        static_cast<LONG>(ClusterRegSetValue(key, u"Value", REG_DWORD, reinterpret_cast<const BYTE*>(&seed), 4)));
  RequestCounter requests(state);
  for (auto _ : state) {
    DWORD v = 0, size = 4;
    Check(state, ClusterRegQueryValue(key, u"Value", nullptr, reinterpret_cast<BYTE*>(&v), &size));
  }
  ClusterRegCloseKey(key);
  state.SetItemsProcessed(state.iterations());
}

void BM_ClusterHeldWrite(benchmark::State& state) {
  HKEY key = ClusterKey();
  DWORD i = 0;
  RequestCounter requests(state);
  for (auto _ : state) {
    ++i;
    Check(state, static_cast<LONG>(ClusterRegSetValue(key, u"Value", REG_DWORD, reinterpret_cast<const BYTE*>(&i), 4)));
  }
  ClusterRegCloseKey(key);
  state.SetItemsProcessed(state.iterations());
}

void BM_ClusterPerCallRead(benchmark::State& state) {
  ClusterRegCloseKey(ClusterKey());
  RequestCounter requests(state);
  for (auto _ : state) {
    HKEY key = nullptr;
    HCLUSTER c = OpenCluster(nullptr);
    HKEY root = GetClusterKey(c, KEY_ALL_ACCESS);
    Check(state, ClusterRegOpenKey(root, kPath, KEY_ALL_ACCESS, &key));
    ClusterRegCloseKey(root);
    CloseCluster(c);
    DWORD v = 0, size = 4;
    Check(state, ClusterRegQueryValue(key, u"Value", nullptr, reinterpret_cast<BYTE*>(&v), &size));
    ClusterRegCloseKey(key);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ClusterPerCallWrite(benchmark::State& state) {
  DWORD i = 0;
  RequestCounter requests(state);
  for (auto _ : state) {
    ++i;
    HKEY key = ClusterKey();
    Check(state, static_cast<LONG>(ClusterRegSetValue(key, u"Value", REG_DWORD, reinterpret_cast<const BYTE*>(&i), 4)));
    ClusterRegCloseKey(key);
  }
  state.SetItemsProcessed(state.iterations());
}

void RegistryRead(benchmark::State& state, const char16_t* path) {
  HKEY key = nullptr;
  Check(state, RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
  const DWORD seed = 42;
  RegSetValueExW(key, u"Value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&seed), 4);
  for (auto _ : state) {
    DWORD v = 0, size = 4;
    Check(state, RegQueryValueExW(key, u"Value", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size));
  }
  RegCloseKey(key);
  state.SetItemsProcessed(state.iterations());
}

void RegistryWrite(benchmark::State& state, const char16_t* path) {
  HKEY key = nullptr;
  Check(state, RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
  DWORD i = 0;
  for (auto _ : state) {
    ++i;
    Check(state, RegSetValueExW(key, u"Value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&i), 4));
  }
  RegCloseKey(key);
  state.SetItemsProcessed(state.iterations());
}

void BM_ViewRead(benchmark::State& state) { RegistryRead(state, kViewPath); }
void BM_ViewWrite(benchmark::State& state) { RegistryWrite(state, kViewPath); }
void BM_LocalRead(benchmark::State& state) { RegistryRead(state, kPath); }
void BM_LocalWrite(benchmark::State& state) { RegistryWrite(state, kPath); }

std::shared_ptr<cluster::EtcdClient> Gateway() {
  cluster::EtcdConfig config;
  config.endpoints = g_etcd->ClientUrls();
  return cluster::EtcdClient::Get(config);
}

void BM_GatewayRange(benchmark::State& state) {
  auto client = Gateway();
  client->Put("/bench/raw", "42");
  cluster::RangeReply reply;
  for (auto _ : state) Check(state, client->Range("/bench/raw", "", &reply));
  state.SetItemsProcessed(state.iterations());
}

void BM_GatewayPut(benchmark::State& state) {
  auto client = Gateway();
  int i = 0;
  for (auto _ : state) Check(state, client->Put("/bench/raw", std::to_string(++i)));
  state.SetItemsProcessed(state.iterations());
}

// One etcdctl process per operation, its output discarded.
void Etcdctl(benchmark::State& state, std::vector<std::string> args) {
  const std::string endpoints = "--endpoints=" + g_etcd->ClientUrl(0);
  args.insert(args.begin(), {"etcdctl", endpoints});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    const pid_t pid = fork();
    if (pid == 0) {
      if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(126);
      execvp("etcdctl", argv.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("etcdctl failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_EtcdctlGet(benchmark::State& state) { Etcdctl(state, {"get", "/bench/raw"}); }
void BM_EtcdctlPut(benchmark::State& state) { Etcdctl(state, {"put", "/bench/raw", "7"}); }

// ---- the alert server's settings on this node ----

EventNotify* g_notify = nullptr;

// A loopback port where nobody listens (bound, then let go): the mails of SendMail fail at
// once there, after the whole settings path.
int ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0)
    std::abort();
  close(fd);
  return ntohs(a.sin_port);
}

// The product (bench/alert_product.h) in the cluster database, its mail going to a port where
// nobody listens, and the outbox off: every SendMail tries its mail, none waits behind an
// earlier one kept. False when a step fails.
bool ConfigureProduct() {
  std::u16string productPath, smtpPath;
  ProductPath(kBenchProduct, &productPath);
  SmtpPath(kBenchProduct, &smtpPath);
  {
    SettingsKey key;
    if (key.Create(HKEY_LOCAL_MACHINE, productPath) != ERROR_SUCCESS || !key.IsCluster()) return false;
  }
  if (!ConfigureBenchProduct(g_notify, ClosedPort())) return false;
  SettingsKey key;
  return key.Open(HKEY_LOCAL_MACHINE, smtpPath) == ERROR_SUCCESS && key.WriteNumber(u"RetryHours", 0) == ERROR_SUCCESS;
}

void BM_SettingsRead(benchmark::State& state) {
  std::u16string path;
  ProductPath(kBenchProduct, &path);
  RequestCounter requests(state);
  for (auto _ : state) {
    SettingsKey key;
    Check(state, key.Open(HKEY_LOCAL_MACHINE, path));
    WCHAR text[260];
    DWORD size = 0;
    key.ReadString(u"xml Path", text, sizeof text, &size);
    if (size == 0) state.SkipWithError("no events file path read");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SettingsGetProfileByName(benchmark::State& state) {
  const UniqueBstr product = UniqueBstr::Copy(kBenchProduct);
  RequestCounter requests(state);
  for (auto _ : state) {
    tagProfile profile{};
    SetField(profile.szProfName, u"Ops");
    if (g_notify->GetProfileByName(product.get(), &profile) != S_OK || profile.bIsActive[0] != 1)
      state.SkipWithError("GetProfileByName failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SettingsSendMail(benchmark::State& state) {
  RequestCounter requests(state);
  for (auto _ : state) {
    tagAlertParam alert{};
    alert.nEventCode = kBenchSelectedEvent;
    SetField(alert.szProdID, kBenchProduct);
    SetField(alert.szResName, u"Pool A / Disk 3");
    if (g_notify->SendMail(&alert) != S_OK) state.SkipWithError("SendMail failed");
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- partial failure: one member hung, no quorum ----

EtcdCluster* g_hung = nullptr;  // member 0 stopped

cluster::EtcdConfig HungConfig() {
  cluster::EtcdConfig config;
  config.endpoints = g_hung->ClientUrls();
  return config;
}

void BM_HungMemberFirstCall(benchmark::State& state) {
  const cluster::EtcdConfig config = HungConfig();
  RequestCounter requests(state);
  for (auto _ : state) {
    cluster::EtcdClient client(config);  // what a new process has
    cluster::RangeReply reply;
    if (client.Probe("/bench/", kOpenClusterBoundMs) != ERROR_SUCCESS ||
        client.Range("/bench/raw", {}, &reply) != ERROR_SUCCESS)
      state.SkipWithError("the members that answer were not reached within the bound");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_HungMemberLaterCall(benchmark::State& state) {
  cluster::EtcdClient client(HungConfig());
  if (client.Probe("/bench/", kOpenClusterBoundMs) != ERROR_SUCCESS) state.SkipWithError("no first call");
  RequestCounter requests(state);
  for (auto _ : state) {
    cluster::RangeReply reply;
    if (client.Range("/bench/raw", {}, &reply) != ERROR_SUCCESS) state.SkipWithError("the read failed");
  }
  state.SetItemsProcessed(state.iterations());
}

// A second machine (root) with ten profiles of its own, then joined to three members of which
// two are killed.
struct LostNode {
  cluster::testing::TempDir root;
  EtcdCluster etcd{3};
};
LostNode* g_lost = nullptr;

bool PrepareLostNode(const std::string& benchRoot) {
  g_lost = new LostNode;
  if (!g_lost->etcd.ok()) return false;
  setenv("PLAT_ROOT", g_lost->root.path().c_str(), 1);
  const UniqueBstr product = UniqueBstr::Copy(kBenchProduct);
  bool ok = true;
  for (int i = 0; ok && i < 10; ++i) {
    tagProfile profile{};
    SetField(profile.szProfName, u"Shift" + ToUtf16(std::to_string(i)));
    SetField(profile.arrDstEmail[0], u"ops@storage.test");
    ok = g_notify->SetProfile(product.get(), &profile) == S_OK;
  }
  cluster::NodeConfig config;
  for (const auto& url : g_lost->etcd.ClientUrls()) config.endpoints.push_back(ToUtf16(url));
  config.name = u"Lost";
  ok = ok && cluster::WriteNodeConfig(config) == ERROR_SUCCESS;
  g_lost->etcd.Kill(0);
  g_lost->etcd.Kill(1);
  setenv("PLAT_ROOT", benchRoot.c_str(), 1);
  return ok;
}

void BM_NoQuorumListing(benchmark::State& state) {
  const std::string benchRoot = std::getenv("PLAT_ROOT");
  setenv("PLAT_ROOT", g_lost->root.path().c_str(), 1);
  RequestCounter requests(state);
  for (auto _ : state) {
    CapturedStreams streams;
    if (RunNotifyCtl(g_notify, {"--product", ToUtf8(kBenchProduct), "profiles"}, streams.out(), streams.err(),
                     streams.in()) != kExitOk)
      state.SkipWithError(("the listing failed: " + streams.Err()).c_str());
    // Each listing finds the cluster unanswered afresh, as a call some time after the last.
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(cluster::EtcdClient::kUnansweredMemoryMs + 100));
    state.ResumeTiming();
  }
  setenv("PLAT_ROOT", benchRoot.c_str(), 1);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ClusterHeldRead)->UseRealTime();
BENCHMARK(BM_ClusterHeldWrite)->UseRealTime();
BENCHMARK(BM_ClusterPerCallRead)->UseRealTime();
BENCHMARK(BM_ClusterPerCallWrite)->UseRealTime();
BENCHMARK(BM_ViewRead)->UseRealTime();
BENCHMARK(BM_ViewWrite)->UseRealTime();
BENCHMARK(BM_LocalRead)->UseRealTime();
BENCHMARK(BM_LocalWrite)->UseRealTime();
BENCHMARK(BM_GatewayRange)->UseRealTime();
BENCHMARK(BM_GatewayPut)->UseRealTime();
BENCHMARK(BM_EtcdctlGet)->Iterations(100)->UseRealTime();
BENCHMARK(BM_EtcdctlPut)->Iterations(100)->UseRealTime();
BENCHMARK(BM_SettingsRead)->UseRealTime();
BENCHMARK(BM_SettingsGetProfileByName)->UseRealTime();
BENCHMARK(BM_SettingsSendMail)->UseRealTime();
BENCHMARK(BM_HungMemberFirstCall)->Iterations(5)->UseRealTime();
BENCHMARK(BM_HungMemberLaterCall)->UseRealTime();
BENCHMARK(BM_NoQuorumListing)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  cluster::testing::TempDir root;
  setenv("PLAT_ROOT", root.path().c_str(), 1);
  EtcdCluster etcd(1);
  if (!etcd.ok()) {
    std::fprintf(stderr, "cluster_bench: %s\n", etcd.error().c_str());
    return 1;
  }
  g_etcd = &etcd;
  cluster::NodeConfig config;
  config.endpoints = {ToUtf16(etcd.ClientUrl(0))};
  config.name = u"Bench";
  if (cluster::WriteNodeConfig(config) != ERROR_SUCCESS) return 1;
  g_notify = new EventNotify;
  if (!ConfigureProduct()) {
    std::fprintf(stderr, "cluster_bench: the alert server's settings could not be written to the cluster\n");
    return 1;
  }
  EtcdCluster hung(3);
  if (!hung.ok() || !PrepareLostNode(root.path())) {
    std::fprintf(stderr, "cluster_bench: the three-member clusters did not start\n");
    return 1;
  }
  hung.Pause(0);
  g_hung = &hung;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  hung.Resume(0);
  g_notify->Release();
  delete g_lost;
  return 0;
}
