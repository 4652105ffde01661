// The SMTP test peer (smtp_peer.py) as a real process, for tests that send mail: it stores
// every message it accepts, which the tests read back as Received.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/core/text.h"

// PYTHON3 and SMTP_PEER name the interpreter and the script (compile definitions).
namespace smtp_test {

namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One message as the peer stored it.
struct Received {
  std::string raw, subject, body, session;
  std::vector<std::string> envelope;   // "MAIL x", "RCPT y", ...
  std::vector<std::string> headers;    // field names in order
  std::vector<std::string> addresses;  // "field\tdisplay name\taddress", decoded

  std::set<std::string> Recipients() const {
    std::set<std::string> out;
    for (const auto& line : envelope)
      if (line.rfind("RCPT ", 0) == 0) out.insert(line.substr(5));
    return out;
  }
  bool HasHeader(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const std::string& h) {
      return EqualNoCase(ToUtf16(h), ToUtf16(name));
    });
  }
};

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The SMTP test peer (tests/smtp_peer.py) as a real process on a free loopback port. It is
// killed when the object goes, also when the test fails; a test process that dies takes it
// along (parent-death signal).
class SmtpPeer {
 public:
  SmtpPeer() {
    char pattern[] = "/tmp/smtp_peer.XXXXXX";
    if (mkdtemp(pattern) != nullptr) dir_ = pattern;
  }
  ~SmtpPeer() {
    Stop();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  SmtpPeer(const SmtpPeer&) = delete;
  SmtpPeer& operator=(const SmtpPeer&) = delete;

  ::testing::AssertionResult Start(std::vector<std::string> options) {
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
  // numbered on.
  ::testing::AssertionResult Restart() {
    Stop();
    std::vector<std::string> options = options_;
    options.insert(options.end(), {"--port", std::to_string(port_)});
    return Launch(std::move(options));
  }

  int port() const { return port_; }
  const fs::path& dir() const { return dir_; }

  // The peer's command log: "<connection> <VERB> tls=yes|no" for AUTH, MAIL, STARTTLS and
  // QUIT, "<connection> closed" when a connection ends; in the order they happened.
  std::vector<std::string> Commands() const { return Lines(ReadFile(dir_ / "commands")); }

  std::vector<Received> Messages() const {
    std::vector<std::pair<int, fs::path>> found;
    const fs::path messages = dir_ / "messages";
    if (fs::exists(messages))
      for (const auto& entry : fs::directory_iterator(messages))
        if (entry.path().extension() != ".partial") found.emplace_back(std::stoi(entry.path().filename()), entry.path());
    std::sort(found.begin(), found.end());
    std::vector<Received> out;
    for (const auto& [n, path] : found) {
      out.push_back({ReadFile(path / "message.eml"), ReadFile(path / "subject"), ReadFile(path / "body"),
                     ReadFile(path / "session"), Lines(ReadFile(path / "envelope")),
                     Lines(ReadFile(path / "headers")), Lines(ReadFile(path / "addresses"))});
    }
    return out;
  }

 private:
  ::testing::AssertionResult Launch(std::vector<std::string> options) {
    if (dir_.empty()) return ::testing::AssertionFailure() << "no temporary directory";
    std::vector<std::string> args = {PYTHON3, SMTP_PEER, "--dir", dir_.string()};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return ::testing::AssertionFailure() << "pipe";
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
    if (pid_ < 0) return ::testing::AssertionFailure() << "fork";
    return ReadPort();
  }

  // Waits (generously bounded) for the line "PORT <n>".
  ::testing::AssertionResult ReadPort() {
    std::string line;
    while (line.find('\n') == std::string::npos) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 30000) != 1) return ::testing::AssertionFailure() << "the peer did not start in 30 s";
      char buf[64];
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return ::testing::AssertionFailure() << "the peer ended before it listened";
      line.append(buf, static_cast<std::size_t>(n));
    }
    if (line.rfind("PORT ", 0) != 0) return ::testing::AssertionFailure() << "unexpected: " << line;
    port_ = std::stoi(line.substr(5));
    return ::testing::AssertionSuccess();
  }

  fs::path dir_;
  std::vector<std::string> options_;
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
};


}  // namespace smtp_test
