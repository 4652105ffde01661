/*
 * Splits registry command lines into a host program path and UTF-8 arguments, asking the file
 * system where the program name ends.
 */
#include "platform/core/command_line.h"

#include <unistd.h>

#include "platform/core/root.h"
#include "platform/core/text.h"

namespace {

bool Exists(const std::string& path) { return !path.empty() && access(path.c_str(), F_OK) == 0; }

bool EndsWithExe(const std::string& path) {
  return path.size() > 4 && EqualNoCase(ToUtf16(path.substr(path.size() - 4)), u".exe");
}

std::string ProgramPath(std::u16string_view text) {
  std::string path = HostPath(text);
  // A missing "X.exe" falls back to X when that file exists; if neither exists the path is kept as
  // given.
  if (!Exists(path) && EndsWithExe(path) && Exists(path.substr(0, path.size() - 4))) path.resize(path.size() - 4);
  return path;
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// The next word of `line` from *pos: blanks end it, double quotes group.
std::u16string NextWord(std::u16string_view line, std::size_t* pos) {
  while (*pos < line.size() && IsBlank(line[*pos])) ++*pos;
  std::u16string word;
  bool quoted = false;
  for (; *pos < line.size(); ++*pos) {
    const char16_t c = line[*pos];
    // Quotes toggle grouping and are dropped, so a"b c"d reads as the one word "ab cd".
    if (c == u'"') quoted = !quoted;
    else if (IsBlank(c) && !quoted) break;
    else word += c;
  }
  return word;
}

}  // namespace

std::vector<std::string> SplitCommandLine(std::u16string_view line) {
  while (!line.empty() && IsBlank(line.back())) line.remove_suffix(1);
  std::size_t pos = 0;
  while (pos < line.size() && IsBlank(line[pos])) ++pos;
  if (pos == line.size()) return {};
  // An unquoted line that as a whole names an existing file is the program with no arguments,
  // which lets paths with blanks go unquoted.
  if (line[pos] != u'"' && Exists(HostPath(line.substr(pos)))) return {HostPath(line.substr(pos))};
  std::vector<std::string> words{ProgramPath(NextWord(line, &pos))};
  for (;;) {
    while (pos < line.size() && IsBlank(line[pos])) ++pos;
    if (pos == line.size()) return words;
    // Arguments are only converted to UTF-8; only the program is mapped to a host path.
    words.push_back(ToUtf8(NextWord(line, &pos)));
  }
}
