// Starting local servers on demand: the detached process, and the lock that lets only one
// client start a class's server at a time. (The command line LocalServer32 gives is split by
// SplitCommandLine, platform/core/command_line.h.)
#pragma once

#include <string>
#include <vector>

#include "platform/com/remote/endpoint.h"
#include "platform/com/unknown.h"

namespace com::remote {

// Starts `argv` (argv[0] a path) detached from this process: in a session of its own, with
// standard input and output on /dev/null and standard error appended to `logPath`; a thread
// of this process reaps it when it ends. *ready becomes readable when the server announces a
// class it serves (one byte each time) and reaches end of file when the server has ended (or
// never started). CO_E_SERVER_EXEC_FAILURE when the process cannot be made. Safe from any
// thread.
HRESULT StartServer(const std::vector<std::string>& argv, const std::string& logPath, UniqueFd* ready);

// The exclusive lock on `path` (created when missing), held from a TryTake that took it to
// destruction. opened() is false when the lock file cannot be opened.
class StartLock {
 public:
  explicit StartLock(const std::string& path);
  StartLock(const StartLock&) = delete;
  StartLock& operator=(const StartLock&) = delete;
  bool opened() const { return static_cast<bool>(fd_); }
  // Takes the lock when no other holds it, without waiting: 1 taken, 0 held by another, -1 an
  // error.
  int TryTake();

 private:
  UniqueFd fd_;
};

}  // namespace com::remote
