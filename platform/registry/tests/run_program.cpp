/*
 * Runs a program in a forked child whose standard output and error share one pipe, reads that pipe
 * to its end, then reaps the child for its exit status.
 */
#include "platform/registry/tests/run_program.h"

#include <sys/wait.h>
#include <unistd.h>

std::string RunProgram(const std::vector<std::string>& args, int* status) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  // The parent's write end must be closed here, or read would never see end of file once the child
  // is done.
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int rc = 0;
  waitpid(pid, &rc, 0);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}
