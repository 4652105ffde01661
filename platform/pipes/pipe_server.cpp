// The server side. A pipe name owned by this process is a PipeGroup: the listening socket,
// the lock that keeps the name this process's, the instances, and an acceptor thread that
// answers every connecting client at once, so that a client never waits on a server that is
// busy elsewhere: it is handed a free instance, told "busy", or, when it only waits for a free
// instance, told so when one frees.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/core/errors.h"
#include "platform/pipes/pipe_internal.h"
#include "platform/pipes/pipes.h"

namespace pipes {
namespace {

class ServerPipe;

enum class State { kFree, kConnected, kDisconnected };

struct PipeGroup {
  std::string key, path;
  DWORD maxInstances = 0, type = 0, access = 0, defaultTimeout = 0;
  uid_t owner = 0;
  ino_t socketInode = 0;
  int listenFd = -1, wakeFd = -1, lockFd = -1;

  std::mutex mutex;
  std::condition_variable connected;
  std::vector<ServerPipe*> instances;  // registered by each instance for its lifetime
  std::thread acceptor;

  ~PipeGroup();
  void Wake() const {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd, &one, sizeof one);
  }
  void Accept();
  void Serve(int fd, std::vector<int>* waiters);
  bool AnyFree() const;
};

class ServerPipe final : public PipeEnd {
 public:
  explicit ServerPipe(std::shared_ptr<PipeGroup> group) : group_(std::move(group)) {
    std::lock_guard lock(group_->mutex);
    group_->instances.push_back(this);
  }
  ~ServerPipe() override {
    {
      std::lock_guard lock(group_->mutex);
      std::erase(group_->instances, this);
      if (fd >= 0) close(fd);
    }
    group_->Wake();
  }
  LONG Socket(int* out) override {
    std::lock_guard lock(group_->mutex);
    if (state == State::kFree) return ERROR_PIPE_LISTENING;
    if (state == State::kDisconnected) return ERROR_PIPE_NOT_CONNECTED;
    *out = fd;
    return ERROR_SUCCESS;
  }
  bool IsServer() const override { return true; }

  BOOL Connect();
  BOOL Disconnect();

  // Under the group's mutex.
  State state = State::kFree;
  int fd = -1;

 private:
  std::shared_ptr<PipeGroup> group_;
};

// Pipe names this process owns. Recursive: dropping the last instance of a group while looking
// a name up runs the group's destructor, which takes the lock again.
std::recursive_mutex& GroupsMutex() {
  static auto* mutex = new std::recursive_mutex;
  return *mutex;
}
std::map<std::string, std::weak_ptr<PipeGroup>>& Groups() {
  static auto* groups = new std::map<std::string, std::weak_ptr<PipeGroup>>;
  return *groups;
}

PipeGroup::~PipeGroup() {
  std::lock_guard groups(GroupsMutex());
  if (acceptor.joinable()) {
    const uint64_t stop = 1ull << 40;
    [[maybe_unused]] ssize_t n = write(wakeFd, &stop, sizeof stop);
    acceptor.join();
  }
  // Remove the socket only while it is still ours.
  struct stat st;
  if (!path.empty() && lstat(path.c_str(), &st) == 0 && st.st_ino == socketInode) unlink(path.c_str());
  if (listenFd >= 0) close(listenFd);
  if (wakeFd >= 0) close(wakeFd);
  if (lockFd >= 0) close(lockFd);
  auto it = Groups().find(key);
  if (it != Groups().end() && it->second.expired()) Groups().erase(it);
}

bool PipeGroup::AnyFree() const {
  return std::any_of(instances.begin(), instances.end(), [](const ServerPipe* p) { return p->state == State::kFree; });
}

void SendWord(int fd, char tag, DWORD word) { SendTagged(fd, tag, &word, sizeof word); }

// Answers one connecting client whose request has arrived (or whose connection ended).
void PipeGroup::Serve(int fd, std::vector<int>* waiters) {
  char request[8];
  const ssize_t n = recv(fd, request, sizeof request, MSG_DONTWAIT);
  uid_t peer = 0;
  if (n < 1 || !PeerUid(fd, &peer)) {
    close(fd);
    return;
  }
  if (peer != owner && peer != 0) {
    SendTagged(fd, kDenied, nullptr, 0);
    close(fd);
    return;
  }
  std::lock_guard lock(mutex);
  if (request[0] == kProbe) {
    if (AnyFree()) {
      SendTagged(fd, kFree, nullptr, 0);
      close(fd);
    } else {
      SendWord(fd, kWaitBusy, defaultTimeout);
      waiters->push_back(fd);
    }
    return;
  }
  DWORD wanted = 0;
  if (request[0] != kOpen || n < 5) {
    close(fd);
    return;
  }
  std::memcpy(&wanted, request + 1, sizeof wanted);
  // The server's inbound side is what the client writes, its outbound side what it reads.
  if (((wanted & GENERIC_WRITE) && !(access & PIPE_ACCESS_INBOUND)) ||
      ((wanted & GENERIC_READ) && !(access & PIPE_ACCESS_OUTBOUND))) {
    SendTagged(fd, kDenied, nullptr, 0);
    close(fd);
    return;
  }
  auto free =
      std::find_if(instances.begin(), instances.end(), [](const ServerPipe* p) { return p->state == State::kFree; });
  if (free == instances.end()) {
    SendTagged(fd, kBusy, nullptr, 0);
    close(fd);
    return;
  }
  // The answer goes out before the instance can write, so it is the first message the client
  // reads.
  SendWord(fd, kAccepted, type);
  ServerPipe* instance = *free;
  instance->fd = fd;
  instance->state = State::kConnected;
  instance->DropRest();
  connected.notify_all();
}

// How long a connected client may take to send its request. Clients send it right after
// connect(); one that has not by then is dropped. Every pending client is waited for at once,
// so one that says nothing holds up no other.
constexpr auto kRequestWait = std::chrono::milliseconds(1000);

void PipeGroup::Accept() {
  struct Pending {
    int fd;
    std::chrono::steady_clock::time_point deadline;
  };
  std::vector<int> waiters;      // clients of WaitNamedPipeW, told when an instance frees
  std::vector<Pending> pending;  // connected clients whose request has not come yet
  for (;;) {
    std::vector<pollfd> polled = {{wakeFd, POLLIN, 0}, {listenFd, POLLIN, 0}};
    for (int w : waiters) polled.push_back({w, POLLIN, 0});
    for (const Pending& p : pending) polled.push_back({p.fd, POLLIN, 0});
    int timeout = -1;
    if (!pending.empty()) {
      auto first = pending.front().deadline;
      for (const Pending& p : pending) first = std::min(first, p.deadline);
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(first - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    if (poll(polled.data(), polled.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (polled[0].revents & POLLIN) {
      uint64_t count = 0;
      [[maybe_unused]] ssize_t n = read(wakeFd, &count, sizeof count);
      if (count >= (1ull << 40)) break;
      std::lock_guard lock(mutex);
      if (AnyFree()) {
        for (int w : waiters) {
          SendTagged(w, kFree, nullptr, 0);
          close(w);
        }
        waiters.clear();
        continue;
      }
    }
    // Requests that came, and clients that took too long. Served after the waiters are looked
    // at, since serving may add one.
    const auto now = std::chrono::steady_clock::now();
    std::vector<int> arrived;
    const std::size_t firstPending = 2 + waiters.size();
    for (std::size_t i = pending.size(); i-- > 0;) {
      if (polled[firstPending + i].revents != 0) {
        arrived.push_back(pending[i].fd);
      } else if (now >= pending[i].deadline) {
        close(pending[i].fd);
      } else {
        continue;
      }
      pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
    }
    // A waiting client that gave up (closed, or sent anything) is let go.
    for (std::size_t i = firstPending; i-- > 2;)
      if (polled[i].revents != 0) {
        close(polled[i].fd);
        std::erase(waiters, polled[i].fd);
      }
    for (auto it = arrived.rbegin(); it != arrived.rend(); ++it) Serve(*it, &waiters);
    if (polled[1].revents & POLLIN) {
      const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) pending.push_back({fd, std::chrono::steady_clock::now() + kRequestWait});
    }
  }
  for (int w : waiters) close(w);
  for (const Pending& p : pending) close(p.fd);
}

BOOL ServerPipe::Connect() {
  std::unique_lock lock(group_->mutex);
  if (state == State::kConnected) return SetLastError(ERROR_PIPE_CONNECTED), FALSE;
  if (state == State::kDisconnected) {
    state = State::kFree;
    group_->Wake();
  }
  group_->connected.wait(lock, [&] { return state == State::kConnected; });
  return TRUE;
}

BOOL ServerPipe::Disconnect() {
  std::lock_guard lock(group_->mutex);
  if (state != State::kConnected) return TRUE;
  close(fd);
  fd = -1;
  state = State::kDisconnected;
  DropRest();
  return TRUE;
}

// Makes the listening socket at group->path. It is bound under a temporary name in the lock
// directory, made 0600 and renamed into place, so it is never reachable with wider rights; the
// rename also replaces a socket a crashed owner left.
LONG Listen(PipeGroup* group, const std::string& lockDir) {
  static std::atomic<unsigned> counter{0};
  group->listenFd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (group->listenFd < 0) return ERROR_NOT_ENOUGH_MEMORY;
  const std::string temp = lockDir + "/.bind-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, temp.c_str(), temp.size() + 1);
  unlink(temp.c_str());
  if (bind(group->listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return ERROR_ACCESS_DENIED;
  struct stat st;
  if (chmod(temp.c_str(), 0600) != 0 || lstat(temp.c_str(), &st) != 0 || listen(group->listenFd, 64) != 0 ||
      rename(temp.c_str(), group->path.c_str()) != 0) {
    unlink(temp.c_str());
    return ERROR_ACCESS_DENIED;
  }
  group->socketInode = st.st_ino;
  return ERROR_SUCCESS;
}

LONG NewGroup(const std::string& key, const std::string& path, std::shared_ptr<PipeGroup>* out) {
  std::string pipeDir, lockDir;
  if (LONG error = PrepareSharedDirectory("pipe", &pipeDir); error != ERROR_SUCCESS) return error;
  if (LONG error = PrepareSharedDirectory("pipelock", &lockDir); error != ERROR_SUCCESS) return error;
  auto group = std::make_shared<PipeGroup>();
  group->key = key;
  group->owner = geteuid();
  // The name is this process's while it holds the lock; lock files are never removed, so two
  // processes always lock the same file.
  const std::string lockPath = lockDir + "/" + key;
  group->lockFd = open(lockPath.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (group->lockFd < 0 || flock(group->lockFd, LOCK_EX | LOCK_NB) != 0) return ERROR_ACCESS_DENIED;
  group->path = path;
  if (LONG error = Listen(group.get(), lockDir); error != ERROR_SUCCESS) return error;
  group->wakeFd = eventfd(0, EFD_CLOEXEC);
  if (group->wakeFd < 0) return ERROR_NOT_ENOUGH_MEMORY;
  *out = std::move(group);
  return ERROR_SUCCESS;
}

}  // namespace
}  // namespace pipes

using namespace pipes;

HANDLE CreateNamedPipeW(LPCWSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances, DWORD, DWORD,
                        DWORD defaultTimeout, LPSECURITY_ATTRIBUTES) {
  std::string path, key;
  if (const LONG error = ParsePipeName(name, &path, &key); error != ERROR_SUCCESS)
    return SetLastError(error == ERROR_INVALID_PARAMETER ? ERROR_INVALID_NAME : error), INVALID_HANDLE_VALUE;
  const DWORD access = openMode;
  const DWORD type = pipeMode & PIPE_TYPE_MESSAGE, readMode = pipeMode & PIPE_READMODE_MESSAGE;
  if (access == 0 || (access & ~PIPE_ACCESS_DUPLEX) != 0 ||
      (pipeMode & ~(PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE)) != 0 ||
      (readMode == PIPE_READMODE_MESSAGE && type != PIPE_TYPE_MESSAGE) || maxInstances == 0 ||
      maxInstances > PIPE_UNLIMITED_INSTANCES)
    return SetLastError(ERROR_INVALID_PARAMETER), INVALID_HANDLE_VALUE;

  std::lock_guard groups(GroupsMutex());
  std::shared_ptr<PipeGroup> group = Groups()[key].lock();
  if (group) {
    std::lock_guard lock(group->mutex);
    if (group->maxInstances != maxInstances || group->type != type || group->access != access)
      return SetLastError(ERROR_INVALID_PARAMETER), INVALID_HANDLE_VALUE;
    if (maxInstances != PIPE_UNLIMITED_INSTANCES && group->instances.size() >= maxInstances)
      return SetLastError(ERROR_PIPE_BUSY), INVALID_HANDLE_VALUE;
  } else {
    if (const LONG error = NewGroup(key, path, &group); error != ERROR_SUCCESS)
      return SetLastError(error), INVALID_HANDLE_VALUE;
    group->maxInstances = maxInstances;
    group->type = type;
    group->access = access;
    group->defaultTimeout = defaultTimeout;
    PipeGroup* raw = group.get();
    group->acceptor = std::thread([raw] { raw->Accept(); });
    Groups()[key] = group;
  }
  auto instance = std::make_shared<ServerPipe>(group);
  instance->canRead = (access & PIPE_ACCESS_INBOUND) != 0;
  instance->canWrite = (access & PIPE_ACCESS_OUTBOUND) != 0;
  instance->type = type;
  instance->readMode = readMode;
  group->Wake();  // a new free instance: waiting clients may try
  return InsertHandle(std::move(instance));
}

BOOL ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped) {
  if (overlapped != nullptr) return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
  auto server = LookupHandleAs<ServerPipe>(pipe);
  if (!server) return SetLastError(ERROR_INVALID_HANDLE), FALSE;
  return server->Connect();
}

BOOL DisconnectNamedPipe(HANDLE pipe) {
  auto server = LookupHandleAs<ServerPipe>(pipe);
  if (!server) return SetLastError(ERROR_INVALID_HANDLE), FALSE;
  return server->Disconnect();
}
