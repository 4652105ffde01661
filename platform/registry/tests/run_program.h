// For the registry's tests: runs a program as a child process, without a shell.
#pragma once

#include <string>
#include <vector>

// Runs args[0] (looked up in PATH) with `args`; returns its standard output and error together.
// *status (optional) gets its exit code, -1 when it did not exit normally.
std::string RunProgram(const std::vector<std::string>& args, int* status = nullptr);
