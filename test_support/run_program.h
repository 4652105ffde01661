// For tests: runs a program as a child process to its end, without a shell.
#pragma once

#include <string>
#include <vector>

// Runs args[0] (looked up in PATH) with `args`, its environment this process's with `env`
// ("NAME=value") set on top; returns its standard output and error together. *status (optional)
// gets its exit code, -1 when it did not exit normally.
std::string RunProgram(const std::vector<std::string>& args, int* status = nullptr,
                       const std::vector<std::string>& env = {});
