#include "platform/core/fd.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

void FdTraits::Close(int fd) { close(fd); }

bool WaitReadable(int fd, int milliseconds) {
  pollfd p{fd, POLLIN, 0};
  int rc;
  do rc = poll(&p, 1, milliseconds);
  while (rc < 0 && errno == EINTR);
  return rc > 0;
}
