// plat eventlog: the entries of the Application log with their texts.
//   plat eventlog list [--source NAME] [--last N]
// One entry a line, oldest first, fields separated by tabs:
//   local time (YYYY-MM-DD HH:MM:SS), source, type, event code (low 16 bits of the id), text.
// A text of several lines continues on lines that begin with a tab. Entries are printed as
// they are read, in constant memory whatever the log's size.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/core/text.h"
#include "platform/eventlog/eventlog.h"
#include "tools/plat_commands.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: plat eventlog list [--source NAME] [--last N]\n");
  return 1;
}

int Fail(LONG code) {
  std::string text;
  switch (code) {
    case ERROR_EVENTLOG_FILE_CORRUPT: text = "The event log file is corrupted."; break;
    case ERROR_EVENTLOG_CANT_START: text = "The event log file could not be opened."; break;
    default: text = ErrorText(code);
  }
  std::fprintf(stderr, "ERROR: %s (%s)\n", text.c_str(), ApplicationLogPath().c_str());
  return 1;
}

const char* TypeName(WORD type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE: return "Error";
    case EVENTLOG_WARNING_TYPE: return "Warning";
    case EVENTLOG_INFORMATION_TYPE: return "Information";
    case EVENTLOG_AUDIT_SUCCESS: return "Audit Success";
    case EVENTLOG_AUDIT_FAILURE: return "Audit Failure";
    default: return "Success";
  }
}

std::string LocalTime(ULONGLONG fileTime) {
  constexpr ULONGLONG kUnixEpoch = 116444736000000000ULL;  // 1970-01-01 in 100 ns since 1601
  const std::time_t seconds = static_cast<std::time_t>((fileTime - kUnixEpoch) / 10000000ULL);
  std::tm tm{};
  localtime_r(&seconds, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &tm);
  return out;
}

// The text without its final line breaks; every other line break starts a continuation line.
std::string Indented(const std::u16string& message) {
  std::string text = ToUtf8(message);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // CR LF is one break
    if (c == '\r' || c == '\n') out += "\n\t";
    else out += c;
  }
  return out;
}

bool ParseCount(const char* text, std::size_t* out) {
  char* end = nullptr;
  const unsigned long long n = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0' || text[0] == '-' || n == 0) return false;
  *out = static_cast<std::size_t>(n);
  return true;
}

int List(int argc, char** argv) {
  EventLogQuery query;
  for (int i = 2; i < argc; i += 2) {
    const std::string option = argv[i];
    if (i + 1 >= argc) return Usage();
    if (option == "--source" && argv[i + 1][0] != '\0') query.source = ToUtf16(argv[i + 1]);
    else if (option != "--last" || !ParseCount(argv[i + 1], &query.last)) return Usage();
  }
  // Each entry is printed as it is read: a log of any size lists in constant memory.
  const LONG r = ForEachEventLogEntry(query, [](const EventLogEntry& e) {
    std::printf("%s\t%s\t%s\t%u\t%s\n", LocalTime(e.timeGenerated).c_str(), ToUtf8(e.source).c_str(), TypeName(e.type),
                static_cast<unsigned>(e.eventId & 0xFFFF), Indented(e.message).c_str());
    return std::ferror(stdout) == 0;  // a closed pipe ends the listing
  });
  if (r != ERROR_SUCCESS) return Fail(r);
  return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? 0 : 1;
}

}  // namespace

int PlatEventlogMain(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "list") return List(argc, argv);
  return Usage();
}
