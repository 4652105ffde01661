// StartServiceW: a service's process is started through its supervisor, plat_service_host,
// which lies beside libplat. The supervisor forks the service, waits for it and records how
// it ended; the run lock, taken here and inherited by both, is held exactly while either
// lives.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/core/command_line.h"
#include "platform/core/module.h"
#include "platform/core/root.h"
#include "platform/core/spawn.h"
#include "platform/core/text.h"
#include "platform/services/admin.h"
#include "platform/services/database.h"
#include "platform/services/handles.h"
#include "platform/services/run_state.h"

namespace svc {

namespace {

std::string HostProgram() {
  static const std::string path = [] {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&StartServiceW), &info) == 0 || info.dli_fname == nullptr) return std::string();
    std::string library = info.dli_fname;
    char resolved[PATH_MAX];
    if (realpath(library.c_str(), resolved) != nullptr) library = resolved;
    const auto slash = library.find_last_of('/');
    return (slash == std::string::npos ? std::string(".") : library.substr(0, slash)) + "/plat_service_host";
  }();
  return path;
}

std::string AbsoluteRoot() {
  std::string root = PlatRoot();
  char resolved[PATH_MAX];
  if (realpath(root.c_str(), resolved) != nullptr) root = resolved;
  return root;
}

// All a service gets of its starter: the platform root and the timer scale.
std::vector<std::string> ServiceEnvironment(std::u16string_view name) {
  std::vector<std::string> env{"PLAT_ROOT=" + AbsoluteRoot(),
                               "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                               std::string(kServiceNameVariable) + "=" + ToUtf8(name),
                               std::string(kStartFdVariable) + "=" + std::to_string(kStartFd)};
  if (const char* scale = std::getenv("PLAT_TIMER_SCALE")) env.push_back(std::string("PLAT_TIMER_SCALE=") + scale);
  // The supervisor's step at which a test stops it (host.cpp); the supervisor removes it.
  if (const char* step = std::getenv("PLAT_TEST_HOST_STOP")) env.push_back(std::string("PLAT_TEST_HOST_STOP=") + step);
  return env;
}

// The arguments for the service's main function, as the dispatcher reads them: a count, then
// each argument's length and UTF-8 bytes.
std::string ArgumentsMessage(DWORD argc, LPCWSTR* argv) {
  std::string message;
  auto put = [&message](std::uint32_t n) { message.append(reinterpret_cast<const char*>(&n), sizeof n); };
  put(argc);
  for (DWORD i = 0; i < argc; ++i) {
    const std::string arg = ToUtf8(WideView(argv[i]));
    put(static_cast<std::uint32_t>(arg.size()));
    message += arg;
  }
  return message;
}

// Waits for the service's first word on the start socket: 0 once it has connected, or why not.
DWORD AwaitConnection(int fd) {
  char reply[1 + sizeof(int)];
  std::size_t got = 0;
  const DWORD start = GetTickCount();
  for (;;) {
    const DWORD spent = GetTickCount() - start;
    if (spent >= kStartWaitMilliseconds) return ERROR_SERVICE_REQUEST_TIMEOUT;
    if (!WaitReadable(fd, static_cast<int>(kStartWaitMilliseconds - spent))) continue;
    const ssize_t n = recv(fd, reply + got, sizeof reply - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // The process ended before it connected: as a service that never answers, only sooner.
    if (n <= 0) return ERROR_SERVICE_REQUEST_TIMEOUT;
    got += static_cast<std::size_t>(n);
    if (reply[0] == kStartReady) return 0;
    if (reply[0] != kStartExecFailed) return ERROR_SERVICE_REQUEST_TIMEOUT;
    if (got == sizeof reply) {
      int error;
      std::memcpy(&error, reply + 1, sizeof error);
      return ExecError(error);
    }
  }
}

// Records a start that failed before a supervisor took over.
DWORD FailStart(const ServicePaths& paths, DWORD error) {
  StatusRecord record;
  record.status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, error, 0, 0, 0};
  WriteStatus(paths.status, record);
  return error;
}

// The run lock of a service that is not running. A service that has reported STOPPED but
// whose process is still on its way out is waited for (bounded); one that runs gives 1056.
// Still held at the bound after a STOPPED report, the lock is kept by the processes of that
// report, the service's end long done: a supervisor stopped or stuck before it let go, or a
// service process that lingers after saying it stopped. They are ended, as a stop ends a
// service without a dispatcher, so that the service does not stay unstartable.
UniqueFd AcquireRunLock(const ServicePaths& paths, DWORD* error) {
  const DWORD start = GetTickCount();
  for (;;) {
    int lockError = 0;
    UniqueFd lock = TakeRunLock(paths.lock, &lockError);
    if (lock) return lock;
    if (lockError != EAGAIN) {
      *error = ERROR_ACCESS_DENIED;
      return lock;
    }
    StatusRecord record;
    if (!ReadStatus(paths.status, &record) || record.status.dwCurrentState != SERVICE_STOPPED) {
      *error = ERROR_SERVICE_ALREADY_RUNNING;
      return lock;
    }
    if (GetTickCount() - start > kStartWaitMilliseconds) {
      if (EndRecordedHolders(record, paths.lock, static_cast<int>(kControlWaitMilliseconds)))
        lock = TakeRunLock(paths.lock, &lockError);
      if (!lock) *error = ERROR_SERVICE_ALREADY_RUNNING;
      return lock;
    }
    Sleep(1);
  }
}

DWORD LaunchService(std::u16string_view name, DWORD argc, LPCWSTR* argv) {
  const ServicePaths paths = PathsOf(name);
  if (paths.lock.empty()) return ERROR_PATH_NOT_FOUND;
  DWORD error = 0;
  UniqueFd lock = AboveMappedFds(AcquireRunLock(paths, &error));
  if (!lock) return error;
  // Looked for under the run lock (see MarkShutdown): a shutdown that has passed this service
  // would leave it running after the shutdown.
  if (ShutdownInProgress()) return ERROR_SHUTDOWN_IN_PROGRESS;
  // Read again under the lock: a delete that came since found the service running, or about
  // to, and left its removal to whoever holds the lock last, which is this start.
  ServiceConfig config;
  if (const LONG rc = ReadConfig(name, &config); rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
  if (config.markedForDelete) {
    RemoveService(name);
    return ERROR_SERVICE_MARKED_FOR_DELETE;
  }
  StatusRecord pending;
  pending.status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 1};
  if (const DWORD recorded = WriteStatus(paths.status, pending); recorded != 0) return recorded;

  const std::vector<std::string> image = SplitCommandLine(ExpandStrings(config.imagePath));
  if (image.empty()) return FailStart(paths, ERROR_FILE_NOT_FOUND);
  std::vector<std::string> args{HostProgram(), ToUtf8(name), "--"};
  args.insert(args.end(), image.begin(), image.end());
  WCHAR systemDir[4096];
  if (GetSystemDirectoryW(systemDir, 4096) == 0) return FailStart(paths, ERROR_PATH_NOT_FOUND);

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return FailStart(paths, ERROR_NOT_ENOUGH_MEMORY);
  UniqueFd mine(pair[0]);
  UniqueFd theirs = AboveMappedFds(UniqueFd(pair[1]));
  UniqueFd devNull = AboveMappedFds(UniqueFd(open("/dev/null", O_RDWR | O_CLOEXEC)));
  UniqueFd log =
      AboveMappedFds(UniqueFd(open(paths.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, PlatFileMode())));
  if (!theirs || !devNull) return FailStart(paths, ERROR_NOT_ENOUGH_MEMORY);
  // A session of its own, default signal handling, the given descriptors and directory.
  SpawnSetup setup;
  const int output = log ? log.get() : devNull.get();
  if (!setup.NewSession(true) || !setup.Map(devNull.get(), 0) || !setup.Map(output, 1) || !setup.Map(output, 2) ||
      !setup.Map(theirs.get(), kStartFd) || !setup.Map(lock.get(), kLockFd) ||
      !setup.ChangeDirectory(ToUtf8(WideView(systemDir))))
    return FailStart(paths, ERROR_NOT_ENOUGH_MEMORY);
  // The supervisor lives as long as the service; only its exit status is ours to collect.
  pid_t host = 0;
  if (const int rc = setup.SpawnDetached(args, ServiceEnvironment(name), &host); rc != 0)
    return FailStart(paths, ExecError(rc));
  theirs.reset();
  lock.reset();  // the supervisor and the service hold it from here
  // The supervisor goes on once it is on record, so that a stop or a shutdown finds every
  // process that holds the lock. Unrecorded, it is let go: it sees the end of the socket and
  // ends without starting anything.
  pending.hostPid = host;
  pending.hostStartTime = ProcessStartTime(host);
  if (const DWORD recorded = WriteStatus(paths.status, pending); recorded != 0) return recorded;

  const std::string message = kStartGo + ArgumentsMessage(argc, argv);
  send(mine.get(), message.data(), message.size(), MSG_NOSIGNAL);
  error = AwaitConnection(mine.get());
  // A service that does not connect in time is not left half started.
  if (error == ERROR_SERVICE_REQUEST_TIMEOUT) EndRunLockHolders(paths, static_cast<int>(kControlWaitMilliseconds));
  return error;
}

DWORD StartWithDependencies(std::u16string_view name, DWORD argc, LPCWSTR* argv, std::vector<std::u16string>* chain) {
  if (IsBuiltIn(name)) return ERROR_SERVICE_ALREADY_RUNNING;
  ServiceConfig config;
  if (const LONG rc = ReadConfig(name, &config); rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
  if (config.markedForDelete) return ERROR_SERVICE_MARKED_FOR_DELETE;
  if (config.start == SERVICE_DISABLED) return ERROR_SERVICE_DISABLED;
  // Chains of dependencies deeper than any real system's are refused like cycles.
  constexpr std::size_t kMaxDependencyDepth = 32;
  if (chain->size() >= kMaxDependencyDepth) return ERROR_SERVICE_DEPENDENCY_FAIL;
  chain->emplace_back(name);
  for (const std::u16string& dependency : config.dependencies) {
    for (const auto& starting : *chain)
      if (EqualNoCase(starting, dependency)) return ERROR_SERVICE_DEPENDENCY_FAIL;  // a cycle
    const DWORD rc = StartWithDependencies(dependency, 0, nullptr, chain);
    if (rc != 0 && rc != ERROR_SERVICE_ALREADY_RUNNING) return ERROR_SERVICE_DEPENDENCY_FAIL;
  }
  chain->pop_back();
  return LaunchService(name, argc, argv);
}

}  // namespace

}  // namespace svc

BOOL StartServiceW(SC_HANDLE service, DWORD argc, LPCWSTR* argv) {
  const auto object = svc::Resolve(service, false, SERVICE_START);
  if (!object) return FALSE;
  if (argc > 0 && argv == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  for (DWORD i = 0; i < argc; ++i)
    if (argv[i] == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
  // The supervisor lies beside libplat, which a program with the platform linked in does not
  // load: it cannot be found from here.
  if (PlatformLinkedIntoProgram()) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  std::vector<std::u16string> chain;
  const DWORD error = svc::StartWithDependencies(object->name, argc, argv, &chain);
  SetLastError(error);
  return error == 0 ? TRUE : FALSE;
}
