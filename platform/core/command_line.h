// Command lines as the registry stores them (LocalServer32, a service's ImagePath), split into
// the program and its arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Splits a command line into the program (a host path, as HostPath makes it) and its
// arguments. A program in double quotes is taken as written; an unquoted line that names an
// existing file as a whole is the program (a path with blanks); otherwise the program ends at
// the first blank. Arguments are split at blanks; double quotes group. A program named "X.exe"
// is the file X when only that exists. Empty for an empty line.
std::vector<std::string> SplitCommandLine(std::u16string_view line);
