/*
 * Starts a program with pipes on its standard input and output. The pipes are close-on-exec and
 * dup2's copies are not, so the child keeps only descriptors 0 and 1. ReadLine buffers output
 * until a line break or its deadline. Kill and Wait reap the process and clear pid_, so the
 * destructor's Kill does nothing after either. WaitForEnd waits through a pidfd, which also works
 * for processes that are not children.
 */
#include "test_support/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/core/fd.h"

namespace test_support {

namespace {

// The pointers point into `args`, which must outlive the result; the final null ends the list for
// execv.
std::vector<char*> Argv(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

Child::Child(const std::vector<std::string>& args) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  std::vector<char*> argv = Argv(args);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  input_ = in[1];
  output_ = out[0];
}

Child::~Child() {
  Kill();
  if (input_ >= 0) close(input_);
  if (output_ >= 0) close(output_);
}

bool Child::ReadLine(std::string* line, int milliseconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    if (const auto end = buffered_.find('\n'); end != std::string::npos) {
      *line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return true;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // One deadline covers every read: with 0 ms, only lines already buffered come back.
    if (output_ < 0 || left.count() <= 0 || !WaitReadable(output_, static_cast<int>(left.count()))) return false;
    char chunk[256];
    const ssize_t n = read(output_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

void Child::CloseInput() {
  if (input_ >= 0) close(input_);
  input_ = -1;
}

void Child::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  // Retried on EINTR so that the killed process is reaped and not left a zombie.
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {}
  pid_ = -1;
}

int Child::Wait(int milliseconds) {
  // Waiting through WaitForEnd first keeps waitpid from blocking; on timeout pid_ stays set, so
  // the destructor still kills the process.
  if (pid_ <= 0 || !WaitForEnd(pid_, milliseconds)) return -1;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Run(const std::vector<std::string>& args, std::string* output) {
  Child child(args);
  child.CloseInput();
  std::string text, line;
  while (child.ReadLine(&line, 60000)) text += line + "\n";
  if (output != nullptr) *output = text;
  return child.Wait(60000);
}

bool WaitForEnd(pid_t pid, int milliseconds) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  // ESRCH means there is no such process, so it has already ended.
  if (fd < 0) return errno == ESRCH;
  const bool ended = WaitReadable(fd, milliseconds);
  close(fd);
  return ended;
}

}  // namespace test_support
