// A small file system of its own for tests that need a full disk: a tmpfs mounted on a new
// directory (mode 0700, the caller's), which Fill() fills to the last block and Free() empties
// again. Mounting needs root (CAP_SYS_ADMIN); where it is refused, mounted() is false and
// why() says so, for the test to skip.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace test_disk {

class SmallDisk {
 public:
  // Mounts a tmpfs of `bytes` on `dir`, which is created.
  SmallDisk(const std::string& dir, std::size_t bytes) : dir_(dir) {
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      why_ = "mkdir " + dir + ": " + std::strerror(errno);
      return;
    }
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      why_ = "mounting a tmpfs on " + dir + ": " + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    // Lazily: a process may still hold files of it open (hives stay open for its life).
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::string& path() const { return dir_; }

  // Fills every free block with a filler file. True when the disk is then full.
  bool Fill() {
    const int fd = open(Filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::vector<char> block(4096, 'f');
    ssize_t n;
    do n = write(fd, block.data(), block.size());
    while (n > 0);
    const bool full = errno == ENOSPC;
    // Partial blocks of the last write are taken too.
    while (write(fd, block.data(), 1) == 1) {}
    close(fd);
    return full;
  }
  void Free() { unlink(Filler().c_str()); }

 private:
  std::string Filler() const { return dir_ + "/filler"; }

  std::string dir_, why_;
  bool mounted_ = false;
};

}  // namespace test_disk
