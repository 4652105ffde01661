// Child processes for tests: helpers that run, talk to and always end the programs a test starts,
// and waits on processes that are not the test's children (servers started on demand).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace test_support {

// A program started with pipes on its standard input and output. Killed and reaped when the
// object ends, whatever the test did.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of its output without the line break; false when none came within
  // `milliseconds` or the output ended.
  bool ReadLine(std::string* line, int milliseconds);
  // Closes its standard input (it reads end of file).
  void CloseInput();
  // Kills it with SIGKILL and reaps it.
  void Kill();
  // Waits (at most `milliseconds`) for it to end; its exit code, or -1 when it did not end or
  // was killed by a signal.
  int Wait(int milliseconds);

 private:
  pid_t pid_ = -1;
  int input_ = -1, output_ = -1;
  std::string buffered_;
};

// Runs a program to its end; its exit code (-1 when it did not exit normally). Output goes to
// *output when given.
int Run(const std::vector<std::string>& argv, std::string* output = nullptr);

// Waits until process `pid` (any process, not only a child) has ended. False when it still
// runs after `milliseconds`.
bool WaitForEnd(pid_t pid, int milliseconds);

}  // namespace test_support
