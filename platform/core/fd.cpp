#include "platform/core/fd.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

bool WaitReadable(int fd, int milliseconds) {
  pollfd p{fd, POLLIN, 0};
  int rc;
  do rc = poll(&p, 1, milliseconds);
  while (rc < 0 && errno == EINTR);
  return rc > 0;
}
