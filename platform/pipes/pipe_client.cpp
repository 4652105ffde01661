// The client side: waiting for a free instance and opening one.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "platform/core/errors.h"
#include "platform/core/fd.h"
#include "platform/pipes/pipe_internal.h"
#include "platform/pipes/pipes.h"

namespace pipes {
namespace {

class ClientPipe final : public PipeEnd {
 public:
  explicit ClientPipe(int fd) : fd_(fd) {}
  ~ClientPipe() override { close(fd_); }
  LONG Socket(int* fd) override {
    *fd = fd_;
    return ERROR_SUCCESS;
  }
  bool IsServer() const override { return false; }

 private:
  const int fd_;
};

// Connects to the pipe's socket and checks who serves it. ERROR_SUCCESS with *fd, or the error.
LONG Dial(const std::string& path, UniqueFd* fd) {
  UniqueFd s(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return ERROR_NOT_ENOUGH_MEMORY;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int rc;
  do rc = connect(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    switch (errno) {
      case EACCES:
      case EPERM: return ERROR_ACCESS_DENIED;
      case EAGAIN: return ERROR_PIPE_BUSY;   // the acceptor's backlog is full
      default: return ERROR_FILE_NOT_FOUND;  // no socket, or one nobody listens on any more
    }
  }
  // Another user could have planted a socket under the name and would then choose what this
  // process reads: talk only to servers of our own user. Root is no exception, since what a
  // root client reads decides what root does.
  uid_t server = 0;
  if (!PeerUid(s.get(), &server)) return ERROR_FILE_NOT_FOUND;
  if (server != geteuid()) return ERROR_ACCESS_DENIED;
  fd->reset(s.release());
  return ERROR_SUCCESS;
}

// Receives one handshake message within `timeoutMs` (-1: without bound). Its length, 0 when the
// other end closed, -1 on time-out or error.
ssize_t ReceiveAnswer(int fd, char* buffer, std::size_t size, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  int ready;
  do ready = poll(&p, 1, timeoutMs);
  while (ready < 0 && errno == EINTR);
  if (ready <= 0) return -1;
  ssize_t n;
  do n = recv(fd, buffer, size, 0);
  while (n < 0 && errno == EINTR);
  if (n < 0) return errno == ECONNRESET ? 0 : -1;
  return n;
}

DWORD ReadWord(const char* bytes) {
  DWORD value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

int Remaining(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

}  // namespace
}  // namespace pipes

using namespace pipes;

BOOL WaitNamedPipeW(LPCWSTR name, DWORD timeout) {
  std::string path, key;
  if (const LONG error = ParsePipeName(name, &path, &key); error != ERROR_SUCCESS)
    return SetLastError(error == ERROR_INVALID_PARAMETER ? ERROR_INVALID_NAME : error), FALSE;
  UniqueFd fd;
  if (const LONG error = Dial(path, &fd); error != ERROR_SUCCESS)
    return SetLastError(error == ERROR_PIPE_BUSY ? ERROR_SEM_TIMEOUT : error), FALSE;
  if (SendTagged(fd.get(), kProbe, nullptr, 0) != 0) return SetLastError(ERROR_FILE_NOT_FOUND), FALSE;
  char answer[8];
  ssize_t n = ReceiveAnswer(fd.get(), answer, sizeof answer, kAnswerTimeoutMs);
  if (n < 0) return SetLastError(ERROR_SEM_TIMEOUT), FALSE;
  if (n == 0) return SetLastError(ERROR_FILE_NOT_FOUND), FALSE;
  if (answer[0] == kFree) return TRUE;
  if (answer[0] == kDenied) return SetLastError(ERROR_ACCESS_DENIED), FALSE;
  if (answer[0] != kWaitBusy || n < 5) return SetLastError(ERROR_BAD_PIPE), FALSE;

  // Every instance is busy: the acceptor keeps this connection and sends kFree on it as soon
  // as one frees; it closes it when the pipe goes away.
  DWORD wait = timeout;
  if (wait == NMPWAIT_USE_DEFAULT_WAIT) wait = ReadWord(answer + 1);
  if (wait == 0) wait = 50;
  int timeoutMs = -1;
  if (wait != NMPWAIT_WAIT_FOREVER)
    timeoutMs = Remaining(std::chrono::steady_clock::now() + std::chrono::milliseconds(wait));
  n = ReceiveAnswer(fd.get(), answer, sizeof answer, timeoutMs);
  if (n < 0) return SetLastError(ERROR_SEM_TIMEOUT), FALSE;
  if (n == 0) return SetLastError(ERROR_FILE_NOT_FOUND), FALSE;
  if (answer[0] != kFree) return SetLastError(ERROR_BAD_PIPE), FALSE;
  return TRUE;
}

HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD, LPSECURITY_ATTRIBUTES, DWORD creation, DWORD, HANDLE) {
  if (name == nullptr) return SetLastError(ERROR_INVALID_PARAMETER), INVALID_HANDLE_VALUE;
  if (!IsPipeName(name)) return SetLastError(ERROR_NOT_SUPPORTED), INVALID_HANDLE_VALUE;
  const DWORD wanted = access & (GENERIC_READ | GENERIC_WRITE);
  if (wanted == 0 || creation != OPEN_EXISTING) return SetLastError(ERROR_INVALID_PARAMETER), INVALID_HANDLE_VALUE;
  std::string path, key;
  if (const LONG error = ParsePipeName(name, &path, &key); error != ERROR_SUCCESS)
    return SetLastError(error), INVALID_HANDLE_VALUE;
  UniqueFd fd;
  if (const LONG error = Dial(path, &fd); error != ERROR_SUCCESS) return SetLastError(error), INVALID_HANDLE_VALUE;
  if (SendTagged(fd.get(), kOpen, &wanted, sizeof wanted) != 0)
    return SetLastError(ERROR_FILE_NOT_FOUND), INVALID_HANDLE_VALUE;
  char answer[8];
  const ssize_t n = ReceiveAnswer(fd.get(), answer, sizeof answer, kAnswerTimeoutMs);
  if (n <= 0 || answer[0] == kBusy) return SetLastError(ERROR_PIPE_BUSY), INVALID_HANDLE_VALUE;
  if (answer[0] == kDenied) return SetLastError(ERROR_ACCESS_DENIED), INVALID_HANDLE_VALUE;
  if (answer[0] != kAccepted || n < 5) return SetLastError(ERROR_BAD_PIPE), INVALID_HANDLE_VALUE;
  auto end = std::make_shared<ClientPipe>(fd.release());
  end->canRead = (wanted & GENERIC_READ) != 0;
  end->canWrite = (wanted & GENERIC_WRITE) != 0;
  end->type = ReadWord(answer + 1);
  end->readMode = PIPE_READMODE_BYTE;
  return InsertHandle(std::move(end));
}
