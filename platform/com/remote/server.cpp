#include "platform/com/remote/server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/com/apartment.h"
#include "platform/com/errorinfo.h"
#include "platform/com/remote/activation.h"
#include "platform/com/remote/class_table.h"
#include "platform/com/remote/endpoint.h"
#include "platform/com/remote/no_throw.h"
#include "platform/com/remote/session.h"
#include "platform/com/remote/stub.h"
#include "platform/com/remote/wire.h"

namespace com::remote {

namespace {

// ---- sessions ----

// Open sessions by token, with the number of connections each has. A session ends when its
// last connection closes. Never destroyed (connection threads outlive main).
struct Sessions {
  std::mutex mutex;
  std::map<std::uint64_t, std::pair<std::shared_ptr<Session>, int>> open;
};

Sessions& TheSessions() {
  static Sessions* sessions = new Sessions;
  return *sessions;
}

std::uint64_t NewToken() {
  std::uint64_t token = 0;
  while (token == 0)
    if (getrandom(&token, sizeof token, 0) != sizeof token) token = 0;
  return token;
}

std::shared_ptr<Session> OpenSession() {
  auto session = std::make_shared<Session>(NewToken());
  Sessions& sessions = TheSessions();
  std::lock_guard lock(sessions.mutex);
  sessions.open.emplace(session->token(), std::make_pair(session, 1));
  return session;
}

std::shared_ptr<Session> JoinSession(std::uint64_t token) {
  Sessions& sessions = TheSessions();
  std::lock_guard lock(sessions.mutex);
  const auto it = sessions.open.find(token);
  if (it == sessions.open.end()) return nullptr;
  ++it->second.second;
  return it->second.first;
}

void LeaveSession(const std::shared_ptr<Session>& session) {
  bool last = false;
  {
    Sessions& sessions = TheSessions();
    std::lock_guard lock(sessions.mutex);
    const auto it = sessions.open.find(session->token());
    if (it != sessions.open.end() && --it->second.second == 0) {
      sessions.open.erase(it);
      last = true;
    }
  }
  // The client has gone: what it held is released here, which may end the server.
  if (last) session->End();
}

// ---- the process's endpoint ----

// The listening socket of this process. Made on the first announcement and kept until the
// process ends, so sessions can add connections also after the classes were revoked. A process
// that moves to another platform root (tests do) gets a new one there; the old one stops.
struct Endpoint {
  std::mutex mutex;
  int listener = -1;  // owned by its accepting thread
  std::string dir, path;
};

Endpoint& TheEndpoint() {
  static Endpoint* endpoint = new Endpoint;
  return *endpoint;
}

void RemoveSocketAtExit() {
  // A thread still announcing a class may hold the lock: the process ends without waiting,
  // and the next server of the class removes the file.
  Endpoint& endpoint = TheEndpoint();
  std::unique_lock lock(endpoint.mutex, std::try_to_lock);
  if (lock.owns_lock()) unlink(endpoint.path.c_str());
}

void ServeConnection(int fd);

// Accepts connections until the listener is shut down, then closes it.
void AcceptConnections(int listener) {
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM) break;
      // Out of descriptors or memory: wait a little for some to be given back, not spin.
      poll(nullptr, 0, 100);
      continue;
    }
    if (!PeerAllowed(fd)) {
      close(fd);
      continue;
    }
    try {
      std::thread(ServeConnection, fd).detach();
    } catch (const std::system_error&) {
      close(fd);  // no thread for it now: the client sees the connection end
    }
  }
  close(listener);
}

// Whoever started this process on demand waits on a socket named in PLAT_COM_READY
// ("<fd>:<pid>", the pid of that client). The socket must be one the client made: its peer
// credentials name the client, so a server's own children, which inherit the variable, never
// write into a descriptor that means something else to them.
int ReadyDescriptor() {
  static const int fd = [] {
    const char* text = std::getenv("PLAT_COM_READY");
    if (text == nullptr) return -1;
    char* end = nullptr;
    const long descriptor = std::strtol(text, &end, 10);
    if (end == text || *end != ':' || descriptor < 3 || descriptor > 0xFFFF) return -1;
    const long client = std::strtol(end + 1, nullptr, 10);
    const int candidate = static_cast<int>(descriptor);
    struct stat st;
    ucred peer{};
    socklen_t size = sizeof peer;
    if (fstat(candidate, &st) != 0 || !S_ISSOCK(st.st_mode) ||
        getsockopt(candidate, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid != client)
      return -1;
    fcntl(candidate, F_SETFD, FD_CLOEXEC);
    return candidate;
  }();
  return fd;
}

void AnnounceReady() {
  if (const int fd = ReadyDescriptor(); fd >= 0) send(fd, "r", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

HRESULT ErrnoResult(int error) { return error == EACCES || error == EPERM ? E_ACCESSDENIED : E_FAIL; }

// Listens in `dir` when not yet listening there; *path is the socket's path.
HRESULT EnsureListening(const std::string& dir, std::string* path) {
  Endpoint& endpoint = TheEndpoint();
  std::lock_guard lock(endpoint.mutex);
  if (endpoint.listener < 0 || endpoint.dir != dir) {
    static std::atomic<unsigned> serial{0};
    const std::string candidate = dir + "/p-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
    unlink(candidate.c_str());  // a leftover of an earlier process with this pid
    UniqueFd listener = ListenSocket(candidate);
    if (!listener) return ErrnoResult(errno);
    std::thread accepting(AcceptConnections, listener.get());
    const int fd = listener.release();  // the accepting thread owns it from here
    accepting.detach();
    if (endpoint.listener >= 0) {
      shutdown(endpoint.listener, SHUT_RDWR);  // its thread ends and closes it
      unlink(endpoint.path.c_str());
    } else {
      std::atexit(RemoveSocketAtExit);
    }
    endpoint.listener = fd;
    endpoint.dir = dir;
    endpoint.path = candidate;
  }
  *path = endpoint.path;
  return S_OK;
}

// The socket a class link pointed at before, when its process is gone: nobody else removes it.
void RemoveAbandonedSocket(const std::string& dir, const std::string& target) {
  const auto slash = target.find_last_of('/');
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  if (name.rfind("p-", 0) != 0) return;
  const long pid = std::strtol(name.c_str() + 2, nullptr, 10);
  if (pid > 0 && pid != getpid() && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
    unlink((dir + "/" + name).c_str());
}

// ---- requests ----

// An activation as the first request of a connection asks it: the class object itself, or a
// new object of the class. *object gets the caller's reference.
HRESULT Activate(const GUID& clsid, const GUID& iid, bool classObject, ComPtr<IUnknown>* object) {
  Admission admission(clsid, CLSCTX_LOCAL_SERVER);
  if (FAILED(admission.result())) return admission.result();
  if (classObject) return admission.object()->QueryInterface(iid, object->put_void());
  ComPtr<IClassFactory> factory;
  if (const HRESULT hr = admission.object()->QueryInterface(IID_IClassFactory, factory.put_void()); FAILED(hr))
    return hr;
  return factory->CreateInstance(nullptr, iid, object->put_void());
}

// The first request of a connection: an activation that opens a session. The reply carries
// the session's token and the path of this process's socket, where more connections join it.
std::shared_ptr<Session> HandleOpen(int fd, Reader& r) {
  const auto version = r.Take<std::uint32_t>();
  const auto clsid = r.Take<GUID>();
  const auto iid = r.Take<GUID>();
  const auto classObject = r.Take<std::uint8_t>();
  if (!r.AtEnd() || version != kProtocolVersion || classObject > 1) return nullptr;
  SetErrorInfo(0, nullptr);
  ComPtr<IUnknown> object;
  HRESULT hr = Activate(clsid, iid, classObject == 1, &object);
  std::shared_ptr<Session> session;
  Writer reference;
  if (SUCCEEDED(hr)) {
    session = OpenSession();
    SessionCodec codec(*session);
    hr = codec.EncodeObject(reference, object.get(), iid);
    if (FAILED(hr)) {
      LeaveSession(session);
      session.reset();
    }
  }
  object.reset();
  Writer reply;
  reply.I32(hr);
  if (session) {
    reply.U64(session->token());
    std::lock_guard lock(TheEndpoint().mutex);
    reply.Text(TheEndpoint().path);
    reply.Append(reference);
  } else {
    EncodeErrorInfo(reply, hr);
  }
  if (!SendFrame(fd, reply) && session) {
    LeaveSession(session);
    session.reset();
  }
  return session;
}

}  // namespace

bool HandleRequest(Session& session, Request kind, Reader& r, Writer* reply) {
  switch (kind) {
    case Request::kCall: {
      const auto id = r.Take<std::uint64_t>();
      const auto slot = r.Take<std::uint32_t>();
      ComPtr<IUnknown> object;
      const Interface* desc = nullptr;
      if (!r.ok() || !session.Lookup(id, &object, &desc)) return false;
      return RunCall(session, object.get(), *desc, slot, r, reply);
    }
    case Request::kQueryInterface: {
      const auto id = r.Take<std::uint64_t>();
      const auto iid = r.Take<GUID>();
      ComPtr<IUnknown> object, queried;
      const Interface* desc = nullptr;
      if (!r.AtEnd() || !session.Lookup(id, &object, &desc)) return false;
      HRESULT hr = object->QueryInterface(iid, queried.put_void());
      Writer reference;
      if (SUCCEEDED(hr)) {
        SessionCodec codec(session);
        hr = codec.EncodeObject(reference, queried.get(), iid);
      }
      reply->I32(hr);
      if (SUCCEEDED(hr)) reply->Append(reference);
      return true;
    }
    case Request::kRelease: {
      const auto id = r.Take<std::uint64_t>();
      const auto count = r.Take<std::uint32_t>();
      if (!r.AtEnd()) return false;
      session.Release(id, count);
      reply->I32(S_OK);
      return true;
    }
    default: return false;
  }
}

namespace {

// A client sends its first request as soon as it is connected; a connection without a whole
// one by then is closed, so that nobody can hold a thread with half a frame.
constexpr int kFirstFrameMs = 10000;

// The first request: opens or joins a session. nullptr closes the connection.
std::shared_ptr<Session> FirstRequest(int fd, FrameReader& frames) {
  Reader r;
  if (frames.Next(fd, &r, kFirstFrameMs) != FrameReader::kOk) return nullptr;
  const auto kind = static_cast<Request>(r.Take<std::uint32_t>());
  if (!r.ok()) return nullptr;
  if (kind == Request::kOpen) return HandleOpen(fd, r);
  if (kind != Request::kJoin) return nullptr;
  const auto token = r.Take<std::uint64_t>();
  if (!r.AtEnd()) return nullptr;
  std::shared_ptr<Session> session = JoinSession(token);
  Writer reply;
  reply.I32(session ? S_OK : RPC_E_DISCONNECTED);
  if (!SendFrame(fd, reply) || !session) {
    if (session) LeaveSession(session);
    return nullptr;
  }
  return session;
}

// Reads and runs the requests of one connection until it closes or breaks the protocol.
void Serve(int fd, FrameReader& frames, Session& session) {
  for (;;) {
    Reader r;
    if (frames.Next(fd, &r) != FrameReader::kOk) return;
    const auto kind = static_cast<Request>(r.Take<std::uint32_t>());
    Writer reply;
    if (!r.ok() || !HandleRequest(session, kind, r, &reply) || !SendFrame(fd, reply)) return;
  }
}

void ServeConnection(int fd) {
  UniqueFd connection(fd);
  const bool initialized = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  std::shared_ptr<Session> session;
  // Running out of memory ends this connection only; its session is left as for any other end.
  NoThrow([&] {
    FrameReader frames;
    session = FirstRequest(fd, frames);
    if (session) Serve(fd, frames, *session);
    return S_OK;
  });
  connection.reset();
  if (session) LeaveSession(session);
  if (initialized) CoUninitialize();
}

}  // namespace

HRESULT PublishClass(REFCLSID clsid) {
  return com::remote::NoThrow([&] {
    const std::string dir = RunDirectory();
    if (dir.empty()) return ErrnoResult(errno);
    std::string socketPath;
    if (const HRESULT hr = EnsureListening(dir, &socketPath); FAILED(hr)) return hr;
    // The link is made beside its final name and renamed over it, so a client always finds
    // either the previous server's socket or this one, never nothing.
    const std::string link = dir + "/" + ClassEndpointName(clsid);
    const std::string temporary = link + "." + std::to_string(getpid()) + ".new";
    unlink(temporary.c_str());
    if (symlink(socketPath.c_str(), temporary.c_str()) != 0) return ErrnoResult(errno);
    char previous[4096];
    const ssize_t length = readlink(link.c_str(), previous, sizeof previous - 1);
    if (rename(temporary.c_str(), link.c_str()) != 0) {
      const int error = errno;
      unlink(temporary.c_str());
      return ErrnoResult(error);
    }
    if (length > 0 && std::string(previous, static_cast<std::size_t>(length)) != socketPath)
      RemoveAbandonedSocket(dir, std::string(previous, static_cast<std::size_t>(length)));
    AnnounceReady();
    return S_OK;
  });
}

}  // namespace com::remote
