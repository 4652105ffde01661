/*
 * Runs a program with its standard output and error on one pipe, read to its end before the child
 * is reaped.
 */
#include "test_support/run_program.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

std::string RunProgram(const std::vector<std::string>& args, int* status, const std::vector<std::string>& env) {
  // Built before fork: the child only calls async-signal-safe functions.
  std::vector<std::string> envStore = env;
  for (char** e = environ; *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    const std::size_t nameLength = eq != nullptr ? static_cast<std::size_t>(eq - *e) + 1 : std::strlen(*e);
    bool replaced = false;
    // Compares the name together with its '=': for env {"LANG=C"}, the inherited "LANG=en" (length
    // 5) is dropped, while "LANGUAGE=x" is kept.
    for (const auto& set : env) replaced = replaced || set.compare(0, nameLength, *e, nameLength) == 0;
    if (!replaced) envStore.emplace_back(*e);
  }
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  for (auto& e : envStore) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  int fds[2];
  // On failure this text comes back as the output, and *status is left unchanged.
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The parent's write end must close, or read would never see end of file.
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int rc = 0;
  waitpid(pid, &rc, 0);
  if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}
