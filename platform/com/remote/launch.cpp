#include "platform/com/remote/launch.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/core/spawn.h"

extern char** environ;

namespace com::remote {

namespace {

// Where the server finds the socket it announces its classes on.
constexpr int kReadyFd = 3;

// The environment of the server: this process's, with PLAT_COM_READY naming the socket.
std::vector<std::string> ServerEnvironment() {
  constexpr std::string_view kReady = "PLAT_COM_READY=";
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string_view(*e).substr(0, kReady.size()) != kReady) env.emplace_back(*e);
  env.push_back(std::string(kReady) + std::to_string(kReadyFd) + ":" + std::to_string(getpid()));
  return env;
}

}  // namespace

HRESULT StartServer(const std::vector<std::string>& argv, const std::string& logPath, UniqueFd* ready) {
  if (argv.empty()) return CO_E_SERVER_EXEC_FAILURE;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return CO_E_SERVER_EXEC_FAILURE;
  UniqueFd mine(pair[0]);
  UniqueFd theirs = AboveMappedFds(UniqueFd(pair[1]));
  UniqueFd devNull = AboveMappedFds(UniqueFd(open("/dev/null", O_RDWR | O_CLOEXEC)));
  UniqueFd log = AboveMappedFds(UniqueFd(open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)));
  if (!theirs || !devNull) return CO_E_SERVER_EXEC_FAILURE;
  // A session of its own, no blocked signals, and the given standard descriptors.
  SpawnSetup setup;
  if (!setup.NewSession(false) || !setup.Map(devNull.get(), 0) || !setup.Map(devNull.get(), 1) ||
      !setup.Map(log ? log.get() : devNull.get(), 2) || !setup.Map(theirs.get(), kReadyFd))
    return CO_E_SERVER_EXEC_FAILURE;
  // The server lives on after this call; only its exit status is this process's to collect.
  if (setup.SpawnDetached(argv, ServerEnvironment()) != 0) return CO_E_SERVER_EXEC_FAILURE;
  *ready = std::move(mine);
  return S_OK;
}

StartLock::StartLock(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {}

int StartLock::TryTake() {
  for (;;) {
    if (flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) return 1;
    if (errno == EWOULDBLOCK) return 0;
    if (errno != EINTR) return -1;
  }
}

}  // namespace com::remote
