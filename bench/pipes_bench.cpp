// A named pipe message round trip against the same round trip on a raw SOCK_SEQPACKET pair:
// a client writes a message, an echo thread reads it and writes it back, the client reads the
// answer. Message sizes: the 204-byte migration request and a 64 KiB message.
//   pipes_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/handles.h"
#include "platform/pipes/pipes.h"

namespace {

// Server and client ends of one pipe are opened in this process, with a single instance and
// message type, so each write arrives as one whole message and each read takes at most one.
void PipeRoundTrip(benchmark::State& state) {
  const auto size = static_cast<DWORD>(state.range(0));
  const WCHAR* name = u"\\\\.\\pipe\\Bench";
  UniqueHandle server(
      CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 0, 0, 0, nullptr));
  UniqueHandle client(CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!server || !client) {
    state.SkipWithError("no pipe");
    return;
  }
  DWORD mode = PIPE_READMODE_MESSAGE;
  // The client is switched to message read mode as well, so a client read returns exactly the
  // echoed message.
  SetNamedPipeHandleState(client.get(), &mode, nullptr, nullptr);
  std::thread echo([&] {
    std::vector<char> buffer(size);
    DWORD n = 0;
    // The echo loop ends only when a read fails, which is why the client is closed before the join
    // below; otherwise the join would wait forever.
    while (ReadFile(server.get(), buffer.data(), size, &n, nullptr))
      WriteFile(server.get(), buffer.data(), n, &n, nullptr);
  });
  std::vector<char> out(size, 'r'), in(size);
  DWORD n = 0;
  for (auto _ : state) {
    // The read blocks until the echo thread has answered, so each iteration times one full round
    // trip.
    WriteFile(client.get(), out.data(), size, &n, nullptr);
    ReadFile(client.get(), in.data(), size, &n, nullptr);
  }
  client.reset();
  echo.join();
  state.SetItemsProcessed(state.iterations());
}

// SOCK_SEQPACKET keeps message boundaries, matching the pipe's message mode. MSG_NOSIGNAL makes a
// send to a closed peer return an error instead of raising SIGPIPE.
void RawRoundTrip(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  int pair[2];
  socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair);
  std::thread echo([&] {
    std::vector<char> buffer(size);
    ssize_t n;
    while ((n = recv(pair[1], buffer.data(), size, 0)) > 0)
      send(pair[1], buffer.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL);
  });
  std::vector<char> out(size, 'r'), in(size);
  for (auto _ : state) {
    send(pair[0], out.data(), size, MSG_NOSIGNAL);
    recv(pair[0], in.data(), size, 0);
  }
  // Shutting down the client end makes the echo thread's recv return 0, ending its loop; the
  // descriptors are closed only after the join.
  shutdown(pair[0], SHUT_RDWR);
  echo.join();
  close(pair[0]);
  close(pair[1]);
  state.SetItemsProcessed(state.iterations());
}

// Real time is used because the echo thread's work lies outside the measuring thread's CPU time.
BENCHMARK(PipeRoundTrip)->Arg(204)->Arg(65536)->UseRealTime();
BENCHMARK(RawRoundTrip)->Arg(204)->Arg(65536)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  char root[] = "/tmp/pipes-bench-XXXXXX";
  if (mkdtemp(root) == nullptr) return 1;
  setenv("PLAT_ROOT", root, 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(root);
  return 0;
}
