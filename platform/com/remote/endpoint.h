// Where local servers listen, and the Unix sockets between them and their clients.
//
// Everything lives in $PLAT_ROOT/run/com, a directory only its owner can enter:
//   p-<pid>-<n>     the listening socket of one server process (sessions join here)
//   {CLSID}         a symbolic link to the socket of the process that serves that class
//   {CLSID}.lock    held by the client that is starting a server for that class
//   {CLSID}.log     standard error of the servers started on demand
// Both ends check the other's user: only the same user or root is served or trusted.
#pragma once

#include <string>

#include "platform/core/guid.h"

namespace com::remote {

// Owns a file descriptor and closes it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// $PLAT_ROOT/run/com, created (mode 0700) when missing. Empty when it cannot be created, or
// when the root, run/ or run/com belongs to another user or is writable by others (then
// *untrusted, when given, is set): whoever owns them could answer for any class.
std::string RunDirectory(bool* untrusted = nullptr);

// The name of a class's link in the run directory: its registry form.
std::string ClassEndpointName(const GUID& clsid);

// Connects to the socket at `path` (any length) and checks that the listener belongs to this
// user or to root. An invalid fd with errno set on failure (EPERM for a foreign listener).
UniqueFd ConnectSocket(const std::string& path);

// Creates a listening socket at `path`, which must not exist, readable and writable by its
// owner only. An invalid fd with errno set on failure.
UniqueFd ListenSocket(const std::string& path);

// True when the peer of a connected socket runs as this process's user or as root.
bool PeerAllowed(int fd);

// Waits until `fd` is readable or `milliseconds` pass. True when readable (or closed).
bool WaitReadable(int fd, int milliseconds);

}  // namespace com::remote
