// File descriptors: an owner that closes one, and waiting for one to become readable.
#pragma once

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
