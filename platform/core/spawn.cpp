#include "platform/core/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

namespace {

std::vector<char*> Pointers(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (const std::string& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

UniqueFd AboveMappedFds(UniqueFd fd) {
  if (!fd) return fd;
  return UniqueFd(fcntl(fd.get(), F_DUPFD_CLOEXEC, 10));
}

SpawnSetup::SpawnSetup() {
  posix_spawnattr_init(&attr_);
  posix_spawn_file_actions_init(&actions_);
}

SpawnSetup::~SpawnSetup() {
  posix_spawn_file_actions_destroy(&actions_);
  posix_spawnattr_destroy(&attr_);
}

bool SpawnSetup::NewSession(bool defaultSignals) {
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK;
  if (defaultSignals) flags |= POSIX_SPAWN_SETSIGDEF;
  return posix_spawnattr_setflags(&attr_, flags) == 0 && posix_spawnattr_setsigmask(&attr_, &none) == 0 &&
         (!defaultSignals || posix_spawnattr_setsigdefault(&attr_, &all) == 0);
}

bool SpawnSetup::Map(int fd, int target) { return posix_spawn_file_actions_adddup2(&actions_, fd, target) == 0; }

bool SpawnSetup::ChangeDirectory(const std::string& directory) {
  return posix_spawn_file_actions_addchdir_np(&actions_, directory.c_str()) == 0;
}

int SpawnSetup::Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, pid_t* pid) const {
  if (argv.empty()) return EINVAL;
  std::vector<char*> args = Pointers(argv), envp = Pointers(env);
  return posix_spawn(pid, args[0], &actions_, &attr_, args.data(), envp.data());
}

int SpawnSetup::SpawnDetached(const std::vector<std::string>& argv, const std::vector<std::string>& env) const {
  pid_t pid = 0;
  if (const int rc = Spawn(argv, env, &pid); rc != 0) return rc;
  std::thread([pid] {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return 0;
}
