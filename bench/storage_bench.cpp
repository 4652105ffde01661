// QueryMigration on the storage object in process, as the monitor calls it every poll: the
// status query of a running migration and the size query of a disk. The object is registered
// and the pool made by storage-sim in a root of the benchmark's own.
//   storage_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/com/apartment.h"
#include "platform/com/comptr.h"
#include "platform/com/remote/activation.h"
#include "product_sim/storage_interfaces.h"

extern char** environ;

namespace {

// The pool interface that Bind fills before any benchmark runs; main releases it before
// CoUninitialize so the object goes away while COM is still up.
ComPtr<IPool> g_pool;

// Runs storage-sim with `args` under the inherited environment, so the PLAT_ROOT set by main
// reaches it, and waits for it. Returns its exit status, or -1 when the spawn fails or the child
// does not exit normally.
int Sim(std::initializer_list<const char*> args) {
  std::vector<char*> argv = {const_cast<char*>(STORAGE_SIM)};
  for (const char* a : args) argv.push_back(const_cast<char*>(a));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, STORAGE_SIM, nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Bind() {
  // Each step needs the one before it, and any nonzero exit stops the bind: register, create pool
  // P with disks 1 and 2, set the rate, then start the migration from disk 1 to disk 2 that the
  // status query expects to find running.
  if (Sim({"register", STORAGE_OBJECT}) != 0 ||
      Sim({"pool", "create", "P", "--disk", "1=4000000000", "--disk", "2=0"}) != 0 || Sim({"rate", "1"}) != 0 ||
      Sim({"migrate", "start", "--pool", "P", "--source", "1", "--target", "2"}) != 0)
    return false;
  CLSID clsid;
  ComPtr<IStorageServer> server;
  ComPtr<IPoolList> list;
  if (CLSIDFromProgID(kStorageProgId, &clsid) != S_OK ||
      CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IStorageServer, server.put_void()) != S_OK)
    return false;
  // The BSTR is freed whatever Connect and GetPoolList return.
  BSTR local = SysAllocString(u"localhost");
  const bool connected = server->Connect(local) == S_OK && server->GetPoolList(list.put()) == S_OK;
  SysFreeString(local);
  if (!connected) return false;
  VARIANT name, pool;
  VariantInit(&name);
  name.vt = VT_BSTR;
  name.bstrVal = SysAllocString(u"P");
  const bool found = list->GetPool(&name, &pool) == S_OK;
  VariantClear(&name);
  if (!found) return false;
  // QueryInterface gives g_pool a reference of its own, so clearing the variant right after
  // releases only the variant's reference.
  const bool ok = pool.pdispVal->QueryInterface(IID_IPool, g_pool.put_void()) == S_OK;
  VariantClear(&pool);
  return ok;
}

// The variant refers to `block` by reference, so each call reads its request from the block and
// writes its answer back into it.
void Query(benchmark::State& state, LONG op) {
  MigrationBlock block{};
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BYREF | VT_I4;
  v.byref = &block;
  for (auto _ : state) {
    // Each iteration starts from a zeroed block so that nothing from the previous answer feeds the
    // next request; the zeroing also terminates the one-character name "P".
    std::memset(&block, 0, sizeof block);
    block.szPoolName[0] = u'P';
    block.nOperation = op;
    block.nDisk = op == MIG_OP_QUERY_SIZE ? 1 : 0;
    block.nTargetDisk = op == MIG_OP_QUERY_SIZE ? 2 : 0;
    g_pool->QueryMigration(&v);
  }
  // Only the final iteration's answer is checked, since the loop ignores what QueryMigration
  // returns.
  if (op == MIG_OP_QUERY_STATUS && block.nState != MIG_STATE_RUNNING) state.SkipWithError("not running");
}

void QueryStatus(benchmark::State& state) { Query(state, MIG_OP_QUERY_STATUS); }
void QuerySize(benchmark::State& state) { Query(state, MIG_OP_QUERY_SIZE); }
BENCHMARK(QueryStatus);
BENCHMARK(QuerySize);

}  // namespace

int main(int argc, char** argv) {
  char root[] = "/tmp/storage-bench-XXXXXX";
  if (mkdtemp(root) == nullptr) return 1;
  setenv("PLAT_ROOT", root, 1);
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (!Bind()) {
    std::fprintf(stderr, "storage_bench: cannot bind the storage object\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_pool.reset();
  CoUninitialize();
  std::filesystem::remove_all(root);
  return 0;
}
