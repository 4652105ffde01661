// Messages between processes: each process with a UI thread listens on a Unix socket
// $PLAT_ROOT/run/win/PID and serves one request per connection on its UI thread; the client
// side is plain sockets with a deadline, so tools and other programs need no Qt loop.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <QBuffer>
#include <QCoreApplication>
#include <QLocalSocket>
#include <QPixmap>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>

#include "platform/core/fd.h"
#include "platform/core/root.h"
#include "platform/core/text.h"
#include "platform/core/unix_socket.h"
#include "platform/windows/internal.h"

namespace win {
namespace {

// Both the server and the client derive the socket path from a process id alone, so a client needs
// nothing but the target pid to reach that process.
std::string SocketDirectory() { return PlatPath("run/win"); }
std::string SocketPath(std::uint32_t pid) { return SocketDirectory() + "/" + std::to_string(pid); }

// Builds the snapshot reported for one window. processId is always this process. visible and
// enabled are false when the window has no widget. iconic can only be true for a top-level window,
// and controlId is 0 for a top-level window and the window's id otherwise.
WindowInfo Info(Window* w) {
  WindowInfo info;
  info.hwnd = w->hwnd();
  info.processId = static_cast<DWORD>(getpid());
  QWidget* widget = w->widget();
  info.visible = widget != nullptr && widget->isVisible();
  info.enabled = widget != nullptr && !widget->testAttribute(Qt::WA_ForceDisabled);
  info.iconic = w->IsTopLevel() && widget != nullptr && widget->isMinimized();
  info.controlId = w->IsTopLevel() ? 0 : w->id();
  info.className = ClassName(w->kind());
  info.text = w->Text();
  return info;
}

// A response that carries only an error code; Call turns any nonzero response error into a failed
// call.
Response Failure(DWORD error) {
  Response r;
  r.error = error;
  return r;
}

// Serves a send or post that arrived as a request. Because the request may come from another
// process, the message kind is checked again here before anything is dispatched or posted.
Response ServeMessage(const Request& r, Window* w) {
  Payload expected;
  // The payload the client names must be the one CrossesProcesses derives for the message, and a
  // post may only carry a message with no payload.
  if (!CrossesProcesses(r.message, &expected) || expected != r.payload ||
      (r.op == Op::kPost && expected != Payload::kNone))
    return Failure(ERROR_INVALID_MESSAGE);
  Response out;
  const HWND hwnd = w->hwnd();
  if (r.op == Op::kPost) {
    // A posted WM_COMMAND with lParam 0 is first offered to an open popup, using the low word of
    // wParam as the item id. kChosen ends the request and kDisabled fails it with
    // ERROR_INVALID_PARAMETER. Any other result falls through to a normal post.
    if (r.message == WM_COMMAND && r.lParam == 0) {
      const ChooseResult chosen = ChooseInOpenPopup(hwnd, LOWORD(r.wParam));
      if (chosen == ChooseResult::kChosen) return out;
      if (chosen == ChooseResult::kDisabled) return Failure(ERROR_INVALID_PARAMETER);
    }
    Post(hwnd, r.message, static_cast<WPARAM>(r.wParam), static_cast<LPARAM>(r.lParam));
    return out;
  }
  switch (r.payload) {
    case Payload::kGetText: {
      // wParam is the reply buffer size in UTF-16 units, terminator included. Zero or more than
      // kMaxText+1 is rejected, so the handler never gets an empty or oversized buffer.
      if (r.wParam == 0 || r.wParam > kMaxText + 1) return Failure(ERROR_INVALID_PARAMETER);
      std::u16string buffer(r.wParam, u'\0');
      const LRESULT n = Dispatch(w, WM_GETTEXT, buffer.size(), reinterpret_cast<LPARAM>(buffer.data()));
      // The handler's count is clamped to the range [0, size-1], so the terminator slot is never
      // returned. For example, a buffer of 6 and an n of 9 give 5 characters, and an n of -1 gives
      // none.
      out.text =
          buffer.substr(0, std::min<std::size_t>(static_cast<std::size_t>(std::max<LRESULT>(n, 0)), buffer.size() - 1));
      // The result is the length of the text actually sent back, not the handler's raw return
      // value.
      out.result = static_cast<std::int64_t>(out.text.size());
      return out;
    }
    case Payload::kSetText: {
      // data holds UTF-16 code units as bytes with no terminator, so an odd byte count cannot be
      // whole units. c_str() below supplies the terminator the handler expects.
      if (r.data.size() % 2 != 0) return Failure(ERROR_INVALID_PARAMETER);
      std::u16string text(r.data.size() / 2, u'\0');
      if (!r.data.empty()) std::memcpy(text.data(), r.data.data(), r.data.size());  // an empty text has no bytes
      out.result = Dispatch(w, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
      return out;
    }
    case Payload::kCopyData: {
      std::vector<std::uint8_t> copy = r.data;  // the receiver may write into its copy
      // cbData counts bytes, and lpData is null when there are none. The struct points into the
      // local copy, which lives until Dispatch returns.
      COPYDATASTRUCT cds{static_cast<ULONG_PTR>(r.dwData), static_cast<DWORD>(copy.size()),
                         copy.empty() ? nullptr : copy.data()};
      out.result = Dispatch(w, WM_COPYDATA, static_cast<WPARAM>(r.wParam), reinterpret_cast<LPARAM>(&cds));
      return out;
    }
    case Payload::kNone:
      // With no payload, wParam and lParam travel as plain numbers and are dispatched unchanged.
      out.result = Dispatch(w, r.message, static_cast<WPARAM>(r.wParam), static_cast<LPARAM>(r.lParam));
      return out;
  }
  // Reached only when the payload holds a value that none of the cases above covers.
  return Failure(ERROR_INVALID_MESSAGE);
}

}  // namespace

// Runs a decoded request on the UI thread, both for socket connections and for in-process calls
// from Call. kList needs no handle. Every other op first resolves the handle in this process and
// fails with ERROR_INVALID_WINDOW_HANDLE when it is not found.
Response Serve(const Request& r) {
  const HWND hwnd = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(r.hwnd));
  if (r.op == Op::kList) {
    Response out;
    for (Window* w : TopLevelWindows()) out.windows.push_back(Info(w));
    return out;
  }
  Window* w = Find(hwnd);
  if (w == nullptr) return Failure(ERROR_INVALID_WINDOW_HANDLE);
  Response out;
  switch (r.op) {
    case Op::kState: out.windows.push_back(Info(w)); return out;
    case Op::kItem: {
      // Items are looked up by control id only under a top-level window. A child handle, or an
      // unknown id, gives ERROR_CONTROL_ID_NOT_FOUND.
      Window* item = w->IsTopLevel() ? FindChild(w, r.id) : nullptr;
      if (item == nullptr) return Failure(ERROR_CONTROL_ID_NOT_FOUND);
      out.hwnd = reinterpret_cast<std::uintptr_t>(item->hwnd());
      return out;
    }
    case Op::kMenu:
      if (!w->IsTopLevel()) return Failure(ERROR_INVALID_WINDOW_HANDLE);
      DescribeMenus(w, &out.menus);
      return out;
    // Grabs the widget and encodes it as PNG in memory. A window without a widget fails, and so
    // does an encoding failure, with ERROR_NOT_SUPPORTED.
    case Op::kShot: {
      if (w->widget() == nullptr) return Failure(ERROR_INVALID_WINDOW_HANDLE);
      QBuffer buffer;
      buffer.open(QIODevice::WriteOnly);
      if (!w->widget()->grab().save(&buffer, "PNG")) return Failure(ERROR_NOT_SUPPORTED);
      out.data.assign(buffer.data().begin(), buffer.data().end());
      return out;
    }
    case Op::kSend:
    case Op::kPost: return ServeMessage(r, w);
    default: return Failure(ERROR_INVALID_FUNCTION);
  }
}

// ---- The server -----------------------------------------------------------------------------

namespace {

// Path of this process's socket. It stays empty until StartServer is listening, so RemoveSocket
// unlinks nothing before then.
std::string g_listening;

// Registered with atexit, so it runs only on a normal exit. Sockets left by processes that ended
// otherwise are removed by WindowProcesses.
void RemoveSocket() {
  if (!g_listening.empty()) unlink(g_listening.c_str());
}

// What keeps clients from holding the socket: the connections one client process may hold at
// once, how long a connection may stay without completing its request, and the pause after an
// accept that failed for want of descriptors or memory (the listener stays and tries again).
constexpr int kMaxConnectionsPerProcess = 16;
// The idle limit is passed through ScaledPeriod before it is used as a timer interval.
constexpr DWORD kIdleMs = 10000;
constexpr int kAcceptBackOffMs = 100;

// Open connections by client process. UI thread only.
std::map<pid_t, int>& Connections() {
  // Allocated on first use and never freed, so the map is still there when a late destroyed
  // handler decrements its count.
  static auto* connections = new std::map<pid_t, int>;
  return *connections;
}

// The frame is a 4-byte length in host byte order followed by the encoded body. Disconnecting
// closes the socket once the written bytes are sent, and the disconnected signal then triggers the
// deleteLater set up in ServeConnection.
void Answer(QLocalSocket* socket, const Response& response) {
  const std::vector<std::uint8_t> body = EncodeResponse(response);
  const auto size = static_cast<std::uint32_t>(body.size());
  socket->write(reinterpret_cast<const char*>(&size), 4);
  socket->write(reinterpret_cast<const char*>(body.data()), static_cast<qint64>(body.size()));
  socket->disconnectFromServer();
}

// Sets up one connection. The socket deletes itself after it disconnects. A peer rejected by
// PeerAllowed is answered ERROR_ACCESS_DENIED without anything being read. Otherwise bytes
// accumulate until the length prefix and the whole body are in, and then exactly one request is
// decoded, served and answered.
void ServeConnection(QLocalSocket* socket) {
  QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
  if (!PeerAllowed(static_cast<int>(socket->socketDescriptor()))) {
    Answer(socket, Failure(ERROR_ACCESS_DENIED));
    return;
  }
  // The buffer and the busy flag are shared between the idle handler and the read handler of this
  // one connection.
  auto buffer = std::make_shared<QByteArray>();
  auto busy = std::make_shared<bool>(false);
  // A client that stops sending before its request is whole gives up its connection.
  auto* idle = new QTimer(socket);
  idle->setSingleShot(true);
  idle->setInterval(static_cast<int>(ScaledPeriod(kIdleMs)));
  QObject::connect(idle, &QTimer::timeout, socket, [socket, busy] {
    // Once a request is being served the idle timeout no longer applies, because serving may take
    // any time and Answer closes the connection itself.
    if (*busy) return;
    socket->abort();
    socket->deleteLater();
  });
  idle->start();
  QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, buffer, busy, idle] {
    if (*busy) return;  // one request per connection; more bytes are not read
    // Each arrival of bytes restarts the timer, so the limit applies to every pause in sending,
    // not to the request as a whole.
    idle->start();
    *buffer += socket->readAll();
    if (buffer->size() < 4) return;
    std::uint32_t size;
    std::memcpy(&size, buffer->constData(), 4);
    // An oversized length aborts the connection without an answer. The client then sees the
    // connection end and reports ERROR_INVALID_WINDOW_HANDLE.
    if (size > kMaxRequest) {
      socket->abort();
      return;
    }
    // Waits until the whole body is buffered. For example, a size of 10 needs 14 bytes; bytes past
    // the body are ignored.
    if (static_cast<std::size_t>(buffer->size()) < 4u + size) return;
    *busy = true;
    Request request;
    // Becomes null if the socket is deleted while Serve runs, for example by a deleteLater
    // processed in a nested loop. In that case no answer is written.
    QPointer<QLocalSocket> guard(socket);
    if (!DecodeRequest(reinterpret_cast<const std::uint8_t*>(buffer->constData()) + 4, size, &request)) {
      Answer(socket, Failure(ERROR_INVALID_DATA));
      return;
    }
    // Serving may run a nested loop (a box, a popup) during which the peer can go away.
    const Response response = Serve(request);
    if (guard) Answer(guard, response);
  });
}

// Takes an accepted connection, unless its process holds its share already.
void Adopt(UniqueFd fd) {
  // SO_PEERCRED gives the client's pid. If it cannot be read, the function returns and UniqueFd
  // closes the connection.
  ucred cred{};
  socklen_t size = sizeof cred;
  if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return;
  const pid_t client = cred.pid;
  // Counts are kept per client pid. At the limit, the descriptor is closed when fd goes out of
  // scope, and the client sees the connection closed.
  if (Connections()[client] >= kMaxConnectionsPerProcess) return;
  auto* socket = new QLocalSocket(QCoreApplication::instance());
  // On failure UniqueFd still owns the descriptor and closes it. Ownership is released only once
  // the socket has taken it, so the descriptor always has exactly one owner.
  if (!socket->setSocketDescriptor(fd.get())) {
    delete socket;
    return;
  }
  fd.release();
  Connections()[client] += 1;
  // Each destroyed socket lowers its client's count, and entries that reach zero are erased.
  QObject::connect(socket, &QObject::destroyed, [client] {
    if (--Connections()[client] <= 0) Connections().erase(client);
  });
  ServeConnection(socket);
}

// Accepts what is pending on the listening socket. A failed accept never closes it: for want
// of descriptors or memory the clients stay queued and the listener pauses briefly rather
// than spin on a socket that stays readable.
void AcceptPending(int listener, QSocketNotifier* notifier) {
  for (;;) {
    // Drains the queue. The accepted sockets are non-blocking and close-on-exec.
    UniqueFd fd(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (fd) {
      Adopt(std::move(fd));
      continue;
    }
    // These errors concern one attempt or one connection, so accepting continues at once.
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
    // The queue is empty; the notifier fires again when new clients arrive.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    // For any other error (out of descriptors, out of memory) the notifier is switched off for
    // kAcceptBackOffMs. The clients stay queued, and the listener is re-enabled by a timer owned
    // by the notifier.
    notifier->setEnabled(false);
    QTimer::singleShot(kAcceptBackOffMs, notifier, [notifier] { notifier->setEnabled(true); });
    return;
  }
}

}  // namespace

// Makes this process reachable. It creates run with mode 0755 and run/win with mode 0700, and
// refuses a directory owned by another user. It then replaces any stale socket at its own pid's
// path, listens without blocking, and registers cleanup and an accept notifier. Each failure is
// printed to stderr and leaves only in-process calls working.
void StartServer() {
  const std::string dir = SocketDirectory();
  MakeDirectories(PlatPath("run"), 0755);
  MakeDirectories(dir, 0700);
  struct stat st {};
  // A directory that belongs to someone else is never used, so no socket is placed where that user
  // controls the directory.
  if (stat(dir.c_str(), &st) != 0 || st.st_uid != geteuid()) {
    std::fprintf(stderr, "window layer: %s is not this user's; windows cannot be reached from outside\n", dir.c_str());
    return;
  }
  // Clears any group or other permission bits left on an existing directory.
  if ((st.st_mode & 077) != 0) chmod(dir.c_str(), 0700);
  const std::string path = SocketPath(static_cast<std::uint32_t>(getpid()));
  unlink(path.c_str());  // left by an earlier process of the same number
  UniqueFd listener = ListenSocket(path);
  // The listener must not block, so that the accept loop in AcceptPending ends on EAGAIN instead
  // of stalling the UI thread.
  if (!listener || fcntl(listener.get(), F_SETFL, O_NONBLOCK) != 0) {
    std::fprintf(stderr, "window layer: cannot listen on %s: %s\n", path.c_str(), std::strerror(errno));
    return;
  }
  g_listening = path;
  std::atexit(RemoveSocket);
  const int fd = listener.release();  // listens for the life of the process
  auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, QCoreApplication::instance());
  notifier->setEnabled(true);
  QObject::connect(notifier, &QSocketNotifier::activated, notifier, [fd, notifier] { AcceptPending(fd, notifier); });
}

// ---- The client -----------------------------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

int Remaining(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Milliseconds left, for poll. It is 0 once the deadline has passed (poll then returns at once)
  // and is capped at 2^30 to fit an int. For example, a deadline 1500 ms ahead gives 1500.
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits for `events` on `fd` until the deadline. 0: ready; otherwise the error to report.
DWORD Wait(int fd, short events, Clock::time_point deadline) {
  // poll is retried on EINTR with the remaining time worked out again. Any readiness, a hang-up
  // included, counts as ready, and the send or recv that follows then reports the real state.
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, Remaining(deadline));
    if (n > 0) return 0;
    if (n == 0) return ERROR_TIMEOUT;
    if (errno != EINTR) return ERROR_INVALID_WINDOW_HANDLE;
  }
}

DWORD SendAll(int fd, const std::uint8_t* data, std::size_t size, Clock::time_point deadline) {
  while (size > 0) {
    // MSG_NOSIGNAL makes a closed peer fail the send with an error instead of raising SIGPIPE.
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n > 0) {
      data += n, size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (const DWORD e = Wait(fd, POLLOUT, deadline)) return e;
      continue;
    }
    return ERROR_INVALID_WINDOW_HANDLE;
  }
  return 0;
}

// Reads exactly `size` bytes. A peer that closes early has gone (or refused silently).
DWORD ReceiveAll(int fd, std::uint8_t* data, std::size_t size, Clock::time_point deadline) {
  while (size > 0) {
    const ssize_t n = recv(fd, data, size, 0);
    if (n > 0) {
      data += n, size -= static_cast<std::size_t>(n);
      continue;
    }
    // The stream ended before all the bytes arrived.
    if (n == 0) return ERROR_INVALID_WINDOW_HANDLE;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (const DWORD e = Wait(fd, POLLIN, deadline)) return e;
      continue;
    }
    return ERROR_INVALID_WINDOW_HANDLE;
  }
  return 0;
}

DWORD CallSocket(std::uint32_t pid, const Request& request, DWORD timeoutMs, Response* response) {
  // INFINITE becomes 24 hours, so the deadline stays a finite time point.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs == INFINITE ? 24 * 3600 * 1000u : timeoutMs);
  const std::string path = SocketPath(pid);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must hold the path and its terminating zero.
  if (path.size() >= sizeof address.sun_path) return ERROR_FILENAME_EXCED_RANGE;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return ERROR_NOT_ENOUGH_MEMORY;
  // The connect is non-blocking. EINPROGRESS or EAGAIN waits for writability and then reads
  // SO_ERROR for the outcome. EACCES and EPERM map to ERROR_ACCESS_DENIED, and any other failure,
  // such as no socket at that path, maps to ERROR_INVALID_WINDOW_HANDLE.
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno == EACCES || errno == EPERM) return ERROR_ACCESS_DENIED;
    if (errno != EAGAIN && errno != EINPROGRESS) return ERROR_INVALID_WINDOW_HANDLE;
    if (const DWORD e = Wait(fd.get(), POLLOUT, deadline)) return e;
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
      return ERROR_INVALID_WINDOW_HANDLE;
  }
  const std::vector<std::uint8_t> body = EncodeRequest(request);
  // Same framing as Answer: a 4-byte host-order length, then the body.
  std::vector<std::uint8_t> frame(4 + body.size());
  const auto length = static_cast<std::uint32_t>(body.size());
  std::memcpy(frame.data(), &length, 4);
  std::memcpy(frame.data() + 4, body.data(), body.size());
  // A program that refuses the caller answers at once and closes, perhaps before the request
  // is written: its answer is still read.
  const DWORD sent = SendAll(fd.get(), frame.data(), frame.size(), deadline);
  // A timeout ends the call because the deadline is spent. Any other send failure still tries to
  // read a reply, and if that also fails, the send error is what is reported.
  if (sent == ERROR_TIMEOUT) return sent;
  std::uint32_t size = 0;
  if (const DWORD e = ReceiveAll(fd.get(), reinterpret_cast<std::uint8_t*>(&size), 4, deadline))
    return sent != 0 ? sent : e;
  // Bounds the allocation that the received length would cause.
  if (size > kMaxFrame) return ERROR_INVALID_DATA;
  std::vector<std::uint8_t> answer(size);
  if (const DWORD e = ReceiveAll(fd.get(), answer.data(), size, deadline)) return e;
  if (!DecodeResponse(answer.data(), answer.size(), response)) return ERROR_INVALID_DATA;
  return 0;
}

}  // namespace

// Requests to this process never use the socket. They are served directly on the UI thread, or
// otherwise handed to it with the timeout. Other pids go through CallSocket. Either way, a nonzero
// error in the response makes the call fail with that error.
bool Call(std::uint32_t pid, const Request& request, DWORD timeoutMs, Response* response, DWORD* error) {
  *error = 0;
  if (pid == static_cast<std::uint32_t>(getpid())) {
    if (!HaveUiThread()) {
      *error = ERROR_INVALID_WINDOW_HANDLE;
      return false;
    }
    if (OnUiThread()) {
      *response = Serve(request);
    } else {
      // The result is shared with the task, so a task that runs after a timeout still writes into
      // memory that is alive.
      auto result = std::make_shared<Response>();
      if (!RunOnUiThread([result, request] { *result = Serve(request); }, timeoutMs)) {
        *error = ERROR_TIMEOUT;
        return false;
      }
      *response = *result;
    }
  } else if (const DWORD e = CallSocket(pid, request, timeoutMs, response)) {
    *error = e;
    return false;
  }
  if (response->error != 0) {
    *error = response->error;
    return false;
  }
  return true;
}

// Lists pids from the socket directory entries whose names are 1 to 10 decimal digits. Entries
// whose process no longer exists (ESRCH) are unlinked and skipped. Any other kill result, EPERM
// included, counts as alive. The pids come back sorted, and the list is empty when the directory
// cannot be opened.
std::vector<std::uint32_t> WindowProcesses() {
  std::vector<std::uint32_t> pids;
  DIR* dir = opendir(SocketDirectory().c_str());
  if (dir == nullptr) return pids;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.size() > 10 ||
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    const unsigned long pid = std::stoul(name);
    // Ten digits can exceed 32 bits; for example, 4294967296 is dropped here.
    if (pid == 0 || pid > 0xFFFFFFFFul) continue;
    // A process that ended without removing its socket leaves it behind.
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      unlink(SocketPath(static_cast<std::uint32_t>(pid)).c_str());
      continue;
    }
    pids.push_back(static_cast<std::uint32_t>(pid));
  }
  closedir(dir);
  std::sort(pids.begin(), pids.end());
  return pids;
}

}  // namespace win

using namespace win;

// ---- Messages -----------------------------------------------------------------------------------

namespace {

// Turns a message into a request whose payload is copied by value, with pointer arguments cleared
// from lParam, and sends it to the window's process. For text requests the answer is copied back
// into the caller's buffer, limited by the caller's wParam.
bool SendThroughRequest(HWND window, UINT message, WPARAM wParam, LPARAM lParam, Op op, DWORD timeout,
                        LRESULT* result) {
  Request request;
  request.op = op;
  request.hwnd = reinterpret_cast<std::uintptr_t>(window);
  request.message = message;
  request.wParam = wParam;
  request.lParam = lParam;
  if (!CrossesProcesses(message, &request.payload) || (op == Op::kPost && request.payload != Payload::kNone)) {
    SetLastError(ERROR_INVALID_MESSAGE);
    return false;
  }
  switch (request.payload) {
    case Payload::kGetText:
      // A zero-sized or null buffer gives a result of 0 and success without any request being
      // sent.
      if (wParam == 0 || lParam == 0) {
        *result = 0;
        return true;
      }
      // Capped to the largest size the server accepts, so a big caller buffer is still served.
      request.wParam = std::min<WPARAM>(wParam, kMaxText + 1);
      request.lParam = 0;
      break;
    case Payload::kSetText: {
      // Sends the text as UTF-16 bytes, two per unit and without a terminator, which matches the
      // server's even-length check.
      const std::u16string_view text = WideView(reinterpret_cast<LPCWSTR>(lParam));
      if (text.size() > kMaxText) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
      }
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
      request.data.assign(bytes, bytes + text.size() * 2);
      request.lParam = 0;
      break;
    }
    case Payload::kCopyData: {
      const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
      // Rejects a missing struct, an oversized block, or a null pointer with a nonzero length.
      // Zero bytes with a null pointer is allowed and sends no data.
      if (cds == nullptr || cds->cbData > kMaxCopyData || (cds->cbData > 0 && cds->lpData == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
      }
      const auto* bytes = static_cast<const std::uint8_t*>(cds->lpData);
      request.data.assign(bytes, bytes + cds->cbData);
      request.dwData = cds->dwData;
      request.lParam = 0;
      break;
    }
    case Payload::kNone: break;
  }
  Response response;
  DWORD error = 0;
  if (!Call(ProcessOf(window), request, timeout, &response, &error)) {
    SetLastError(error);
    return false;
  }
  if (request.payload == Payload::kGetText) {
    *result = static_cast<LRESULT>(CopyWide(response.text, reinterpret_cast<WCHAR*>(lParam), wParam));
  } else {
    *result = static_cast<LRESULT>(response.result);
  }
  return true;
}

}  // namespace

LRESULT SendMessageTimeoutW(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT, UINT timeout,
                            DWORD_PTR* result) {
  LRESULT value = 0;
  // A local handle off the UI thread goes through SendThroughRequest and the in-process branch of
  // Call, so its payload is copied just as for another process. Only here on the UI thread is it
  // dispatched as it is, with no timeout.
  if (IsLocal(window) && OnUiThread()) {
    Window* w = Find(window);
    if (w == nullptr) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    value = Dispatch(w, message, wParam, lParam);
  } else if (!SendThroughRequest(window, message, wParam, lParam, Op::kSend, timeout, &value)) {
    return 0;
  }
  if (result != nullptr) *result = static_cast<DWORD_PTR>(value);
  // Returns 1 on success; failures return 0 after setting the last error, and the flags argument
  // is ignored.
  return 1;
}

LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // Unlike SendMessageTimeoutW, this waits without limit and passes pointers unchanged. Remote
  // windows get a 30000 ms timeout, and a failure returns 0.
  if (IsLocal(window) && HaveUiThread()) {
    // In this process pointers stay valid: the message runs as it is, on the UI thread.
    LRESULT value = 0;
    bool found = false;
    RunOnUiThread(
        [&] {
          if (Window* w = Find(window)) found = true, value = Dispatch(w, message, wParam, lParam);
        },
        INFINITE);
    if (!found) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return value;
  }
  DWORD_PTR result = 0;
  SendMessageTimeoutW(window, message, wParam, lParam, SMTO_NORMAL, 30000, &result);
  return static_cast<LRESULT>(result);
}

LRESULT SendDlgItemMessageW(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam) {
  HWND item = GetDlgItem(dialog, id);
  // A missing item returns 0 without sending anything.
  return item == nullptr ? 0 : SendMessageW(item, message, wParam, lParam);
}

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // Local posts go straight to the queue after the handle is checked. Remote posts may only carry
  // messages without a payload and have 5000 ms to be delivered.
  if (IsLocal(window) && HaveUiThread()) {
    if (Find(window) == nullptr) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    Post(window, message, wParam, lParam);
    return TRUE;
  }
  LRESULT ignored = 0;
  return SendThroughRequest(window, message, wParam, lParam, Op::kPost, 5000, &ignored) ? TRUE : FALSE;
}

// ---- Finding windows ------------------------------------------------------------------------------

std::vector<WindowInfo> ListWindows(DWORD timeoutMs) {
  // Queries each pid that has a socket, plus this process when it has a UI thread, in case its own
  // socket failed to start. A pid whose call fails is skipped. An entry is kept only when
  // ProcessOf attributes its handle to the pid that reported it.
  std::vector<WindowInfo> out;
  std::vector<std::uint32_t> pids = WindowProcesses();
  const auto self = static_cast<std::uint32_t>(getpid());
  if (HaveUiThread() && std::find(pids.begin(), pids.end(), self) == pids.end()) pids.push_back(self);
  for (const std::uint32_t pid : pids) {
    Request request;
    request.op = Op::kList;
    Response response;
    DWORD error = 0;
    if (!Call(pid, request, timeoutMs, &response, &error)) continue;
    for (auto& info : response.windows)
      if (ProcessOf(info.hwnd) == pid) out.push_back(std::move(info));
  }
  return out;
}

BOOL EnumWindows(WNDENUMPROC proc, LPARAM lParam) {
  if (proc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Stops at the first false from proc and returns FALSE without setting an error.
  for (const auto& info : ListWindows(2000))
    if (!proc(info.hwnd, lParam)) return FALSE;
  return TRUE;
}

HWND FindWindowW(LPCWSTR className, LPCWSTR windowName) {
  // A null argument matches anything. The first match in ListWindows order is returned.
  for (const auto& info : ListWindows(2000)) {
    if (className != nullptr && info.className != WideView(className)) continue;
    if (windowName != nullptr && info.text != WideView(windowName)) continue;
    return info.hwnd;
  }
  SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return nullptr;
}

BOOL QueryWindow(HWND window, WindowInfo* info, DWORD timeoutMs) {
  Request request;
  request.op = Op::kState;
  request.hwnd = reinterpret_cast<std::uintptr_t>(window);
  Response response;
  DWORD error = 0;
  // A null handle fails before any call, and the error falls back to ERROR_INVALID_WINDOW_HANDLE
  // when Call set none.
  if (window == nullptr || !Call(ProcessOf(window), request, timeoutMs, &response, &error) ||
      response.windows.size() != 1) {
    SetLastError(error != 0 ? error : ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  if (info != nullptr) *info = response.windows[0];
  return TRUE;
}

BOOL QueryMenus(HWND window, std::vector<MenuLine>* lines, DWORD timeoutMs) {
  Request request;
  request.op = Op::kMenu;
  request.hwnd = reinterpret_cast<std::uintptr_t>(window);
  Response response;
  DWORD error = 0;
  if (!Call(ProcessOf(window), request, timeoutMs, &response, &error)) {
    SetLastError(error);
    return FALSE;
  }
  *lines = std::move(response.menus);
  return TRUE;
}

BOOL CaptureWindow(HWND window, std::vector<BYTE>* png, DWORD timeoutMs) {
  Request request;
  request.op = Op::kShot;
  request.hwnd = reinterpret_cast<std::uintptr_t>(window);
  Response response;
  DWORD error = 0;
  if (!Call(ProcessOf(window), request, timeoutMs, &response, &error)) {
    SetLastError(error);
    return FALSE;
  }
  *png = std::move(response.data);
  return TRUE;
}

std::string FormatWindowHandle(HWND window) {
  char text[32];
  // Lowercase hex with a 0x prefix, for example "0x1a2b", which ParseWindowHandle reads back.
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(window)));
  return text;
}

bool ParseWindowHandle(const std::string& text, HWND* window) {
  if (text.empty() || text.size() > 20) return false;
  errno = 0;
  char* end = nullptr;
  // Base 0 accepts 0x hex, a leading 0 as octal, and decimal. For example, "0x1a2b" gives 6699 and
  // "017" gives 15.
  const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  // Rejects overflow, text with no digits or with trailing characters, a leading minus sign, and
  // the value zero.
  if (errno != 0 || end == text.c_str() || *end != '\0' || text[0] == '-' || value == 0) return false;
  *window = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(value));
  return true;
}
