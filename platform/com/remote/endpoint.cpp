#include "platform/com/remote/endpoint.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include "platform/core/errors.h"
#include "platform/core/root.h"
#include "platform/core/text.h"

namespace com::remote {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

std::string RunDirectory(bool* untrusted) {
  if (untrusted) *untrusted = false;
  const auto refuse = [&] {
    if (untrusted) *untrusted = true;
    return std::string();
  };
  if (PreparePlatRoot() == ERROR_UNTRUSTED_PLATFORM_ROOT) return refuse();
  if (!MakePlatDirectory("run")) return {};
  if (CheckTrusted(PlatPath("run")) != ERROR_SUCCESS) return refuse();
  const std::string dir = PlatPath("run/com");
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
  if (CheckTrusted(dir) != ERROR_SUCCESS) return refuse();
  return dir;
}

std::string ClassEndpointName(const GUID& clsid) { return ToUtf8(GuidToString(clsid)); }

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

}  // namespace

bool PeerAllowed(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  return peer.uid == geteuid() || peer.uid == 0;
}

UniqueFd ConnectSocket(const std::string& path) {
  SocketAddress address(path);
  if (!address.ok()) {
    errno = ENAMETOOLONG;
    return UniqueFd();
  }
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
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
  if (!address.ok()) {
    errno = ENAMETOOLONG;
    return UniqueFd();
  }
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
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

bool WaitReadable(int fd, int milliseconds) {
  pollfd p{fd, POLLIN, 0};
  int rc;
  do rc = poll(&p, 1, milliseconds);
  while (rc < 0 && errno == EINTR);
  return rc > 0;
}

}  // namespace com::remote
