// File descriptors: an owner that closes one, waiting for one to become readable, and lock
// files.
#pragma once

#include <string>

#include "platform/core/unique_resource.h"

// Owns a file descriptor and closes it.
struct FdTraits {
  using Value = int;
  static constexpr int kNone = -1;
  static bool Valid(int fd) { return fd >= 0; }
  static void Close(int fd);
};
using UniqueFd = UniqueResource<FdTraits>;

// Waits until `fd` is readable or `milliseconds` pass. True when readable (or closed).
bool WaitReadable(int fd, int milliseconds);

// Opens `path` (created with `mode` when missing; a symbolic link is refused) and takes an
// exclusive open file description lock on the whole file without waiting. The lock is held
// while the descriptor is open, and the kernel lets go when its holder dies. None with *error
// an errno value when it cannot be taken: EAGAIN when another holds it.
UniqueFd LockFileNow(const std::string& path, unsigned mode, int* error);
