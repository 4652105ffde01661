// The service process's side: the dispatcher that connects to the manager, runs the service's
// main function on a thread of its own and its control handler on the dispatcher's thread,
// and the status reports.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/core/text.h"
#include "platform/core/unix_socket.h"
#include "platform/services/run_state.h"

namespace svc {

namespace {

// The one service this process runs, once the dispatcher has connected.
struct Dispatch {
  std::mutex mutex;
  bool active = false;
  std::u16string name;
  ServicePaths paths;
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
  LPHANDLER_FUNCTION handler = nullptr;
  UniqueFd start;  // open until the handler is registered
  StatusRecord record;
  bool unrecorded = false;  // the last report could not be recorded yet
  UniqueFd retry;           // an eventfd that wakes the dispatcher to try again
};

Dispatch& TheDispatch() {
  static Dispatch dispatch;
  return dispatch;
}

std::atomic<bool> g_dispatcherClaimed{false};

// Records the status for the manager; 0, or why it could not (the record stays as it was,
// and the dispatcher tries again). Called under the mutex.
DWORD Publish(Dispatch& d) {
  d.record.status = d.status;
  const DWORD error = WriteStatus(d.paths.status, d.record);
  d.unrecorded = error != 0;
  return error;
}

// How often the dispatcher tries again to record a report that could not be (a full disk).
constexpr int kRetryMilliseconds = 100;

bool ReadExactly(int fd, void* data, std::size_t size, int milliseconds) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    if (!WaitReadable(fd, milliseconds)) return false;
    const ssize_t n = recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The starter's arguments for the main function (see ArgumentsMessage). Bounded: a starter
// that sends more or nothing is answered with no arguments.
std::vector<std::u16string> ReadArguments(int fd) {
  constexpr std::uint32_t kMaxArguments = 256, kMaxArgumentBytes = 32768;
  std::vector<std::u16string> args;
  std::uint32_t count = 0;
  if (!ReadExactly(fd, &count, sizeof count, 5000) || count > kMaxArguments) return args;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t size = 0;
    if (!ReadExactly(fd, &size, sizeof size, 5000) || size > kMaxArgumentBytes) return {};
    std::string arg(size, '\0');
    if (size > 0 && !ReadExactly(fd, arg.data(), size, 5000)) return {};
    args.push_back(ToUtf16(arg));
  }
  return args;
}

// One control from one connection: checked against the last reported status, delivered to
// the handler on this thread, answered with the status afterwards.
void ServeControl(Dispatch& d, int fd) {
  if (!PeerAllowed(fd)) return;
  ControlRequest request{};
  if (!ReadExactly(fd, &request, sizeof request, 2000) || request.magic != kControlMagic) return;
  ControlReply reply{kControlMagic, 0, {}};
  LPHANDLER_FUNCTION handler = nullptr;
  {
    std::lock_guard lock(d.mutex);
    reply.error = d.handler == nullptr ? ERROR_SERVICE_CANNOT_ACCEPT_CTRL : ControlRefusal(d.status, request.control);
    handler = d.handler;
    reply.status = d.status;
  }
  if (reply.error == 0) {
    handler(request.control);
    std::lock_guard lock(d.mutex);
    reply.status = d.status;
  }
  send(fd, &reply, sizeof reply, MSG_NOSIGNAL);
}

bool IsSocket(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

}  // namespace svc

using namespace svc;

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table) {
  const char* name = std::getenv(kServiceNameVariable);
  const char* startFd = std::getenv(kStartFdVariable);
  if (name == nullptr || *name == '\0' || startFd == nullptr || std::strcmp(startFd, "3") != 0 || !IsSocket(kStartFd)) {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return FALSE;
  }
  if (table == nullptr || table[0].lpServiceProc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (g_dispatcherClaimed.exchange(true)) {
    SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
    return FALSE;
  }
  Dispatch& d = TheDispatch();
  d.name = ToUtf16(name);
  d.paths = PathsOf(d.name);
  d.start = UniqueFd(kStartFd);
  fcntl(kStartFd, F_SETFD, FD_CLOEXEC);
  // Programs this service starts are not services, and do not hold its run lock.
  fcntl(kLockFd, F_SETFD, FD_CLOEXEC);
  // The program runs: it no longer dies with its supervisor (see plat_service_host).
  prctl(PR_SET_PDEATHSIG, 0);
  unsetenv(kServiceNameVariable);
  unsetenv(kStartFdVariable);

  std::vector<std::u16string> args = ReadArguments(kStartFd);
  args.insert(args.begin(), d.name);
  unlink(d.paths.control.c_str());
  UniqueFd listener = ListenSocket(d.paths.control);
  int wake[2];
  if (!listener || pipe2(wake, O_CLOEXEC) != 0) {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return FALSE;
  }
  UniqueFd wakeRead(wake[0]), wakeWrite(wake[1]);
  d.retry = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!d.retry) {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return FALSE;
  }
  {
    std::lock_guard lock(d.mutex);
    ReadStatus(d.paths.status, &d.record);  // the supervisor's: this process and itself
    d.record.pid = getpid();
    d.record.pidStartTime = ProcessStartTime(getpid());
    d.active = true;
    Publish(d);
  }

  std::vector<LPWSTR> argv;
  for (auto& a : args) argv.push_back(a.data());
  const LPSERVICE_MAIN_FUNCTIONW main = table[0].lpServiceProc;
  std::thread service([&] {
    main(static_cast<DWORD>(argv.size()), argv.data());
    const char done = 1;
    while (write(wakeWrite.get(), &done, 1) < 0 && errno == EINTR) {}
  });

  for (;;) {
    int wait = -1;
    {
      std::lock_guard lock(d.mutex);
      if (d.unrecorded && Publish(d) != 0) wait = kRetryMilliseconds;
    }
    pollfd fds[3] = {{listener.get(), POLLIN, 0}, {wakeRead.get(), POLLIN, 0}, {d.retry.get(), POLLIN, 0}};
    if (poll(fds, 3, wait) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    if (fds[2].revents != 0) {
      std::uint64_t count = 0;
      (void)!read(d.retry.get(), &count, sizeof count);
    }
    if (fds[0].revents & POLLIN) {
      UniqueFd connection(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (connection) ServeControl(d, connection.get());
    }
  }
  service.join();
  listener.reset();
  unlink(d.paths.control.c_str());
  {
    std::lock_guard lock(d.mutex);
    d.start.reset();
    d.handler = nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR serviceName, LPHANDLER_FUNCTION handler) {
  Dispatch& d = TheDispatch();
  std::lock_guard lock(d.mutex);
  if (!d.active) {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return nullptr;
  }
  if (handler == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // An own-process service answers to any name it is registered under, as on the platform.
  (void)serviceName;
  d.handler = handler;
  if (d.start) {
    send(d.start.get(), &kStartReady, 1, MSG_NOSIGNAL);
    d.start.reset();
  }
  SetLastError(ERROR_SUCCESS);
  return reinterpret_cast<SERVICE_STATUS_HANDLE>(&d);
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, SERVICE_STATUS* status) {
  Dispatch& d = TheDispatch();
  if (handle == nullptr || handle != reinterpret_cast<SERVICE_STATUS_HANDLE>(&d)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (status == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  std::lock_guard lock(d.mutex);
  if (!d.active) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  d.status = *status;
  d.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  // Not recorded: the service is told, the manager goes on showing the last report recorded,
  // and the dispatcher records this one as soon as it can.
  if (const DWORD error = Publish(d); error != 0) {
    const std::uint64_t one = 1;
    (void)!write(d.retry.get(), &one, sizeof one);
    SetLastError(error);
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
