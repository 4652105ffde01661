// A second process for the event log tests, and the message file of their sources:
//   eventlog_writer write SOURCE COUNT TAG
//       waits until its standard input ends (so that several writers start together), then
//       reports COUNT entries from SOURCE: id 0x40000100 + i % 2, type cycling through the
//       five, strings TAG and i.
//   eventlog_writer syslog SOURCE TYPE ID TEXT
//       in a mount namespace of its own whose /dev/log is a socket of this process, reports
//       one entry with ReportEventA and prints what syslog received. Exit code 77 when the
//       namespace cannot be made (no privilege for it).
// Prints what failed and exits 1 on the first failure.
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/core/text.h"
#include "platform/eventlog/eventlog.h"

namespace {

constexpr int kNoNamespace = 77;
constexpr WORD kTypes[] = {EVENTLOG_ERROR_TYPE, EVENTLOG_WARNING_TYPE, EVENTLOG_INFORMATION_TYPE,
                           EVENTLOG_AUDIT_SUCCESS, EVENTLOG_AUDIT_FAILURE};

int Failed(const char* what) {
  std::printf("%s failed: %lu\n", what, static_cast<unsigned long>(GetLastError()));
  return 1;
}

int Write(const char* source, int count, const std::string& tag) {
  char c;
  while (read(STDIN_FILENO, &c, 1) > 0) {}
  const std::u16string name = ToUtf16(source), wideTag = ToUtf16(tag);
  HANDLE h = RegisterEventSourceW(nullptr, name.c_str());
  if (h == nullptr) return Failed("RegisterEventSourceW");
  for (int i = 0; i < count; ++i) {
    const std::u16string number = ToUtf16(std::to_string(i));
    LPCWSTR strings[] = {wideTag.c_str(), number.c_str()};
    if (!ReportEventW(h, kTypes[i % 5], 0, 0x40000100 + static_cast<DWORD>(i % 2), nullptr, 2, 0, strings, nullptr))
      return Failed("ReportEventW");
  }
  return DeregisterEventSource(h) ? 0 : Failed("DeregisterEventSource");
}

// A mount namespace whose /dev is an empty tmpfs holding only our syslog socket.
int OwnDevLog() {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0)
    return -1;
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, "/dev/log");
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return fd;
}

int Syslog(const char* source, WORD type, DWORD id, const char* text) {
  const int fd = OwnDevLog();
  if (fd < 0) {
    std::printf("no mount namespace: %s\n", std::strerror(errno));
    return kNoNamespace;
  }
  const std::u16string name = ToUtf16(source);
  HANDLE h = RegisterEventSourceW(nullptr, name.c_str());
  if (h == nullptr) return Failed("RegisterEventSourceW");
  LPCSTR strings[] = {text};
  if (!ReportEventA(h, type, 0, id, nullptr, 1, 0, strings, nullptr)) return Failed("ReportEventA");
  DeregisterEventSource(h);
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 30000) != 1) return Failed("waiting for the syslog line");
  char line[4096];
  const ssize_t n = recv(fd, line, sizeof line, 0);
  if (n <= 0) return Failed("recv");
  std::fwrite(line, 1, static_cast<std::size_t>(n), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "write" && argc == 5) return Write(argv[2], std::atoi(argv[3]), argv[4]);
  if (mode == "syslog" && argc == 6)
    return Syslog(argv[2], static_cast<WORD>(std::atoi(argv[3])), static_cast<DWORD>(std::strtoul(argv[4], nullptr, 0)),
                  argv[5]);
  std::fprintf(stderr, "usage: eventlog_writer write SOURCE COUNT TAG | syslog SOURCE TYPE ID TEXT\n");
  return 2;
}
