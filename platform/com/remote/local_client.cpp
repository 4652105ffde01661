#include "platform/com/remote/local_client.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "platform/com/remote/endpoint.h"
#include "platform/com/remote/launch.h"
#include "platform/com/remote/link.h"
#include "platform/com/remote/marshal.h"
#include "platform/com/remote/proxy.h"
#include "platform/com/remote/registration.h"
#include "platform/com/remote/wire.h"
#include "platform/core/command_line.h"
#include "platform/core/timer.h"

namespace com::remote {

namespace {

// How long a client waits for a server it started to serve the class: 30 s, scaled by
// PLAT_TIMER_SCALE but never below 10 s, for a start takes real time.
std::chrono::milliseconds StartTimeout() {
  const double scaled = 30000.0 / TimerScale();
  return std::max(std::chrono::milliseconds(static_cast<std::int64_t>(scaled)), std::chrono::milliseconds(10000));
}

// How much longer than a start may take a client waits for another client's start: one that
// holds the start lock and never lets go (stopped, say) is given up on after that.
constexpr auto kStartLockSlack = std::chrono::seconds(5);

// How long an activation waits for a running server's answer.
constexpr auto kOpenTimeout = std::chrono::seconds(30);

// Bounds each receive on `fd`; zero waits without bound.
void SetReceiveTimeout(int fd, std::chrono::seconds bound) {
  timeval tv{static_cast<time_t>(bound.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// One try through the class's endpoint. `served` false: nothing serves the class there now
// (no server, or one that is ending or serves other classes), so a server is to be started.
struct Attempt {
  bool served;
  HRESULT hr;
};

Attempt TryOpen(const std::string& endpoint, REFCLSID clsid, REFIID iid, bool classObject, void** object) {
  UniqueFd fd = ConnectSocket(endpoint);
  if (!fd) return errno == EPERM ? Attempt{true, E_ACCESSDENIED} : Attempt{false, CO_E_SERVER_EXEC_FAILURE};
  Writer request;
  request.U32(static_cast<std::uint32_t>(Request::kOpen));
  request.U32(kProtocolVersion);
  request.Guid(clsid);
  request.Guid(iid);
  request.U8(classObject ? 1 : 0);
  FrameReader frames;
  Reader r;
  // A server that closes the connection here is ending (or died), and one that does not answer
  // within the bound is stuck: either way another one is needed.
  SetReceiveTimeout(fd.get(), kOpenTimeout);
  if (!SendFrame(fd.get(), request) || frames.Next(fd.get(), &r) != FrameReader::kOk)
    return {false, CO_E_SERVER_EXEC_FAILURE};
  SetReceiveTimeout(fd.get(), std::chrono::seconds(0));
  const auto hr = r.Take<HRESULT>();
  if (!r.ok()) return {false, CO_E_SERVER_EXEC_FAILURE};
  if (FAILED(hr)) {
    ErrorInfoData info;
    if (!ReadErrorInfo(r, &info) || !r.AtEnd()) return {false, CO_E_SERVER_EXEC_FAILURE};
    if (hr == CO_E_SERVER_STOPPING || hr == REGDB_E_CLASSNOTREG) return {false, hr};
    ApplyErrorInfo(info, hr);
    return {true, hr};
  }
  const auto token = r.Take<std::uint64_t>();
  std::string joinPath;
  if (!r.Text(&joinPath)) return {false, CO_E_SERVER_EXEC_FAILURE};
  auto link = std::make_shared<Link>(std::move(fd), token, std::move(joinPath));
  LinkCodec codec(link);
  if (!codec.DecodeObject(r, iid, object) || !r.AtEnd()) {
    if (*object != nullptr) static_cast<IUnknown*>(std::exchange(*object, nullptr))->Release();
    return {false, CO_E_SERVER_EXEC_FAILURE};
  }
  return {true, *object != nullptr ? S_OK : E_NOINTERFACE};
}

// Starts the server and waits until it serves the class, it ends, or the time is up. Called
// with the class's start lock held.
HRESULT StartAndOpen(std::vector<std::string> argv, const std::string& endpoint, REFCLSID clsid, REFIID iid,
                     bool classObject, void** object) {
  argv.push_back("-Embedding");
  UniqueFd ready;
  if (const HRESULT hr = StartServer(argv, endpoint + ".log", &ready); FAILED(hr)) return hr;
  const auto deadline = std::chrono::steady_clock::now() + StartTimeout();
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !WaitReadable(ready.get(), static_cast<int>(left.count())))
      return CO_E_SERVER_EXEC_FAILURE;
    char announcement;
    ssize_t n;
    do n = recv(ready.get(), &announcement, 1, 0);
    while (n < 0 && errno == EINTR);
    // Each byte announces a class; the end of the stream means the server has ended.
    const Attempt attempt = TryOpen(endpoint, clsid, iid, classObject, object);
    if (attempt.served) return attempt.hr;
    if (n <= 0) return CO_E_SERVER_EXEC_FAILURE;
  }
}

}  // namespace

HRESULT ActivateLocalServer(REFCLSID clsid, REFIID iid, bool classObject, void** object) {
  *object = nullptr;
  bool untrusted = false;
  const std::string dir = RunDirectory(&untrusted);
  if (dir.empty()) return untrusted ? HRESULT_FROM_WIN32(ERROR_UNTRUSTED_PLATFORM_ROOT) : CO_E_SERVER_EXEC_FAILURE;
  const std::string endpoint = dir + "/" + ClassEndpointName(clsid);
  if (const Attempt attempt = TryOpen(endpoint, clsid, iid, classObject, object); attempt.served) return attempt.hr;

  std::u16string command;
  if (ReadClassServer(clsid, u"LocalServer32", &command) != ERROR_SUCCESS) return REGDB_E_CLASSNOTREG;
  std::vector<std::string> argv = SplitCommandLine(command);
  if (argv.empty() || access(argv[0].c_str(), X_OK) != 0) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

  // One client starts the server; the others wait until it serves, for a bounded time.
  StartLock lock(endpoint + ".lock");
  if (!lock.opened()) return CO_E_SERVER_EXEC_FAILURE;
  const auto deadline = std::chrono::steady_clock::now() + StartTimeout() + kStartLockSlack;
  for (;;) {
    const int taken = lock.TryTake();
    if (taken < 0) return CO_E_SERVER_EXEC_FAILURE;
    if (const Attempt attempt = TryOpen(endpoint, clsid, iid, classObject, object); attempt.served) return attempt.hr;
    if (taken == 1) return StartAndOpen(std::move(argv), endpoint, clsid, iid, classObject, object);
    if (std::chrono::steady_clock::now() >= deadline) return CO_E_SERVER_EXEC_FAILURE;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace com::remote
