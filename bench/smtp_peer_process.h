// The SMTP test peer (platform/mail/tests/smtp_peer.py) as a process of its own, for the
// benchmarks that send mail. It stores every message below its own temporary directory, is
// killed with the object and dies with this process too. PYTHON3 and SMTP_PEER name the
// interpreter and the script (compile definitions).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

class SmtpPeerProcess {
 public:
  explicit SmtpPeerProcess(const char* stem) {
    std::string pattern = std::string("/tmp/") + stem + ".XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
  }
  ~SmtpPeerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  SmtpPeerProcess(const SmtpPeerProcess&) = delete;
  SmtpPeerProcess& operator=(const SmtpPeerProcess&) = delete;

  // Starts the peer and waits (bounded) for its port. False with a reason on stderr.
  bool Start() {
    int fds[2];
    if (dir_.empty() || pipe2(fds, O_CLOEXEC) != 0) return false;
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      dup2(fds[1], STDOUT_FILENO);
      execl(PYTHON3, PYTHON3, SMTP_PEER, "--dir", dir_.c_str(), nullptr);
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
    std::string line;
    while (pid_ > 0 && line.find('\n') == std::string::npos) {
      pollfd p{out_, POLLIN, 0};
      char buf[64];
      if (poll(&p, 1, 30000) != 1) break;
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    if (line.rfind("PORT ", 0) != 0) {
      std::fprintf(stderr, "the SMTP peer did not start: %s\n", line.c_str());
      return false;
    }
    port_ = std::stoi(line.substr(5));
    return true;
  }

  int port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_; }
  // The directory of the n-th stored message (from 1).
  std::filesystem::path Message(int n) const { return dir_ / "messages" / std::to_string(n); }
  // How many messages the peer has stored whole.
  std::size_t Stored() const {
    std::size_t n = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "messages", error))
      if (entry.path().extension() != ".partial") ++n;
    return n;
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
};
