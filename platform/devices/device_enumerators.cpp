// Device enumerators at the system's start: the bus drivers' announcement of the devices they
// still have, as devices.h describes the contract.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/core/command_line.h"
#include "platform/core/errors.h"
#include "platform/core/root.h"
#include "platform/core/spawn.h"
#include "platform/core/text.h"
#include "platform/devices/device_admin.h"
#include "platform/devices/device_tree.h"
#include "platform/services/database.h"

namespace dev {
namespace {

struct Enumerator {
  GUID classGuid = GUID_NULL;
  std::u16string name;
  std::u16string imagePath;  // empty when the registration has none
};

std::string Name(const Enumerator& e) {
  return "device enumerator " + ToUtf8(e.name) + " of class " + ToUtf8(GuidToString(e.classGuid));
}

std::vector<std::u16string> SubkeyNames(HKEY key) {
  std::vector<std::u16string> names;
  for (DWORD i = 0;; ++i) {
    WCHAR name[kMaxKeyNameLength + 1];
    DWORD cch = kMaxKeyNameLength + 1;
    if (RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) return names;
    names.emplace_back(name, cch);
  }
}

// Every registration, class by class in key order. Keys under Class that are no class GUID
// hold no enumerators.
std::vector<Enumerator> ReadRegistrations() {
  std::vector<Enumerator> found;
  UniqueKey classes;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kClassPath, 0, KEY_READ, classes.out()) != ERROR_SUCCESS) return found;
  for (const std::u16string& className : SubkeyNames(classes.get())) {
    GUID classGuid;
    if (!GuidFromString(className, &classGuid)) continue;
    UniqueKey enumerators;
    const std::u16string path = className + u"\\" + kEnumeratorsKey;
    if (RegOpenKeyExW(classes.get(), path.c_str(), 0, KEY_READ, enumerators.out()) != ERROR_SUCCESS) continue;
    for (const std::u16string& name : SubkeyNames(enumerators.get())) {
      Enumerator e{classGuid, name, u""};
      UniqueKey key;
      if (RegOpenKeyExW(enumerators.get(), name.c_str(), 0, KEY_QUERY_VALUE, key.out()) == ERROR_SUCCESS)
        reg::ReadString(key.get(), u"ImagePath", &e.imagePath);
      found.push_back(std::move(e));
    }
  }
  return found;
}

// The program and its arguments; a relative program lies in the system directory.
std::vector<std::string> CommandOf(const Enumerator& e) {
  std::vector<std::string> argv = SplitCommandLine(svc::ExpandStrings(e.imagePath));
  if (!argv.empty() && argv[0][0] != '/') argv[0] = PlatPath("system32") + "/" + argv[0];
  return argv;
}

std::string ExitText(int status) {
  if (WIFEXITED(status)) return "exited with code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "was ended by signal " + std::to_string(WTERMSIG(status));
  return "ended with status " + std::to_string(status);
}

// Starts the enumerator in a session of its own, its standard output into *readEnd, and
// watches its end through *exitFd. Empty on success; otherwise why it could not be started
// (and nothing of it runs).
std::string Start(const std::vector<std::string>& argv, pid_t* pid, UniqueFd* readEnd, UniqueFd* exitFd) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return std::string("no pipe for its output: ") + std::strerror(errno);
  *readEnd = UniqueFd(pipeFds[0]);
  UniqueFd writeEnd = AboveMappedFds(UniqueFd(pipeFds[1]));
  UniqueFd devNull = AboveMappedFds(UniqueFd(open("/dev/null", O_RDONLY | O_CLOEXEC)));
  SpawnSetup setup;
  if (!writeEnd || !devNull || !setup.NewSession(true) || !setup.Map(devNull.get(), 0) || !setup.Map(writeEnd.get(), 1))
    return "its start could not be prepared";
  const std::vector<std::string> env{"PLAT_ROOT=" + PlatRoot(),
                                     "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
  if (const int rc = setup.Spawn(argv, env, pid); rc != 0)
    return argv[0] + " could not be started: " + std::strerror(rc);
  // Through syscall: the C library of this system declares pidfd_open without C linkage.
  *exitFd = UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, *pid, 0)));
  if (*exitFd) return "";
  const std::string why = std::string("cannot be waited for: ") + std::strerror(errno);
  kill(-*pid, SIGKILL);
  waitpid(*pid, nullptr, 0);
  return why + "; it was ended";
}

// Collects the started enumerator's output and exit status until it has exited and closed its
// output, or until it overruns its bound; then its whole session is ended, so that nothing it
// started outlives the boot's wait for it. Empty when it exited with 0 in time; otherwise what
// went wrong.
std::string Collect(pid_t pid, const UniqueFd& readEnd, const UniqueFd& exitFd, std::string* output) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEnumeratorWaitMilliseconds);
  bool open = true, exited = false;
  int status = 0;
  std::string failure;
  while ((open || !exited) && failure.empty()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      failure = "did not finish within " + std::to_string(kEnumeratorWaitMilliseconds / 1000) + " s and was ended";
      break;
    }
    pollfd fds[2] = {{open ? readEnd.get() : -1, POLLIN, 0}, {exited ? -1 : exitFd.get(), POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      failure = std::string("cannot be waited for: ") + std::strerror(errno);
      break;
    }
    if (fds[0].revents != 0) {
      char buffer[4096];
      const ssize_t n = read(readEnd.get(), buffer, sizeof buffer);
      if (n > 0) output->append(buffer, static_cast<std::size_t>(n));
      else if (n == 0 || errno != EINTR) open = false;
      if (output->size() > kMaxEnumeratorOutput)
        failure = "wrote more than " + std::to_string(kMaxEnumeratorOutput) + " bytes and was ended";
    }
    if (fds[1].revents != 0 && waitpid(pid, &status, 0) == pid) exited = true;
    else if (fds[1].revents != 0 && errno != EINTR)
      failure = std::string("its end cannot be collected: ") + std::strerror(errno);
  }
  if (!failure.empty()) {
    kill(-pid, SIGKILL);  // its session: setsid made its id the group's
    if (!exited) waitpid(pid, &status, 0);
    return failure;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : ExitText(status);
}

bool IsDeviceOfClass(std::u16string_view instanceId, const GUID& classGuid) {
  UniqueKey key;
  const std::u16string path = std::u16string(kEnumPath) + u"\\" + std::u16string(instanceId);
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, key.out()) != ERROR_SUCCESS) return false;
  std::u16string text;
  GUID found;
  return reg::ReadString(key.get(), u"ClassGUID", &text) == ERROR_SUCCESS && GuidFromString(text, &found) &&
         found == classGuid;
}

// A reported line as it may be shown: cut, with anything but printable ASCII as '?'.
std::string Shown(std::string_view line) {
  std::string shown(line.substr(0, MAX_DEVICE_ID_LEN));
  for (char& c : shown)
    if (c < 0x20 || c > 0x7E) c = '?';
  return shown;
}

// Makes present the node of each reported device of the enumerator's class: one instance id
// a line, blank lines passed over. With `whole`, a last line without its newline counts too.
// Empty when every line named such a device; otherwise what was wrong.
std::string MarkReported(const GUID& classGuid, std::string_view output, bool whole) {
  int refused = 0;
  std::string firstRefused, failure;
  for (std::size_t start = 0; start < output.size();) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos && !whole) break;
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    const std::u16string id = ToUtf16(line);
    if (CheckInstanceId(id, nullptr) != ERROR_SUCCESS || !IsDeviceOfClass(id, classGuid)) {
      if (refused++ == 0) firstRefused = Shown(line);
      continue;
    }
    if (const DWORD r = SetNodePresent(id, true); r != ERROR_SUCCESS && failure.empty())
      failure = "the node of " + ToUtf8(id) + " cannot be made present: " + DeviceErrorText(r);
  }
  if (refused == 0) return failure;
  const std::string what = std::to_string(refused) + (refused == 1 ? " line names" : " lines name") +
                           " no device of its class (the first: \"" + firstRefused + "\")";
  return failure.empty() ? what : failure + "; " + what;
}

}  // namespace

DWORD RegisterEnumerator(const GUID& classGuid, std::u16string_view name, std::u16string_view commandLine) {
  if (classGuid == GUID_NULL) return ERROR_INVALID_CLASS;
  if (name.empty() || name.size() > kMaxKeyNameLength || name.find(u'\\') != std::u16string_view::npos ||
      commandLine.empty())
    return ERROR_INVALID_PARAMETER;
  const std::u16string path = std::u16string(kClassPath) + u"\\" + GuidToString(classGuid) + u"\\" + kEnumeratorsKey +
                              u"\\" + std::u16string(name);
  UniqueKey key;
  LSTATUS r =
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.out(), nullptr);
  if (r == ERROR_SUCCESS) r = reg::SetString(key.get(), u"ImagePath", commandLine);
  return static_cast<DWORD>(r);
}

int RunDeviceEnumerators(std::vector<std::string>* report) {
  int failures = 0;
  for (const Enumerator& e : ReadRegistrations()) {
    const std::vector<std::string> argv = CommandOf(e);
    if (argv.empty()) {
      report->push_back(Name(e) + ": its registration has no ImagePath");
      ++failures;
      continue;
    }
    pid_t pid = 0;
    UniqueFd readEnd, exitFd;
    std::string output;
    std::string ran = Start(argv, &pid, &readEnd, &exitFd);
    if (ran.empty()) ran = Collect(pid, readEnd, exitFd, &output);
    // What it reported on complete lines stands even when it failed afterwards: those devices
    // are there, and left absent they would be removed as residue.
    const std::string marked = MarkReported(e.classGuid, output, ran.empty());
    if (ran.empty() && marked.empty()) continue;
    report->push_back(Name(e) + ": " + (ran.empty() ? marked : marked.empty() ? ran : ran + "; " + marked));
    ++failures;
  }
  return failures;
}

}  // namespace dev
