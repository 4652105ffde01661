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
// Rates are per second of wall-clock time: the work is mostly waiting for etcd.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/cluster/cluster.h"
#include "platform/cluster/etcd_client.h"
#include "platform/cluster/etcd_fixture.h"
#include "platform/cluster/membership.h"
#include "platform/core/text.h"
#include "platform/registry/registry.h"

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

void BM_ClusterHeldRead(benchmark::State& state) {
  HKEY key = ClusterKey();
  const DWORD seed = 42;
  Check(state, static_cast<LONG>(ClusterRegSetValue(key, u"Value", REG_DWORD, reinterpret_cast<const BYTE*>(&seed), 4)));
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
  for (auto _ : state) {
    ++i;
    Check(state, static_cast<LONG>(ClusterRegSetValue(key, u"Value", REG_DWORD, reinterpret_cast<const BYTE*>(&i), 4)));
  }
  ClusterRegCloseKey(key);
  state.SetItemsProcessed(state.iterations());
}

void BM_ClusterPerCallRead(benchmark::State& state) {
  ClusterRegCloseKey(ClusterKey());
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
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
