// Pipe names and places, and the reading and writing of messages both ends share.
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/core/errors.h"
#include "platform/core/root.h"
#include "platform/core/text.h"
#include "platform/pipes/pipe_internal.h"
#include "platform/pipes/pipes.h"

namespace pipes {

namespace {

constexpr std::u16string_view kPrefix = u"\\\\.\\pipe\\";
constexpr std::size_t kMaxNameLength = 240;

char16_t LowerAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool ValidName(std::u16string_view name) {
  if (name.empty() || name.size() > kMaxNameLength || name == u"." || name == u"..") return false;
  for (char16_t c : name)
    if (c < 0x20 || c == 0x7F || c == u'\\' || c == u'/') return false;
  return true;
}

}  // namespace

bool IsPipeName(LPCWSTR name) {
  const std::u16string_view text = WideView(name);
  if (text.size() < kPrefix.size()) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i)
    if (LowerAscii(text[i]) != kPrefix[i]) return false;
  return true;
}

LONG ParsePipeName(LPCWSTR name, std::string* socketPath, std::string* key) {
  if (name == nullptr) return ERROR_INVALID_PARAMETER;
  if (!IsPipeName(name)) return ERROR_INVALID_NAME;
  std::u16string folded(WideView(name).substr(kPrefix.size()));
  if (!ValidName(folded)) return ERROR_INVALID_NAME;
  for (char16_t& c : folded) c = LowerAscii(c);
  *key = ToUtf8(folded);
  *socketPath = PlatPath("run/pipe/" + *key);
  // The server binds under a temporary name in the lock directory first (see the server),
  // which must fit as well.
  const std::size_t bindPath = PlatPath("run/pipelock/").size() + 40;
  if (socketPath->size() >= sizeof(sockaddr_un::sun_path) || bindPath >= sizeof(sockaddr_un::sun_path))
    return ERROR_FILENAME_EXCED_RANGE;
  return ERROR_SUCCESS;
}

LONG PrepareSharedDirectory(const char* leaf, std::string* dir) {
  *dir = PlatPath(std::string("run/") + leaf);
  // Whoever may create entries here can plant a server under any pipe's name. So run/ and its
  // children are written by the root's owner only (and its group when the root is shared),
  // whatever mode the root has; one that others may write to is put right when it is ours and
  // refused when it is not.
  if (!MakeDirectories(PlatPath("run"))) return ERROR_PATH_NOT_FOUND;
  if (CheckTrusted(PlatPath("run")) != ERROR_SUCCESS) return ERROR_ACCESS_DENIED;
  const unsigned mode = PlatDirectoryMode();
  if (mkdir(dir->c_str(), mode) == 0) {
    chmod(dir->c_str(), mode);  // mkdir's mode passes through the umask
  } else if (errno != EEXIST) {
    return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND;
  }
  struct stat st;
  if (lstat(dir->c_str(), &st) != 0) return ERROR_PATH_NOT_FOUND;
  if (!S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
  if (st.st_uid == geteuid() && (st.st_mode & 07777) != mode && chmod(dir->c_str(), mode) != 0)
    return ERROR_ACCESS_DENIED;
  return CheckTrusted(*dir) == ERROR_SUCCESS ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

int SendTagged(int fd, char tag, const void* data, std::size_t size) {
  iovec iov[2] = {{&tag, 1}, {const_cast<void*>(data), size}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = size > 0 ? 2 : 1;
  for (;;) {
    if (sendmsg(fd, &msg, MSG_NOSIGNAL) >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

bool PeerUid(int fd, uid_t* uid) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
  *uid = cred.uid;
  return true;
}

PipeEnd::~PipeEnd() = default;

BOOL PipeEnd::Peek(DWORD* available) {
  *available = 0;
  if (!canRead) return SetLastError(ERROR_ACCESS_DENIED), FALSE;
  if (restSize_ > 0) {
    *available = static_cast<DWORD>(restSize_);
    return TRUE;
  }
  int fd = -1;
  if (const LONG error = Socket(&fd); error != ERROR_SUCCESS) return SetLastError(error), FALSE;
  // MSG_TRUNC makes the peek tell the whole length of the next message, its tag included.
  // Messages may wait behind the one-time reset that Read steps over, as here.
  char tag = 0;
  ssize_t n;
  for (bool reset = false;;) {
    n = recv(fd, &tag, 1, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    if (n >= 0 || errno == EINTR) {
      if (n >= 0) break;
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return TRUE;
    if (errno != ECONNRESET || std::exchange(reset, true)) break;
  }
  if (n <= 0) return SetLastError(ERROR_BROKEN_PIPE), FALSE;
  *available = static_cast<DWORD>(n - 1);
  return TRUE;
}

BOOL PipeEnd::Read(void* buffer, DWORD size, DWORD* read) {
  *read = 0;
  if (!canRead) return SetLastError(ERROR_ACCESS_DENIED), FALSE;
  if (restSize_ > 0) {
    const std::size_t n = std::min<std::size_t>(size, restSize_);
    if (n > 0) std::memcpy(buffer, rest_.get() + restOffset_, n);
    restOffset_ += n;
    restSize_ -= n;
    *read = static_cast<DWORD>(n);
    if (restSize_ > 0 && readMode == PIPE_READMODE_MESSAGE) return SetLastError(ERROR_MORE_DATA), FALSE;
    return TRUE;
  }
  int fd = -1;
  if (const LONG error = Socket(&fd); error != ERROR_SUCCESS) return SetLastError(error), FALSE;
  if (!rest_) rest_ = std::make_unique_for_overwrite<char[]>(PIPE_MAX_MESSAGE);
  // One receive takes the whole message: what does not fit the caller's buffer lands in the
  // rest buffer, sized for the longest message, so nothing is cut off.
  char tag = 0;
  iovec iov[3] = {{&tag, 1}, {buffer, size}, {rest_.get(), PIPE_MAX_MESSAGE}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 3;
  // A peer that closes with messages of ours unread leaves a one-time ECONNRESET ahead of the
  // messages it wrote before; those are still to be read, so receive again.
  ssize_t n;
  bool reset = false;
  for (;;) {
    n = recvmsg(fd, &msg, 0);
    if (n >= 0 || errno == EINTR) {
      if (n >= 0) break;
      continue;
    }
    if (errno != ECONNRESET || std::exchange(reset, true)) break;
  }
  if (n <= 0) return SetLastError(ERROR_BROKEN_PIPE), FALSE;
  if (tag != kData || (msg.msg_flags & MSG_TRUNC) != 0) return SetLastError(ERROR_BAD_PIPE), FALSE;
  const std::size_t length = static_cast<std::size_t>(n) - 1;
  if (length <= size) {
    *read = static_cast<DWORD>(length);
    return TRUE;
  }
  *read = size;
  restOffset_ = 0;
  restSize_ = length - size;
  if (readMode == PIPE_READMODE_MESSAGE) return SetLastError(ERROR_MORE_DATA), FALSE;
  return TRUE;
}

BOOL PipeEnd::Write(const void* buffer, DWORD size, DWORD* written) {
  if (written) *written = 0;
  if (!canWrite) return SetLastError(ERROR_ACCESS_DENIED), FALSE;
  if (size > PIPE_MAX_MESSAGE) return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
  int fd = -1;
  if (const LONG error = Socket(&fd); error != ERROR_SUCCESS) return SetLastError(error), FALSE;
  if (const int error = SendTagged(fd, kData, buffer, size); error != 0)
    return SetLastError(error == EMSGSIZE ? ERROR_INVALID_PARAMETER : ERROR_NO_DATA), FALSE;
  if (written) *written = size;
  return TRUE;
}

BOOL PipeEnd::Flush() {
  int fd = -1;
  if (const LONG error = Socket(&fd); error != ERROR_SUCCESS) return SetLastError(error), FALSE;
  // A Unix socket's messages stay charged to the sender until the reader has taken them, so
  // the send queue's length says what is still unread. The kernel has no event for its
  // draining; look again every few milliseconds, or as soon as the other end hangs up.
  for (;;) {
    int queued = 0;
    if (ioctl(fd, SIOCOUTQ, &queued) != 0 || queued == 0) return TRUE;
    pollfd p{fd, 0, 0};
    if (poll(&p, 1, 2) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0) return TRUE;
  }
}

}  // namespace pipes

using pipes::PipeEnd;

BOOL PeekNamedPipe(HANDLE pipe, LPVOID buffer, DWORD size, LPDWORD bytesRead, LPDWORD totalAvailable,
                   LPDWORD bytesLeftThisMessage) {
  if (bytesRead) *bytesRead = 0;
  if (buffer != nullptr || size != 0) return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
  auto end = LookupHandleAs<PipeEnd>(pipe);
  if (!end) return SetLastError(ERROR_INVALID_HANDLE), FALSE;
  DWORD available = 0;
  if (!end->Peek(&available)) return FALSE;
  if (totalAvailable) *totalAvailable = available;
  if (bytesLeftThisMessage) *bytesLeftThisMessage = available;
  return TRUE;
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD read, LPOVERLAPPED overlapped) {
  if (read == nullptr || overlapped != nullptr || (buffer == nullptr && size > 0)) {
    if (read) *read = 0;
    return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
  }
  auto end = LookupHandleAs<PipeEnd>(file);
  if (!end) return *read = 0, SetLastError(ERROR_INVALID_HANDLE), FALSE;
  return end->Read(buffer, size, read);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) {
  if (written) *written = 0;
  if (overlapped != nullptr || (buffer == nullptr && size > 0)) return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
  auto end = LookupHandleAs<PipeEnd>(file);
  if (!end) return SetLastError(ERROR_INVALID_HANDLE), FALSE;
  return end->Write(buffer, size, written);
}

BOOL FlushFileBuffers(HANDLE file) {
  auto end = LookupHandleAs<PipeEnd>(file);
  if (!end) return SetLastError(ERROR_INVALID_HANDLE), FALSE;
  return end->Flush();
}

BOOL SetNamedPipeHandleState(HANDLE pipe, LPDWORD mode, LPDWORD maxCollectionCount, LPDWORD collectDataTimeout) {
  auto end = LookupHandleAs<PipeEnd>(pipe);
  if (!end) return SetLastError(ERROR_INVALID_HANDLE), FALSE;
  if (maxCollectionCount != nullptr || collectDataTimeout != nullptr)
    return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
  if (mode == nullptr) return TRUE;
  if ((*mode & ~PIPE_READMODE_MESSAGE) != 0 || (*mode == PIPE_READMODE_MESSAGE && end->type != PIPE_TYPE_MESSAGE))
    return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
  end->readMode = *mode;
  return TRUE;
}
