// plat_service_host: the supervisor of one service process. StartServiceW starts it, in a
// session of its own, as
//   plat_service_host NAME -- PROGRAM [ARGUMENTS...]
// with the start socket as descriptor 3 and the service's run lock as descriptor 4. Once the
// starter has put it on record, it forks the service into a process group of its own, records
// the process, waits for it, records how it ended and removes the service when it was marked
// for deletion. Its exit releases the run lock, so the service counts as running exactly until
// its end is on record. Killed at any step, it leaves no process that holds the lock unrecorded:
// until the program runs, the forked process dies with it.
// It links no libplat, so that a start pays for loading libplat once, in the service; it
// loads libplat only to remove a service marked for deletion.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <string>

#include "platform/core/text.h"
#include "platform/services/run_state.h"

extern char** environ;

namespace {

ssize_t ReadRetrying(int fd, void* data, std::size_t size) {
  ssize_t n;
  do n = read(fd, data, size);
  while (n < 0 && errno == EINTR);
  return n;
}

// The exit status as shells show it: the exit code, or 128 + the signal.
int ExitStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 255;
}

// Removes the service through libplat, which lies beside this program.
void RemoveMarkedService(const char* name) {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return;
  std::string library(self, static_cast<std::size_t>(n));
  library = library.substr(0, library.find_last_of('/') + 1) + "libplat.so";
  void* plat = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (plat == nullptr) {
    std::fprintf(stderr, "plat_service_host: %s\n", dlerror());
    return;
  }
  using Remove = int (*)(const char*);
  if (auto remove = reinterpret_cast<Remove>(dlsym(plat, "PlatRemoveMarkedService"))) remove(name);
}

// For tests: PLAT_TEST_HOST_STOP=forked stops this process (SIGSTOP) right after the fork,
// before the service process is on record; =gate once it is on record, before the process may
// run the program. A test then kills or stops the service at exactly that step. The variable
// is taken out of the environment, so the service does not see it.
std::string TakeTestStop() {
  const char* step = std::getenv("PLAT_TEST_HOST_STOP");
  std::string taken = step != nullptr ? step : "";
  unsetenv("PLAT_TEST_HOST_STOP");
  return taken;
}

void StopForTestAt(const std::string& wanted, const char* step) {
  if (wanted == step) raise(SIGSTOP);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || std::strcmp(argv[2], "--") != 0) {
    std::fprintf(stderr, "usage: plat_service_host NAME -- PROGRAM [ARGUMENTS...] (started by the service manager)\n");
    return 2;
  }
  const std::string testStop = TakeTestStop();
  const std::u16string name = ToUtf16(argv[1]);
  const svc::ServicePaths paths = svc::PathsOf(name);
  // Nothing starts before the starter has put this process on record.
  char go = 0;
  if (ReadRetrying(svc::kStartFd, &go, 1) != 1 || go != svc::kStartGo) return 1;
  int gate[2], failed[2];
  if (paths.status.empty() || pipe2(gate, O_CLOEXEC) != 0 || pipe2(failed, O_CLOEXEC) != 0) return 1;

  const pid_t self = getpid();
  const pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    // Only this process's ends of the pipes: with the supervisor gone, the gate reads its end.
    close(gate[1]);
    close(failed[0]);
    // Until the program runs, this process is the supervisor's part and dies with it (the
    // dispatcher takes this back). A supervisor that died before the request was made is
    // seen as a new parent.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != self) _exit(127);
    // The service waits until its process is on record, so that only one process writes the
    // record at a time.
    setpgid(0, 0);
    char go = 0;
    if (ReadRetrying(gate[0], &go, 1) != 1) _exit(127);
    execve(argv[3], argv + 3, environ);
    const int error = errno;
    (void)!write(failed[1], &error, sizeof error);
    _exit(127);
  }
  close(gate[0]);
  close(failed[1]);
  setpgid(pid, pid);
  StopForTestAt(testStop, "forked");

  svc::StatusRecord record;
  record.status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 1};
  record.pid = pid;
  record.pidStartTime = svc::ProcessStartTime(pid);
  record.hostPid = self;
  record.hostStartTime = svc::ProcessStartTime(self);
  // A service process that is not on record could not be found by a stop: none is started.
  if (svc::WriteStatus(paths.status, record) != 0) {
    kill(pid, SIGKILL);
    return 1;
  }
  StopForTestAt(testStop, "gate");
  (void)!write(gate[1], "g", 1);
  close(gate[1]);

  int execError = 0;
  const bool execFailed = ReadRetrying(failed[0], &execError, sizeof execError) == sizeof execError;
  close(failed[0]);
  if (execFailed) {
    char message[1 + sizeof execError] = {svc::kStartExecFailed};
    std::memcpy(message + 1, &execError, sizeof execError);
    send(svc::kStartFd, message, sizeof message, MSG_NOSIGNAL);
  }
  close(svc::kStartFd);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  svc::StatusRecord last;
  if (!svc::ReadStatus(paths.status, &last)) last = record;
  last.processExit = ExitStatus(status);
  if (execFailed) {
    last.status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, svc::ExecError(execError), 0, 0, 0};
  } else if (last.status.dwCurrentState != SERVICE_STOPPED) {
    // It ended without saying so: stopped, aborted, with how its process ended.
    last.status = {SERVICE_WIN32_OWN_PROCESS,
                   SERVICE_STOPPED,
                   0,
                   ERROR_PROCESS_ABORTED,
                   static_cast<DWORD>(last.processExit),
                   0,
                   0};
  }
  last.status.dwControlsAccepted = 0;
  last.status.dwCheckPoint = 0;
  last.status.dwWaitHint = 0;
  svc::WriteStatus(paths.status, last);
  unlink(paths.control.c_str());
  // The end is on record: the service may start again while the registry is looked at.
  close(svc::kLockFd);

  if (access(paths.deleteMark.c_str(), F_OK) == 0) RemoveMarkedService(argv[1]);
  return 0;
}
