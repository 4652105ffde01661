#include "platform/core/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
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

bool SpawnSetup::Map(int fd, int target) {
  if (target < 0 || posix_spawn_file_actions_adddup2(&actions_, fd, target) != 0) return false;
  if (targets_.size() <= static_cast<std::size_t>(target)) targets_.resize(static_cast<std::size_t>(target) + 1);
  targets_[static_cast<std::size_t>(target)] = true;
  return true;
}

// A descriptor the caller left open without close-on-exec (another library's, or the shell's
// that started the caller) would otherwise live on in every program started here, holding
// files, sockets and locks for as long as that program runs.
// The standard descriptors that are not mapped stay the caller's: a program started with one
// of them closed would take the next file it opens for its output.
bool SpawnSetup::CloseUnmapped() {
  for (std::size_t fd = 3; fd < targets_.size(); ++fd)
    if (!targets_[fd] && posix_spawn_file_actions_addclose(&actions_, static_cast<int>(fd)) != 0) return false;
  const std::size_t first = std::max<std::size_t>(targets_.size(), 3);
  return posix_spawn_file_actions_addclosefrom_np(&actions_, static_cast<int>(first)) == 0;
}

bool SpawnSetup::ChangeDirectory(const std::string& directory) {
  return posix_spawn_file_actions_addchdir_np(&actions_, directory.c_str()) == 0;
}

int SpawnSetup::Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, pid_t* pid) {
  if (argv.empty()) return EINVAL;
  if (!CloseUnmapped()) return ENOMEM;
  std::vector<char*> args = Pointers(argv), envp = Pointers(env);
  return posix_spawn(pid, args[0], &actions_, &attr_, args.data(), envp.data());
}

int SpawnSetup::SpawnDetached(const std::vector<std::string>& argv, const std::vector<std::string>& env, pid_t* child) {
  pid_t pid = 0;
  if (const int rc = Spawn(argv, env, &pid); rc != 0) return rc;
  if (child != nullptr) *child = pid;
  std::thread([pid] {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
  }).detach();
  return 0;
}
