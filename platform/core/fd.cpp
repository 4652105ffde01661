/*
 * Closes owned descriptors, waits for readability with poll, and takes a non-blocking exclusive
 * whole-file lock tied to the open file description.
 */
#include "platform/core/fd.h"

#include <fcntl.h>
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

UniqueFd LockFileNow(const std::string& path, unsigned mode, int* error) {
  UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) {
    *error = errno;
    return fd;
  }
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (fcntl(fd.get(), F_OFD_SETLK, &whole) != 0) {
    *error = errno == EACCES ? EAGAIN : errno;
    return UniqueFd();
  }
  *error = 0;
  return fd;
}
