// COM calls in process and to a local server, compared in the same run with what they are
// built on: a Unix-socket round trip of the same bytes between two processes, and starting a
// process. Uses the remote tests' class RemoteTest, registered in a root of its own.
//   com_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/com/com.h"
#include "platform/com/remote/activation.h"
#include "platform/com/remote/tests/remote_test.h"

extern char** environ;

namespace {

// The bytes one IRemoteTest::Add call puts on the wire: the request (length, kind, object id,
// slot, two numbers, the out pointer's presence and value) and its reply (length, result,
// the sum, no error information).
constexpr std::size_t kRequestBytes = 4 + 4 + 8 + 4 + 4 + 4 + 1 + 4;
constexpr std::size_t kReplyBytes = 4 + 4 + 4 + 1;

// Runs a program to its end with its output discarded; its exit code.
int Spawn(const char* const* argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool WaitForEnd(pid_t pid) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return true;
  pollfd p{fd, POLLIN, 0};
  const bool ended = poll(&p, 1, 30000) == 1;
  close(fd);
  return ended;
}

HRESULT CreateLocal(ComPtr<IRemoteTest>* object) {
  return CoCreateInstance(CLSID_RemoteTest, nullptr, CLSCTX_LOCAL_SERVER, IID_IRemoteTest, object->put_void());
}

void BM_InProcessCall(benchmark::State& state) {
  ComPtr<IRemoteTest> object;
  if (FAILED(CoCreateInstance(CLSID_RemoteTest, nullptr, CLSCTX_INPROC_SERVER, IID_IRemoteTest, object.put_void())))
    return state.SkipWithError("in-process activation failed");
  LONG sum = 0;
  for (auto _ : state) {
    object->Add(40, 2, &sum);
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_InProcessCall);

void BM_InProcessInvoke(benchmark::State& state) {
  ComPtr<IRemoteTest> object;
  if (FAILED(CoCreateInstance(CLSID_RemoteTest, nullptr, CLSCTX_INPROC_SERVER, IID_IRemoteTest, object.put_void())))
    return state.SkipWithError("in-process activation failed");
  VARIANT args[2];
  VariantInit(&args[0]);
  VariantInit(&args[1]);
  args[0].vt = args[1].vt = VT_I4;
  args[0].lVal = 2;
  args[1].lVal = 40;
  DISPPARAMS params{args, nullptr, 2, 0};
  for (auto _ : state) {
    UniqueVariant result;
    if (object->Invoke(1, GUID_NULL, 0, DISPATCH_METHOD, &params, result.get(), nullptr, nullptr) != S_OK)
      return state.SkipWithError("Invoke failed");
  }
}
BENCHMARK(BM_InProcessInvoke);

void BM_LocalServerCall(benchmark::State& state) {
  ComPtr<IRemoteTest> object;
  if (FAILED(CreateLocal(&object))) return state.SkipWithError("local activation failed");
  LONG sum = 0;
  for (auto _ : state) {
    if (object->Add(40, 2, &sum) != S_OK) return state.SkipWithError("call failed");
  }
}
BENCHMARK(BM_LocalServerCall);

bool Transfer(int fd, void* data, std::size_t size, bool sending) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = sending ? send(fd, p, size, MSG_NOSIGNAL) : recv(fd, p, size, 0);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The same bytes as a local-server call, between this process and a child that answers each
// request with a reply of the call's size.
void BM_RawSocketRoundTrip(benchmark::State& state) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return state.SkipWithError("socketpair");
  const pid_t child = fork();
  if (child == 0) {
    close(pair[0]);
    char request[kRequestBytes], reply[kReplyBytes] = {};
    while (Transfer(pair[1], request, sizeof request, false) && Transfer(pair[1], reply, sizeof reply, true)) {}
    _exit(0);
  }
  close(pair[1]);
  char request[kRequestBytes] = {}, reply[kReplyBytes];
  for (auto _ : state) {
    if (!Transfer(pair[0], request, sizeof request, true) || !Transfer(pair[0], reply, sizeof reply, false))
      return state.SkipWithError("echo failed");
  }
  close(pair[0]);
  waitpid(child, nullptr, 0);
}
BENCHMARK(BM_RawSocketRoundTrip);

// A server started for each activation, plus its first call; the server's end is waited for
// outside the timing, so every activation is a cold one.
void BM_ColdActivation(benchmark::State& state) {
  for (auto _ : state) {
    ComPtr<IRemoteTest> object;
    LONG pid = 0;
    if (FAILED(CreateLocal(&object)) || FAILED(object->ProcessId(&pid)))
      return state.SkipWithError("activation failed");
    state.PauseTiming();
    object.reset();
    WaitForEnd(pid);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ColdActivation)->Unit(benchmark::kMillisecond);

void BM_StartBinTrue(benchmark::State& state) {
  const char* argv[] = {"/bin/true", nullptr};
  for (auto _ : state)
    if (Spawn(argv) != 0) return state.SkipWithError("/bin/true failed");
}
BENCHMARK(BM_StartBinTrue)->Unit(benchmark::kMillisecond);

// The floor under every local server: starting a program linked to the platform library (the
// plat tool, which only prints its usage without arguments).
void BM_StartPlatProgram(benchmark::State& state) {
  const char* argv[] = {PLAT_TOOL, nullptr};
  for (auto _ : state)
    if (Spawn(argv) < 0) return state.SkipWithError("plat failed to start");
}
BENCHMARK(BM_StartPlatProgram)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/plat-com-bench-XXXXXX";
  const std::string root = mkdtemp(tmpl);
  setenv("PLAT_ROOT", root.c_str(), 1);
  const char* registration[] = {REMOTE_SERVER, "register", REMOTE_INPROC, nullptr};
  if (Spawn(registration) != 0) return 1;
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  CoUninitialize();
  const char* cleanup[] = {"/bin/rm", "-rf", root.c_str(), nullptr};
  Spawn(cleanup);
  return 0;
}
