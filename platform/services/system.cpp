#include "platform/services/system.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/core/handles.h"
#include "platform/core/root.h"
#include "platform/core/text.h"
#include "platform/core/timer.h"
#include "platform/core/unix_socket.h"
#include "platform/eventlog/eventlog.h"
#include "platform/registry/key.h"
#include "platform/registry/registry.h"
#include "platform/resources/resources.h"
#include "platform/services/admin.h"
#include "platform/services/database.h"
#include "platform/services/run_state.h"
#include "platform/services/sc_handle.h"

namespace {

constexpr char16_t kNotifyKey[] = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\\Notify";
// How long shutdown waits for supervisors to put the end of services they had to kill on
// record.
constexpr DWORD kReapWaitMilliseconds = 10000;
// How long one call of a notification package's entry may take.
constexpr DWORD kPackageCallMilliseconds = 60000;

std::string Describe(DWORD error) { return std::to_string(error) + ": " + ErrorText(static_cast<LONG>(error)); }

// A package's library: DllName expanded; a relative name lies in the system directory. A
// name ending in ".dll" also finds the shared object without that ending or with ".so".
std::u16string PackagePath(std::u16string_view dllName) {
  std::string path = HostPath(svc::ExpandStrings(dllName));
  if (path.empty() || path[0] != '/') path = PlatPath("system32") + "/" + path;
  if (access(path.c_str(), F_OK) != 0 && path.size() > 4 &&
      EqualNoCase(ToUtf16(path.substr(path.size() - 4)), u".dll")) {
    const std::string bare = path.substr(0, path.size() - 4);
    if (access(bare.c_str(), F_OK) == 0) path = bare;
    else if (access((bare + ".so").c_str(), F_OK) == 0) path = bare + ".so";
  }
  return ToUtf16(path);
}

std::vector<std::u16string> SubkeyNames(HKEY key) {
  std::vector<std::u16string> names;
  for (DWORD index = 0;; ++index) {
    WCHAR name[kMaxKeyNameLength + 1];
    DWORD size = kMaxKeyNameLength + 1;
    const LONG rc = RegEnumKeyExW(key, index, name, &size, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc == ERROR_SUCCESS) names.emplace_back(name, size);
  }
  return names;
}

// Calls a package's entry in a child process and waits for its return at most
// kPackageCallMilliseconds (scaled by PLAT_TIMER_SCALE), so that a package that crashes or
// hangs can take neither the machine's start nor its stop with it. The child lives on after
// the entry returns, until this process ends (it dies with its parent), so that work an
// entry leaves running runs as long as it would in this process. Empty when the entry
// returned; otherwise what went wrong: an entry that did not return in time is left running.
std::string CallPackageEntry(void (*entry)(void*)) {
  int returned[2];
  if (pipe2(returned, O_CLOEXEC) != 0) return std::string("could not be called: ") + std::strerror(errno);
  UniqueFd readEnd(returned[0]), writeEnd(returned[1]);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return std::string("could not be called: ") + std::strerror(errno);
  if (pid == 0) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(1);
    entry(nullptr);
    const char done = 1;
    (void)!write(writeEnd.get(), &done, 1);
    for (;;) pause();
  }
  writeEnd.reset();
  const int bound = static_cast<int>(ScaledMilliseconds(kPackageCallMilliseconds));
  char done = 0;
  ssize_t n = -1;
  if (WaitReadable(readEnd.get(), bound)) {
    do n = read(readEnd.get(), &done, 1);
    while (n < 0 && errno == EINTR);
  }
  if (n == 1) return "";
  if (n < 0)
    return "did not return within " + std::to_string(kPackageCallMilliseconds / 1000) +
           " seconds; it is left running and the rest goes on without it.";
  // The pipe's end without a word: the process ended inside the entry.
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  if (WIFSIGNALED(status)) return "ended its process by signal " + std::to_string(WTERMSIG(status)) + ".";
  return "ended its process with exit code " + std::to_string(WEXITSTATUS(status)) + ".";
}

// One SHUTDOWN on its way: the connection to the service's dispatcher.
struct PendingShutdown {
  std::u16string name;
  UniqueFd connection;
};

}  // namespace

void ReportSystemFailure(const char16_t* source, const std::string& text, std::vector<std::string>* report) {
  report->push_back(text);
  if (HANDLE log = RegisterEventSourceW(nullptr, source)) {
    const std::u16string wide = ToUtf16(text);
    LPCWSTR strings[] = {wide.c_str()};
    ReportEventW(log, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(log);
  }
}

DWORD ShutdownWaitMilliseconds() {
  UniqueKey key;
  std::u16string text;
  DWORD type = 0;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kControlKey, 0, KEY_QUERY_VALUE, key.out()) != ERROR_SUCCESS ||
      reg::ReadString(key.get(), u"WaitToKillServiceTimeout", &text, &type) != ERROR_SUCCESS || type != REG_SZ ||
      text.empty() || text.size() > 10)
    return kDefaultShutdownWaitMilliseconds;
  unsigned long long value = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return kDefaultShutdownWaitMilliseconds;
    value = value * 10 + (c - u'0');
  }
  if (value > 0xFFFFFFFFull) return kDefaultShutdownWaitMilliseconds;
  return value > kMaxShutdownWaitMilliseconds ? kMaxShutdownWaitMilliseconds : static_cast<DWORD>(value);
}

int CallNotificationPackages(const char16_t* event, std::vector<std::string>* report) {
  UniqueKey notify;
  if (const LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kNotifyKey, 0, KEY_READ, notify.out()); rc != ERROR_SUCCESS) {
    if (rc == ERROR_FILE_NOT_FOUND) return 0;  // no package registered
    ReportSystemFailure(u"Winlogon", "The Winlogon notification packages could not be read: " + Describe(rc), report);
    return 1;
  }
  int failures = 0;
  for (const std::u16string& package : SubkeyNames(notify.get())) {
    UniqueKey key;
    std::u16string dllName, entry;
    DWORD type = 0;
    if (RegOpenKeyExW(notify.get(), package.c_str(), 0, KEY_READ, key.out()) != ERROR_SUCCESS) continue;
    if (reg::ReadString(key.get(), event, &entry, &type) != ERROR_SUCCESS || type != REG_SZ || entry.empty()) continue;
    const std::string what =
        "Winlogon notification package " + ToUtf8(package) + ", " + ToUtf8(event) + " entry " + ToUtf8(entry);
    if (reg::ReadString(key.get(), u"DllName", &dllName, &type) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ) || dllName.empty()) {
      ReportSystemFailure(u"Winlogon", what + ": the package has no DllName.", report);
      ++failures;
      continue;
    }
    const std::u16string path = PackagePath(dllName);
    // Loaded for good, as Winlogon keeps its packages: an entry may leave work running.
    HMODULE module = LoadLibraryW(path.c_str());
    if (module == nullptr) {
      ReportSystemFailure(u"Winlogon", what + ": " + ToUtf8(path) + " could not be loaded: " + Describe(GetLastError()),
                          report);
      ++failures;
      continue;
    }
    const FARPROC proc = GetProcAddress(module, ToUtf8(entry).c_str());
    if (proc == nullptr) {
      ReportSystemFailure(u"Winlogon", what + ": no such entry in " + ToUtf8(path) + ": " + Describe(GetLastError()),
                          report);
      ++failures;
      continue;
    }
    if (const std::string failed = CallPackageEntry(reinterpret_cast<void (*)(void*)>(proc)); !failed.empty()) {
      ReportSystemFailure(u"Winlogon", what + " " + failed, report);
      ++failures;
    }
  }
  return failures;
}

int SystemStartup(std::vector<std::string>* report) {
  int failures = 0;
  UniqueScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  std::vector<std::u16string> names;
  if (manager.get() == nullptr || !EnumServiceNames(manager.get(), &names)) {
    ReportSystemFailure(u"Service Control Manager",
                        "The service database could not be read: " + Describe(GetLastError()), report);
    ++failures;
  }
  for (const std::u16string& name : names) {
    svc::ServiceConfig config;
    if (const LONG rc = svc::ReadConfig(name, &config); rc != ERROR_SUCCESS) {
      if (rc == ERROR_SERVICE_DOES_NOT_EXIST) continue;  // deleted meanwhile
      ReportSystemFailure(u"Service Control Manager",
                          "The " + ToUtf8(name) + " service could not be read: " + Describe(rc), report);
      ++failures;
      continue;
    }
    if (config.start != SERVICE_AUTO_START || config.markedForDelete) continue;
    const UniqueScHandle service(OpenServiceW(manager.get(), name.c_str(), SERVICE_START));
    const bool started = service && StartServiceW(service.get(), 0, nullptr);
    const DWORD error = started ? 0 : GetLastError();
    // Started already: as a dependency of one before it.
    if (started || error == static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING)) continue;
    ReportSystemFailure(u"Service Control Manager",
                        "The " + ToUtf8(name) + " service failed to start: " + Describe(error), report);
    ++failures;
  }
  failures += CallNotificationPackages(u"Startup", report);
  return failures;
}

int SystemShutdown(std::vector<std::string>* report) {
  int failures = CallNotificationPackages(u"Shutdown", report);
  const DWORD wait = ShutdownWaitMilliseconds();
  const DWORD start = GetTickCount();
  // From here to the end of the shutdown no service starts (see MarkShutdown).
  int markError = 0;
  const UniqueFd mark = svc::MarkShutdown(&markError);
  if (!mark) {
    ReportSystemFailure(u"Service Control Manager",
                        std::string("Services can still be started during the shutdown: ") +
                            (markError == EAGAIN ? "another shutdown holds its mark" : std::strerror(markError)),
                        report);
    ++failures;
  }
  // Ending services is the administrator's: a caller who may not gets told so.
  UniqueScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  std::vector<std::u16string> names;
  if (manager.get() == nullptr || !EnumServiceNames(manager.get(), &names)) {
    ReportSystemFailure(u"Service Control Manager", "The services could not be shut down: " + Describe(GetLastError()),
                        report);
    return failures + 1;
  }

  // SHUTDOWN to every running service that accepts it, all at once.
  std::vector<PendingShutdown> pending;
  for (const std::u16string& name : names) {
    const svc::ServicePaths paths = svc::PathsOf(name);
    svc::StatusRecord record;
    if (paths.lock.empty() || !svc::IsRunning(paths.lock) || !svc::ReadStatus(paths.status, &record) ||
        svc::ControlRefusal(record.status, SERVICE_CONTROL_SHUTDOWN) != 0)
      continue;
    UniqueFd fd = ConnectSocket(paths.control);
    const svc::ControlRequest request{svc::kControlMagic, SERVICE_CONTROL_SHUTDOWN};
    if (fd && send(fd.get(), &request, sizeof request, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request))
      pending.push_back({name, std::move(fd)});
  }
  // A reply means the handler returned; end of file, that the service ended.
  while (!pending.empty()) {
    const DWORD spent = GetTickCount() - start;
    if (spent >= wait) break;
    std::vector<pollfd> fds;
    for (const auto& p : pending) fds.push_back({p.connection.get(), POLLIN, 0});
    const int rc = poll(fds.data(), fds.size(), static_cast<int>(wait - spent));
    if (rc < 0 && errno != EINTR) break;
    for (std::size_t i = fds.size(); i-- > 0;)
      if (fds[i].revents != 0) pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
  }

  // What still runs is ended, with whatever else holds its run lock.
  for (const std::u16string& name : names) {
    const svc::ServicePaths paths = svc::PathsOf(name);
    if (paths.lock.empty() || !svc::IsRunning(paths.lock)) continue;
    if (svc::EndRunLockHolders(paths, static_cast<int>(kReapWaitMilliseconds))) {
      report->push_back("The " + ToUtf8(name) + " service was ended.");
    } else {
      report->push_back("The " + ToUtf8(name) + " service did not end: " + paths.lock + " is still held.");
      ++failures;
    }
  }
  return failures;
}
