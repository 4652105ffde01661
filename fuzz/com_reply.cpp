// The replies a client receives from a local server: the input's first byte chooses a call on
// a proxy (of IRemoteTest, IDispatch or IClassFactory), the rest is everything the "server"
// sends back on the connection, frame lengths included. The client's side of the connection
// reads it and then meets its end, so every further request fails and nothing waits.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/com_calls.h"
#include "fuzz/com_remote.h"
#include "platform/com/comptr.h"
#include "platform/com/remote/link.h"
#include "platform/com/remote/proxy.h"
#include "platform/core/fd.h"

namespace {

using com::remote::ImportObject;
using com::remote::Link;

template <class T>
ComPtr<T> Import(const std::shared_ptr<Link>& link, std::uint64_t id, REFIID iid) {
  ComPtr<T> proxy;
  if (FAILED(ImportObject(link, id, iid, proxy.put_void()))) std::abort();
  return proxy;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::RegisterRemoteTest();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The replies wait in the socket's buffer, which holds far more than this.
  if (size == 0 || size > 64 * 1024) return 0;
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
  UniqueFd client(ends[0]), server(ends[1]);
  if (size > 1 && write(server.get(), data + 1, size - 1) != static_cast<ssize_t>(size - 1)) std::abort();
  shutdown(server.get(), SHUT_WR);
  {
    auto link = std::make_shared<Link>(std::move(client), 1, std::string());
    fuzz::MakeCall(data[0], Import<IRemoteTest>(link, 1, IID_IRemoteTest).get(),
                   Import<IDispatch>(link, 2, IID_IDispatch).get(),
                   Import<IClassFactory>(link, 3, IID_IClassFactory).get());
  }
  return 0;
}
