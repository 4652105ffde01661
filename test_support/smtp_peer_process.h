// The SMTP test peer (smtp_peer.py) as a real process on a free loopback port, for the tests and
// benchmarks that send mail. It stores every message it accepts below a temporary directory of
// its own: messages/<n>/ from 1 on (message.eml, envelope, headers, ...), a message still being
// received as <n>.partial; and its command log in `commands`. The process is killed when the
// object goes, also when a test fails, and a process that dies takes it along (parent-death
// signal). PYTHON3 and SMTP_PEER name the interpreter and the script (compile definitions of
// each target that includes this). Not thread-safe: one thread drives an object.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

class SmtpPeerProcess {
 public:
  // Makes the directory /tmp/<stem>.XXXXXX; nothing runs until Start.
  explicit SmtpPeerProcess(const char* stem = "smtp_peer") {
    std::string pattern = std::string("/tmp/") + stem + ".XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
  }
  // Kills the peer and removes its directory.
  ~SmtpPeerProcess() {
    Stop();
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  SmtpPeerProcess(const SmtpPeerProcess&) = delete;
  SmtpPeerProcess& operator=(const SmtpPeerProcess&) = delete;

  // Starts the peer with the script's `options` (none: plain SMTP on a free port) and waits, at
  // most 30 s, for the port it listens on. False when it did not start; error() says why.
  bool Start(std::vector<std::string> options = {}) {
    options_ = options;
    return Launch(std::move(options));
  }

  // Kills the peer and waits for its end: its sockets are closed when this returns, and its
  // port refuses connections until Restart().
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (out_ >= 0) close(out_);
    out_ = -1;
  }

  // Kills the peer if it runs and starts it again with the same options, on the same port and
  // directory: every connection to it is gone, the messages it stored stay, and new ones are
  // numbered on. False as Start.
  bool Restart() {
    Stop();
    std::vector<std::string> options = options_;
    options.insert(options.end(), {"--port", std::to_string(port_)});
    return Launch(std::move(options));
  }

  int port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_; }
  // Why the last Start or Restart failed.
  const std::string& error() const { return error_; }

  // The directory of the n-th stored message (from 1).
  std::filesystem::path Message(int n) const { return dir_ / "messages" / std::to_string(n); }
  // The directories of the messages stored whole, in the order the peer received them.
  std::vector<std::filesystem::path> StoredMessages() const {
    std::vector<std::pair<int, std::filesystem::path>> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "messages", error))
      if (entry.path().extension() != ".partial") found.emplace_back(std::stoi(entry.path().filename()), entry.path());
    std::sort(found.begin(), found.end());
    std::vector<std::filesystem::path> out;
    for (auto& [n, path] : found) out.push_back(std::move(path));
    return out;
  }
  // How many messages the peer has stored whole.
  std::size_t Stored() const { return StoredMessages().size(); }

 private:
  bool Launch(std::vector<std::string> options) {
    if (dir_.empty()) return Fail("no temporary directory");
    std::vector<std::string> args = {PYTHON3, SMTP_PEER, "--dir", dir_.string()};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return Fail("pipe");
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      dup2(fds[1], STDOUT_FILENO);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
    if (pid_ < 0) return Fail("fork");
    return ReadPort();
  }

  // Waits (generously bounded) for the line "PORT <n>".
  bool ReadPort() {
    std::string line;
    while (line.find('\n') == std::string::npos) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 30000) != 1) return Fail("the peer did not start in 30 s");
      char buf[64];
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return Fail("the peer ended before it listened");
      line.append(buf, static_cast<std::size_t>(n));
    }
    if (line.rfind("PORT ", 0) != 0) return Fail("unexpected: " + line);
    port_ = std::stoi(line.substr(5));
    error_.clear();
    return true;
  }

  bool Fail(std::string why) {
    error_ = std::move(why);
    return false;
  }

  std::filesystem::path dir_;
  std::vector<std::string> options_;
  std::string error_;
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
};
