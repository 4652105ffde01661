#include "platform/core/unix_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

namespace {

// A socket address for a path of any length: a path that does not fit sun_path is reached
// through the directory's descriptor in /proc/self/fd, which is held open meanwhile.
class SocketAddress {
 public:
  explicit SocketAddress(const std::string& path) {
    std::string name = path;
    if (path.size() >= sizeof addr_.sun_path) {
      const auto slash = path.find_last_of('/');
      if (slash != std::string::npos) dir_.reset(open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (dir_) name = "/proc/self/fd/" + std::to_string(dir_.get()) + path.substr(slash);
    }
    addr_.sun_family = AF_UNIX;
    ok_ = name.size() < sizeof addr_.sun_path;
    if (ok_) name.copy(addr_.sun_path, name.size());
  }
  bool ok() const { return ok_; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  socklen_t size() const { return sizeof addr_; }

 private:
  sockaddr_un addr_{};
  UniqueFd dir_;
  bool ok_ = false;
};

// A new Unix stream socket for `address`; an invalid fd with errno set (ENAMETOOLONG for a
// path that cannot be addressed).
UniqueFd StreamSocket(const SocketAddress& address) {
  if (!address.ok()) {
    errno = ENAMETOOLONG;
    return UniqueFd();
  }
  return UniqueFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

}  // namespace

bool PeerAllowed(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  return peer.uid == geteuid() || peer.uid == 0;
}

UniqueFd ConnectSocket(const std::string& path) {
  SocketAddress address(path);
  UniqueFd fd = StreamSocket(address);
  if (!fd) return fd;
  int rc;
  do rc = connect(fd.get(), address.get(), address.size());
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return UniqueFd();
  if (!PeerAllowed(fd.get())) {
    errno = EPERM;
    return UniqueFd();
  }
  return fd;
}

UniqueFd ListenSocket(const std::string& path) {
  SocketAddress address(path);
  UniqueFd fd = StreamSocket(address);
  if (!fd) return fd;
  // The socket file is made with the permissions the umask leaves; it is narrowed before it
  // is listening, and the directory keeps others out in the meantime.
  if (bind(fd.get(), address.get(), address.size()) != 0) return UniqueFd();
  if (chmod(path.c_str(), 0600) != 0 || listen(fd.get(), SOMAXCONN) != 0) {
    const int error = errno;
    unlink(path.c_str());
    errno = error;
    return UniqueFd();
  }
  return fd;
}
