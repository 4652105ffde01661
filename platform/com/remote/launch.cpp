#include "platform/com/remote/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/core/root.h"
#include "platform/core/text.h"

extern char** environ;

namespace com::remote {

namespace {

bool Exists(const std::string& path) { return !path.empty() && access(path.c_str(), F_OK) == 0; }

bool EndsWithExe(const std::string& path) {
  return path.size() > 4 && EqualNoCase(ToUtf16(path.substr(path.size() - 4)), u".exe");
}

std::string ProgramPath(std::u16string_view text) {
  std::string path = HostPath(text);
  if (!Exists(path) && EndsWithExe(path) && Exists(path.substr(0, path.size() - 4))) path.resize(path.size() - 4);
  return path;
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// The next word of `line` from *pos: blanks end it, double quotes group.
std::u16string NextWord(std::u16string_view line, std::size_t* pos) {
  while (*pos < line.size() && IsBlank(line[*pos])) ++*pos;
  std::u16string word;
  bool quoted = false;
  for (; *pos < line.size(); ++*pos) {
    const char16_t c = line[*pos];
    if (c == u'"') quoted = !quoted;
    else if (IsBlank(c) && !quoted) break;
    else word += c;
  }
  return word;
}

// Where the server finds the socket it announces its classes on.
constexpr int kReadyFd = 3;

// A descriptor moved above the standard ones and kReadyFd, so that the start's dup2 steps
// never map one onto itself (which would keep its close-on-exec flag).
UniqueFd Above(UniqueFd fd) {
  if (!fd) return fd;
  return UniqueFd(fcntl(fd.get(), F_DUPFD_CLOEXEC, 10));
}

// The environment of the server: this process's, with PLAT_COM_READY naming the socket.
std::vector<std::string> ServerEnvironment() {
  constexpr std::string_view kReady = "PLAT_COM_READY=";
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string_view(*e).substr(0, kReady.size()) != kReady) env.emplace_back(*e);
  env.push_back(std::string(kReady) + std::to_string(kReadyFd) + ":" + std::to_string(getpid()));
  return env;
}

std::vector<char*> Pointers(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (const std::string& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// Owns the attributes and file actions of one posix_spawn.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // A session of its own, no blocked signals, and the given standard descriptors.
  bool Prepare(int input, int error, int ready) {
    sigset_t none;
    sigemptyset(&none);
    return posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK) == 0 &&
           posix_spawnattr_setsigmask(&attr_, &none) == 0 && posix_spawn_file_actions_adddup2(&actions_, input, 0) == 0 &&
           posix_spawn_file_actions_adddup2(&actions_, input, 1) == 0 &&
           posix_spawn_file_actions_adddup2(&actions_, error, 2) == 0 &&
           posix_spawn_file_actions_adddup2(&actions_, ready, kReadyFd) == 0;
  }
  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

}  // namespace

std::vector<std::string> SplitCommandLine(std::u16string_view line) {
  while (!line.empty() && IsBlank(line.back())) line.remove_suffix(1);
  std::size_t pos = 0;
  while (pos < line.size() && IsBlank(line[pos])) ++pos;
  if (pos == line.size()) return {};
  if (line[pos] != u'"' && Exists(HostPath(line.substr(pos)))) return {HostPath(line.substr(pos))};
  std::vector<std::string> words{ProgramPath(NextWord(line, &pos))};
  for (;;) {
    while (pos < line.size() && IsBlank(line[pos])) ++pos;
    if (pos == line.size()) return words;
    words.push_back(ToUtf8(NextWord(line, &pos)));
  }
}

HRESULT StartServer(const std::vector<std::string>& argv, const std::string& logPath, UniqueFd* ready) {
  if (argv.empty()) return CO_E_SERVER_EXEC_FAILURE;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return CO_E_SERVER_EXEC_FAILURE;
  UniqueFd mine(pair[0]);
  UniqueFd theirs = Above(UniqueFd(pair[1]));
  UniqueFd devNull = Above(UniqueFd(open("/dev/null", O_RDWR | O_CLOEXEC)));
  UniqueFd log = Above(UniqueFd(open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)));
  if (!theirs || !devNull) return CO_E_SERVER_EXEC_FAILURE;
  SpawnSetup setup;
  if (!setup.Prepare(devNull.get(), log ? log.get() : devNull.get(), theirs.get())) return CO_E_SERVER_EXEC_FAILURE;
  const std::vector<std::string> env = ServerEnvironment();
  std::vector<char*> args = Pointers(argv), envp = Pointers(env);
  // posix_spawn rather than fork: the parent's page tables are not copied, which in a process
  // with many libraries costs more than the start itself.
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], setup.actions(), setup.attr(), args.data(), envp.data()) != 0)
    return CO_E_SERVER_EXEC_FAILURE;
  // The server lives on after this call; only its exit status is this process's to collect.
  std::thread([pid] {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  *ready = std::move(mine);
  return S_OK;
}

StartLock::StartLock(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
  if (!fd_) return;
  while (flock(fd_.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      fd_.reset();
      return;
    }
  }
}

}  // namespace com::remote
