// Starting programs with posix_spawn: the session, signals, descriptors and directory of one
// start, and the child left to run on its own.
//
// posix_spawn rather than fork: the parent's page tables are not copied, which in a process
// with many libraries costs more than the start itself, and a forked copy of a process with
// many threads could call nothing but async-signal-safe functions before exec anyway.
#pragma once

#include <spawn.h>

#include <string>
#include <vector>

#include "platform/core/fd.h"

// `fd` moved to a number of 10 or more, close-on-exec: above the standard descriptors and the
// others a start maps, so that no mapping maps a descriptor onto itself (which would keep its
// close-on-exec flag, and the child would not get it). Invalid when `fd` is, or no number is
// free.
UniqueFd AboveMappedFds(UniqueFd fd);

// The attributes and file actions of one start, released with the object. The steps are
// recorded in the order they are called and applied in that order in the child.
class SpawnSetup {
 public:
  SpawnSetup();
  ~SpawnSetup();
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // The child runs in a session of its own with no signal blocked; with `defaultSignals`,
  // every signal's handling is also reset to the default. False when that cannot be recorded.
  bool NewSession(bool defaultSignals);
  // Descriptor `fd` of this process becomes `target` in the child. `fd` must not be a target
  // of the same start (see AboveMappedFds). False when it cannot be recorded. The child gets
  // the mapped descriptors and no other above the standard three: whatever else this process
  // has open, close-on-exec or not, is closed in the child.
  bool Map(int fd, int target);
  // The child starts in `directory`. False when that cannot be recorded.
  bool ChangeDirectory(const std::string& directory);

  // Starts argv[0] (a path) with the arguments `argv` (not empty) and the environment `env`.
  // The child outlives this call: a thread of this process collects its exit status when it
  // ends, so that nothing else may wait for it. 0 once the child runs, with its process id in
  // *child when given (valid until it ends); otherwise posix_spawn's error number (ENOENT,
  // EACCES, ENOEXEC, ...). Safe from any thread.
  int SpawnDetached(const std::vector<std::string>& argv, const std::vector<std::string>& env, pid_t* child = nullptr);
  // As SpawnDetached, but the child is the caller's: its id goes to *pid, and the caller must
  // wait for it (waitpid), or it stays a zombie for the life of this process.
  int Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, pid_t* pid);

 private:
  // Closes, after the mappings, every descriptor that is not a target.
  bool CloseUnmapped();

  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
  std::vector<bool> targets_;  // targets_[n]: descriptor n is mapped
};
