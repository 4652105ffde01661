/*
 * Tests the Application event log from the outside: reporting through RegisterEventSourceW,
 * ReportEventW and DeregisterEventSource, then reading back through ReadEventLogEntries or
 * ForEachEventLogEntry. Each EventLog test sets PLAT_ROOT to a new temporary directory before any
 * call, so the log store and everything it reads start empty. Sources are registered under the
 * Eventlog key with the EVENTLOG_WRITER helper as their message file, and its messages give the
 * expected texts. Child runs that helper and the PLAT_TOOL program as separate processes, for
 * concurrent writers, syslog output and the listing command.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/handles.h"
#include "platform/core/root.h"
#include "platform/core/tests/small_disk.h"
#include "platform/core/text.h"
#include "platform/core/time.h"
#include "platform/eventlog/eventlog.h"
#include "platform/registry/registry.h"

namespace {

namespace fs = std::filesystem;

// Ends in a backslash so a source name appended to it forms that source's key path.
constexpr char16_t kSourcesKey[] = u"SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\";

// A program run by a test: killed and reaped when the object goes, also when the test fails;
// it dies with the test process too (parent-death signal). Its standard input is a pipe that
// Release() closes; its standard output is collected by Finish().
class Child {
 public:
  // Both pipes are close-on-exec, so only the copies dup2 puts on standard input and output
  // survive execv. If a pipe cannot be made, pid_ stays -1 and started() is false.
  explicit Child(std::vector<std::string> args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      // argv[0] is used as the path itself, with no PATH search. If exec fails, the child exits
      // 127.
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    // The parent must drop the child's write end: otherwise out_ would never reach end of file in
    // Finish, because the parent itself still held a writer open.
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  // Standard input is closed first. A child still running, or Finish giving up, is then killed and
  // reaped; a child that Finish already reaped has pid_ -1 and is left alone.
  ~Child() {
    Release();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }

  // Ends the child's standard input.
  void Release() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }

  // Waits (bounded generously) for the child to end; its exit code (-1 when it did not end
  // by itself in time) and its output.
  int Finish(std::string* output) {
    // Reads until end of file, which comes only when every holder of the pipe's write end has
    // closed it. A poll that waits 120000 ms, two minutes, without data returns -1 without
    // reaping; the destructor then kills the child.
    std::string text;
    for (;;) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 120000) != 1) return -1;
      char buf[4096];
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    if (output) *output = text;
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    // Cleared once reaped, so the destructor never signals a pid that may have been reused.
    pid_ = -1;
    // A child ended by a signal also gives -1, like a timeout.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
};

// Splits on '\n' only; a final newline adds no empty line, and a '\r' before it would stay in the
// line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A fresh platform root per test.
class EventLog : public ::testing::Test {
 protected:
  // mkdtemp fills in the X's in place, so tmpl becomes the new directory's name.
  void SetUp() override {
    char tmpl[] = "/tmp/plat-evt-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("PLAT_ROOT", root_.c_str(), 1);
  }
  // Removal errors are ignored so a partly removed tree does not fail a test that passed.
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
    unsetenv("PLAT_ROOT");
  }

  // Registers `source` with `file` as its EventMessageFile (REG_SZ unless told otherwise).
  static void RegisterSource(const std::u16string& source, const std::u16string& file, DWORD type = REG_SZ) {
    HKEY key = nullptr;
    const std::u16string path = kSourcesKey + source;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const DWORD types = 7;
    EXPECT_EQ(RegSetValueExW(key, u"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), 4),
              ERROR_SUCCESS);
    if (!file.empty()) {
      EXPECT_EQ(RegSetValueExW(key, u"EventMessageFile", 0, type, reinterpret_cast<const BYTE*>(file.c_str()),
                               static_cast<DWORD>((file.size() + 1) * 2)),
                ERROR_SUCCESS);
    }
    RegCloseKey(key);
  }

  // Reports one entry with wide strings, registering the source for it alone as the programs
  // do. ERROR_SUCCESS or the last error of the call that failed.
  static LONG Report(const std::u16string& source, WORD type, DWORD id, const std::vector<std::u16string>& strings) {
    HANDLE h = RegisterEventSourceW(nullptr, source.c_str());
    if (h == nullptr) return static_cast<LONG>(GetLastError());
    std::vector<LPCWSTR> pointers;
    for (const auto& s : strings) pointers.push_back(s.c_str());
    const BOOL ok =
        ReportEventW(h, type, 0, id, nullptr, static_cast<WORD>(pointers.size()), 0, pointers.data(), nullptr);
    const LONG error = ok ? ERROR_SUCCESS : static_cast<LONG>(GetLastError());
    EXPECT_TRUE(DeregisterEventSource(h));
    return error;
  }

  static std::vector<EventLogEntry> Read(const EventLogQuery& query = {}) {
    std::vector<EventLogEntry> entries;
    EXPECT_EQ(ReadEventLogEntries(query, &entries), ERROR_SUCCESS);
    return entries;
  }

  std::string root_;
};

// The writer helper doubles as the message file: its message table gives the "Writer …" texts the
// tests expect.
const std::u16string kWriter = ToUtf16(EVENTLOG_WRITER);

TEST_F(EventLog, AnEntryKeepsWhatWasReported) {
  // Times taken before registering and after deregistering bracket the entries' timeGenerated.
  const ULONGLONG before = FileTimeNow();
  HANDLE h = RegisterEventSourceW(nullptr, u"Keeper");
  ASSERT_NE(h, nullptr);
  // Takes in a character outside the 16-bit range, stored as a surrogate pair, to show strings
  // round-trip whole.
  const std::u16string emoji = u"snow \u2603 and \U0001F600";
  LPCWSTR wide[] = {u"first", u"", emoji.c_str()};
  BYTE data[] = {0, 1, 2, 0xFF};
  ASSERT_TRUE(ReportEventW(h, EVENTLOG_WARNING_TYPE, 7, 0xC0000011, nullptr, 3, sizeof data, wide, data));
  // UTF-8 bytes that read back as é; the '%' shows insertion strings are stored as given, not
  // formatted.
  LPCSTR narrow[] = {"caf\xC3\xA9 100%"};
  ASSERT_TRUE(ReportEventA(h, EVENTLOG_AUDIT_FAILURE, 0, 0x00020000, nullptr, 1, 0, narrow, nullptr));
  // Zero strings with a null array and no data are a valid report.
  ASSERT_TRUE(ReportEventA(h, EVENTLOG_SUCCESS, 0, 1, nullptr, 0, 0, nullptr, nullptr));
  ASSERT_TRUE(DeregisterEventSource(h));
  const ULONGLONG after = FileTimeNow();

  const auto entries = Read();
  ASSERT_EQ(entries.size(), 3u);
  const EventLogEntry& e = entries[0];
  EXPECT_EQ(e.recordNumber, 1u);
  EXPECT_EQ(e.source, u"Keeper");
  EXPECT_EQ(e.type, EVENTLOG_WARNING_TYPE);
  EXPECT_EQ(e.category, 7);
  EXPECT_EQ(e.eventId, 0xC0000011u);
  EXPECT_EQ(e.strings, (std::vector<std::u16string>{u"first", u"", emoji}));
  EXPECT_EQ(e.data, std::vector<BYTE>(data, data + sizeof data));
  EXPECT_GE(e.timeGenerated, before);
  EXPECT_LE(e.timeGenerated, after);

  EXPECT_EQ(entries[1].recordNumber, 2u);
  EXPECT_EQ(entries[1].type, EVENTLOG_AUDIT_FAILURE);
  EXPECT_EQ(entries[1].strings, std::vector<std::u16string>{u"caf\u00e9 100%"});
  EXPECT_TRUE(entries[1].data.empty());
  EXPECT_EQ(entries[2].recordNumber, 3u);
  EXPECT_TRUE(entries[2].strings.empty());

  // rfind at position 0 returning 0 means the path starts with the root's winevt directory.
  EXPECT_EQ(ApplicationLogPath().rfind(root_ + "/system32/winevt/", 0), 0u) << ApplicationLogPath();
  EXPECT_TRUE(fs::is_regular_file(ApplicationLogPath()));
}

TEST_F(EventLog, RefusedReportsStoreNothing) {
  HANDLE source = RegisterEventSourceW(nullptr, u"Refused");
  ASSERT_NE(source, nullptr);
  // A second handle is deregistered at once to have a handle value that is no longer valid.
  HANDLE closed = RegisterEventSourceW(nullptr, u"Refused");
  ASSERT_TRUE(DeregisterEventSource(closed));
  UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));

  LPCWSTR one[] = {u"text"};
  LPCWSTR withNull[] = {u"text", nullptr};
  const std::u16string overlong(kMaxEventStringLength + 1, u'x');
  LPCWSTR tooLong[] = {overlong.c_str()};
  const std::u16string big(kMaxEventStringLength, u'y');
  // Each string is within kMaxEventStringLength. Ten of them are 10 × 31839 × 2 = 636780 bytes,
  // over the 262144 of kMaxEventEntryBytes.
  std::vector<LPCWSTR> tooMany(10, big.c_str());  // each allowed, together over the limit
  // One byte more data than an entry may hold.
  std::vector<BYTE> bigData(kMaxEventEntryBytes + 1);
  BYTE byte = 1;
  struct Case {
    const char* name;
    HANDLE handle;
    WORD type;
    WORD numStrings;
    LPCWSTR* strings;
    DWORD dataSize;
    void* data;
    LONG error;
  } cases[] = {
      {"null handle", nullptr, EVENTLOG_ERROR_TYPE, 1, one, 0, nullptr, ERROR_INVALID_HANDLE},
      {"handle never issued", reinterpret_cast<HANDLE>(0x7777770), EVENTLOG_ERROR_TYPE, 1, one, 0, nullptr,
       ERROR_INVALID_HANDLE},
      {"deregistered handle", closed, EVENTLOG_ERROR_TYPE, 1, one, 0, nullptr, ERROR_INVALID_HANDLE},
      {"handle of an event", event.get(), EVENTLOG_ERROR_TYPE, 1, one, 0, nullptr, ERROR_INVALID_HANDLE},
      {"type 3", source, 3, 1, one, 0, nullptr, ERROR_INVALID_PARAMETER},
      {"type 32", source, 32, 1, one, 0, nullptr, ERROR_INVALID_PARAMETER},
      {"strings missing", source, EVENTLOG_ERROR_TYPE, 1, nullptr, 0, nullptr, ERROR_INVALID_PARAMETER},
      {"a null string", source, EVENTLOG_ERROR_TYPE, 2, withNull, 0, nullptr, ERROR_INVALID_PARAMETER},
      {"data missing", source, EVENTLOG_ERROR_TYPE, 1, one, 4, nullptr, ERROR_INVALID_PARAMETER},
      {"string too long", source, EVENTLOG_ERROR_TYPE, 1, tooLong, 0, nullptr, ERROR_INVALID_PARAMETER},
      {"strings too long together", source, EVENTLOG_ERROR_TYPE, static_cast<WORD>(tooMany.size()), tooMany.data(), 0,
       nullptr, ERROR_INVALID_PARAMETER},
      {"data too long", source, EVENTLOG_ERROR_TYPE, 0, nullptr, static_cast<DWORD>(bigData.size()), bigData.data(),
       ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    // The last error is cleared so a value left over from an earlier case cannot satisfy the
    // check.
    SetLastError(0);
    EXPECT_FALSE(ReportEventW(c.handle, c.type, 0, 1, nullptr, c.numStrings, c.dataSize, c.strings, c.data)) << c.name;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.error)) << c.name;
  }
  // None of the refused calls stored anything, not even the ones whose handle was valid.
  EXPECT_TRUE(Read().empty());

  // The same handle still works after all those refusals.
  ASSERT_TRUE(ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 1, one, &byte));
  EXPECT_EQ(Read().size(), 1u);
  EXPECT_TRUE(DeregisterEventSource(source));
  EXPECT_FALSE(DeregisterEventSource(source));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(DeregisterEventSource(event.get()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(EventLog, SourcesOnlyOnThisMachine) {
  WCHAR name[64];
  DWORD size = 64;
  ASSERT_TRUE(GetComputerNameW(name, &size));
  // After the call, size is the name's length without its terminator.
  const std::u16string own(name, size);
  std::u16string lower = own;
  // ASCII letters are lowered to show the server name is compared ignoring case.
  for (auto& c : lower)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  struct Case {
    const char* name;
    std::u16string server;
    bool nullServer;
    const char16_t* source;
    LONG error;  // 0: a handle
  } cases[] = {
      {"no server", u"", true, u"S", 0},
      {"empty server", u"", false, u"S", 0},
      {"this computer", own, false, u"S", 0},
      {"this computer, backslashes, lower case", u"\\\\" + lower, false, u"S", 0},
      {"another computer", u"\\\\FARAWAY-HOST", false, u"S", RPC_S_SERVER_UNAVAILABLE},
      {"null source", u"", true, nullptr, ERROR_INVALID_PARAMETER},
      {"empty source", u"", true, u"", ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    HANDLE h = RegisterEventSourceW(c.nullServer ? nullptr : c.server.c_str(), c.source);
    if (c.error == 0) {
      EXPECT_NE(h, nullptr) << c.name;
      EXPECT_TRUE(DeregisterEventSource(h)) << c.name;
    } else {
      EXPECT_EQ(h, nullptr) << c.name;
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.error)) << c.name;
    }
  }
}

// Each case goes to the same registered source. With a fresh log, entries[i] is the report of
// cases[i], so message and strings are checked pairwise. Missing inserts stay as %2 and %3, and
// inserted text is not formatted again.
TEST_F(EventLog, TextComesFromTheSourcesMessageFile) {
  RegisterSource(u"Formatted", kWriter);
  struct Case {
    const char* name;
    DWORD id;
    std::vector<std::u16string> strings;
    std::u16string text;
  } cases[] = {
      {"one insert", 0xC0000011, {u"disk on fire"}, u"Writer Error : disk on fire\r\n"},
      {"empty insert", 0xC0000011, {u""}, u"Writer Error : \r\n"},
      {"inserts in any order", 0x40000101, {u"A", u"B"}, u"Second B, then first A\r\n"},
      {"three inserts", 0x40000100, {u"3", u"4", u"C:\\Backup"}, u"Copied 3 of 4 files to C:\\Backup.\r\n"},
      {"inserted text is not expanded again", 0x00020000, {u"50%% of %1 %n"}, u"50%% of %1 %n.\r\n"},
      {"missing string shows its insert", 0x40000100, {u"3"}, u"Copied 3 of %2 files to %3.\r\n"},
      {"extra strings are not shown", 0x80000010, {u"used", u"unused"}, u"Logged info : used\r\n"},
      {"line break escape", 0xC0000012, {u"a", u"b"}, u"Line one a\r\nLine two b\r\n"},
      {"non-ASCII insert", 0xC0000011, {u"\u00e9t\u00e9 \U0001F600"}, u"Writer Error : \u00e9t\u00e9 \U0001F600\r\n"},
  };
  for (const auto& c : cases)
    ASSERT_EQ(ERROR_SUCCESS, Report(u"Formatted", EVENTLOG_ERROR_TYPE, c.id, c.strings)) << c.name;
  const auto entries = Read();
  ASSERT_EQ(entries.size(), std::size(cases));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_TRUE(entries[i].fromMessageFile) << cases[i].name;
    EXPECT_EQ(ToUtf8(entries[i].message), ToUtf8(cases[i].text)) << cases[i].name;
    EXPECT_EQ(entries[i].strings, cases[i].strings) << cases[i].name;
  }
}

// Each case has its own source, named after the case, so reading by that source finds exactly its
// one entry. An unformatted entry's text is its single string "x" with CR LF.
TEST_F(EventLog, MessageFileValueForms) {
  const std::string dir = fs::path(EVENTLOG_WRITER).parent_path();
  // The writer's directory as a variable, for the REG_EXPAND_SZ cases that name it.
  setenv("EVENTLOG_TEST_DIR", dir.c_str(), 1);
  // The writer copied into the system directory, where "%SystemRoot%\system32" leads.
  ASSERT_TRUE(MakeDirectories(root_ + "/system32"));
  fs::copy_file(EVENTLOG_WRITER, root_ + "/system32/writer_copy");
  struct Case {
    const char* name;
    std::u16string value;
    DWORD type;
    bool formatted;
  } cases[] = {
      {"platform path of the system directory", u"%SystemRoot%\\system32\\writer_copy", REG_EXPAND_SZ, true},
      {"environment variable", u"%EVENTLOG_TEST_DIR%/eventlog_writer", REG_EXPAND_SZ, true},
      {"variables are not expanded in REG_SZ", u"%EVENTLOG_TEST_DIR%/eventlog_writer", REG_SZ, false},
      {"with \".exe\" added", kWriter + u".exe", REG_SZ, true},
      {"second of a list when the first is missing", u"/nonexistent/first.dll; " + kWriter, REG_SZ, true},
      {"unknown variable", u"%NO_SUCH_VARIABLE_HERE%/eventlog_writer", REG_EXPAND_SZ, false},
  };
  for (const auto& c : cases) {
    const std::u16string source = ToUtf16(c.name);
    RegisterSource(source, c.value, c.type);
    ASSERT_EQ(ERROR_SUCCESS, Report(source, EVENTLOG_ERROR_TYPE, 0xC0000011, {u"x"})) << c.name;
    const auto entries = Read({source, 0});
    ASSERT_EQ(entries.size(), 1u) << c.name;
    EXPECT_EQ(entries[0].fromMessageFile, c.formatted) << c.name;
    EXPECT_EQ(ToUtf8(entries[0].message), c.formatted ? "Writer Error : x\r\n" : "x\r\n") << c.name;
  }
  unsetenv("EVENTLOG_TEST_DIR");
}

TEST_F(EventLog, EntryIsKeptWhenItsSourceOrFileIsMissing) {
  // A file without resources, and one that is not a program at all.
  ASSERT_TRUE(MakeDirectories(root_ + "/files"));
  // A file holding text only, for the "Not a program" source.
  std::ofstream(root_ + "/files/plain.txt") << "not a program";
  RegisterSource(u"No file value", u"");
  RegisterSource(u"File missing", ToUtf16(root_ + "/files/gone.dll"));
  RegisterSource(u"Not a program", ToUtf16(root_ + "/files/plain.txt"));
  RegisterSource(u"No resources", u"/bin/true");
  RegisterSource(u"Message missing", kWriter);
  struct Case {
    const char16_t* source;
    DWORD id;
    std::vector<std::u16string> strings;
    std::u16string text;
  } cases[] = {
      {u"Never registered", 0xC0000011, {u"lost mail"}, u"lost mail\r\n"},
      {u"No file value", 0xC0000011, {u"one", u"two"}, u"one\r\ntwo\r\n"},
      {u"File missing", 0xC0000011, {u"a %1 b"}, u"a %1 b\r\n"},
      {u"Not a program", 0xC0000011, {u"x"}, u"x\r\n"},
      {u"No resources", 0xC0000011, {u"y"}, u"y\r\n"},
      {u"Message missing", 0x12345678, {u"z"}, u"z\r\n"},
      {u"Never registered", 0xC0000011, {}, u""},
  };
  for (const auto& c : cases)
    ASSERT_EQ(ERROR_SUCCESS, Report(c.source, EVENTLOG_ERROR_TYPE, c.id, c.strings)) << ToUtf8(c.source);
  auto entries = Read();
  ASSERT_EQ(entries.size(), std::size(cases));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].source, cases[i].source);
    EXPECT_FALSE(entries[i].fromMessageFile) << ToUtf8(cases[i].source);
    EXPECT_EQ(ToUtf8(entries[i].message), ToUtf8(cases[i].text)) << ToUtf8(cases[i].source);
  }

  // Texts are formed when read: once the source is registered, its old entries read formatted.
  RegisterSource(u"Never registered", kWriter);
  entries = Read({u"never REGISTERED", 0});
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(ToUtf8(entries[0].message), "Writer Error : lost mail\r\n");
  EXPECT_EQ(ToUtf8(entries[1].message), "Writer Error : %1\r\n");
}

// Record numbers run 1 to 6 in report order, and each entry's one string is its own record number.
// "Alpha", "ALPHA" and "alpha" are records 1, 3 and 5, so the newest two of them are 3 and 5.
TEST_F(EventLog, ReadingBySourceAndNewest) {
  const char16_t* sources[] = {u"Alpha", u"Beta", u"ALPHA", u"Gamma", u"alpha", u"Beta"};
  for (std::size_t i = 0; i < std::size(sources); ++i)
    ASSERT_EQ(ERROR_SUCCESS, Report(sources[i], EVENTLOG_INFORMATION_TYPE, 1, {ToUtf16(std::to_string(i + 1))}));
  struct Case {
    const char* name;
    const char16_t* source;
    std::size_t last;
    std::vector<DWORD> records;
  } cases[] = {
      {"everything", u"", 0, {1, 2, 3, 4, 5, 6}},      {"one source in any case", u"aLpHa", 0, {1, 3, 5}},
      {"newest two of a source", u"Alpha", 2, {3, 5}}, {"newest overall", u"", 1, {6}},
      {"more than there are", u"Beta", 10, {2, 6}},    {"unknown source", u"Delta", 0, {}},
  };
  for (const auto& c : cases) {
    std::vector<DWORD> records;
    for (const auto& e : Read(EventLogQuery{c.source, c.last})) {
      records.push_back(e.recordNumber);
      EXPECT_EQ(e.strings, std::vector<std::u16string>{ToUtf16(std::to_string(e.recordNumber))}) << c.name;
    }
    EXPECT_EQ(records, c.records) << c.name;
  }
}

// Sets the Application log's MaxSize value as given (type and bytes), or removes it.
void SetMaxSize(DWORD type, const void* data, DWORD bytes) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application", 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  if (data == nullptr) RegDeleteValueW(key, u"MaxSize");
  else EXPECT_EQ(RegSetValueExW(key, u"MaxSize", 0, type, static_cast<const BYTE*>(data), bytes), ERROR_SUCCESS);
  RegCloseKey(key);
}

// Cases run in order on the same key, each one replacing the value the last one left. A REG_DWORD
// of two bytes counts as not a REG_DWORD and gives the default.
TEST_F(EventLog, MaxSizeValueForms) {
  const DWORD small = 1000, bound = 96 * 1024, zero = 0;
  const char16_t text[] = u"65536";
  const unsigned long long wide = 65536;
  struct Case {
    const char* name;
    DWORD type;
    const void* data;  // nullptr: no value
    DWORD bytes;
    DWORD expected;
  } cases[] = {
      {"missing", 0, nullptr, 0, kDefaultEventLogMaxSize},
      {"a bound", REG_DWORD, &bound, 4, bound},
      {"below the minimum", REG_DWORD, &small, 4, kMinEventLogMaxSize},
      {"zero", REG_DWORD, &zero, 4, kMinEventLogMaxSize},
      {"text", REG_SZ, text, sizeof text, kDefaultEventLogMaxSize},
      {"eight bytes", REG_QWORD, &wide, 8, kDefaultEventLogMaxSize},
      {"a REG_DWORD of two bytes", REG_DWORD, &bound, 2, kDefaultEventLogMaxSize},
  };
  for (const auto& c : cases) {
    SetMaxSize(c.type, c.data, c.bytes);
    EXPECT_EQ(ApplicationLogMaxSize(), c.expected) << c.name;
  }
}

// With a small MaxSize the log keeps its newest entries: the oldest go, those that stay keep
// their numbers, and the store stops growing. An entry larger than the bound stays alone until
// the next one.
TEST_F(EventLog, TheLogKeepsToItsMaxSizeByRemovingTheOldest) {
  // The smallest bound allowed: 64 KB.
  const DWORD bound = kMinEventLogMaxSize;
  SetMaxSize(REG_DWORD, &bound, 4);
  constexpr DWORD kEntries = 200;
  // 1000 characters at two bytes each is about 2 KB an entry, so 200 entries are about 400 KB
  // against a 64 KB bound.
  const std::u16string filler(1000, u'x');  // 2 KB an entry: 400 KB in all
  for (DWORD i = 1; i <= kEntries; ++i)
    ASSERT_EQ(Report(u"Filler", EVENTLOG_INFORMATION_TYPE, 1, {ToUtf16(std::to_string(i)), filler}), ERROR_SUCCESS);
  auto entries = Read();
  ASSERT_FALSE(entries.empty());
  EXPECT_LT(entries.size(), 32u) << "64 KB hold no more than 32 entries of 2 KB";
  EXPECT_GT(entries.size(), 8u) << "the bound is used, not emptied";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The survivors are the newest, numbered up to 200. With 25 left, they are records 176 to 200,
    // in order.
    EXPECT_EQ(entries[i].recordNumber, kEntries - entries.size() + 1 + i);
    EXPECT_EQ(entries[i].strings.at(0), ToUtf16(std::to_string(entries[i].recordNumber)));
  }
  EXPECT_LT(fs::file_size(ApplicationLogPath()), 2u * bound) << "freed pages are not used again";

  // 30000 characters × 2 bytes is 60000, so four are 240000 bytes: over the 64 KB bound but under
  // the 262144-byte entry limit.
  const std::u16string part(30000, u'b');  // four of them: 240 KB as stored
  ASSERT_EQ(Report(u"Filler", EVENTLOG_INFORMATION_TYPE, 2, {part, part, part, part}), ERROR_SUCCESS);
  entries = Read();
  ASSERT_EQ(entries.size(), 1u);
  // The oversized entry, record 201, is the only one left.
  EXPECT_EQ(entries[0].recordNumber, kEntries + 1);
  EXPECT_EQ(entries[0].strings, std::vector<std::u16string>(4, part));
  ASSERT_EQ(Report(u"Filler", EVENTLOG_INFORMATION_TYPE, 3, {u"small"}), ERROR_SUCCESS);
  entries = Read();
  ASSERT_EQ(entries.size(), 1u);
  // The next small report pushes the oversized entry out, so record 202 stands alone.
  EXPECT_EQ(entries[0].recordNumber, kEntries + 2);

  // Without the value the bound is 20 MB: nothing goes.
  SetMaxSize(0, nullptr, 0);
  for (DWORD i = 1; i <= 40; ++i) ASSERT_EQ(Report(u"Filler", EVENTLOG_INFORMATION_TYPE, 1, {filler}), ERROR_SUCCESS);
  EXPECT_EQ(Read().size(), 41u);
}

// The walk reads the log in batches; what it hands over must be what one read gives, across
// batch boundaries, with both filters, and it stops when told.
TEST_F(EventLog, WalkingTheLogMatchesReadingItWhole) {
  // 700 entries span several 64-entry batches.
  constexpr int kEntries = 700;
  // Every third report is "Third": records 3, 6 … 699, which is 233 entries, kEntries / 3 in
  // integer division.
  for (int i = 1; i <= kEntries; ++i)
    ASSERT_EQ(Report(i % 3 == 0 ? u"Third" : u"Other", EVENTLOG_INFORMATION_TYPE, 1, {ToUtf16(std::to_string(i))}),
              ERROR_SUCCESS);
  struct Case {
    const char* name;
    EventLogQuery query;
    std::size_t stopAfter;  // 0: never
    std::vector<DWORD> first3;
    std::size_t count;
  } cases[] = {
      {"all", {u"", 0}, 0, {1, 2, 3}, kEntries},
      {"newest 300", {u"", 300}, 0, {401, 402, 403}, 300},
      {"one source", {u"third", 0}, 0, {3, 6, 9}, kEntries / 3},
      {"newest 100 of a source", {u"Third", 100}, 0, {402, 405, 408}, 100},
      {"stopped", {u"", 0}, 260, {1, 2, 3}, 260},
  };
  for (const auto& c : cases) {
    std::vector<DWORD> records;
    EXPECT_EQ(ForEachEventLogEntry(c.query,
                                   [&](const EventLogEntry& e) {
                                     records.push_back(e.recordNumber);
                                     // Returns false when the 260th entry arrives, so exactly 260
                                     // are handed over, past the batch boundary at 256.
                                     return c.stopAfter == 0 || records.size() < c.stopAfter;
                                   }),
              ERROR_SUCCESS)
        << c.name;
    ASSERT_EQ(records.size(), c.count) << c.name;
    EXPECT_EQ(std::vector<DWORD>(records.begin(), records.begin() + 3), c.first3) << c.name;
    EXPECT_TRUE(std::is_sorted(records.begin(), records.end())) << c.name;
    if (c.stopAfter == 0) {
      std::vector<DWORD> whole;
      for (const auto& e : Read(c.query)) whole.push_back(e.recordNumber);
      EXPECT_EQ(records, whole) << c.name;
    }
  }
  // A null function pointer makes an empty std::function, which is refused.
  EXPECT_EQ(ForEachEventLogEntry({}, nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(EventLog, NoLogYetReadsEmptyAndAForeignFileIsLeftAlone) {
  // Reading a log that does not exist gives no entries and does not create its file.
  EXPECT_TRUE(Read().empty());
  EXPECT_FALSE(fs::exists(ApplicationLogPath()));

  ASSERT_TRUE(MakeDirectories(fs::path(ApplicationLogPath()).parent_path()));
  const std::string garbage = "this is not an event log, and must stay as it is\n";
  std::ofstream(ApplicationLogPath()) << garbage;
  std::vector<EventLogEntry> entries;
  // Both reading and reporting refuse a file that is not a log, and its bytes are checked to be
  // unchanged afterwards.
  EXPECT_EQ(ReadEventLogEntries({}, &entries), ERROR_EVENTLOG_FILE_CORRUPT);
  EXPECT_EQ(Report(u"Any", EVENTLOG_ERROR_TYPE, 1, {u"x"}), ERROR_EVENTLOG_FILE_CORRUPT);
  std::stringstream content;
  content << std::ifstream(ApplicationLogPath()).rdbuf();
  EXPECT_EQ(content.str(), garbage);
}

// The string is only sample text. One report creates the store, after which its directory must be
// 0700 and the store and its "-wal" and "-shm" files 0600.
TEST_F(EventLog, TheLogIsReadableByItsOwnerOnly) {
  ASSERT_EQ(Report(u"Private", EVENTLOG_ERROR_TYPE, 1, {u"smtp.example.com"}), ERROR_SUCCESS);
  const auto mode = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(fs::path(ApplicationLogPath()).parent_path().string()), 0700u);
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode(ApplicationLogPath() + suffix), 0600u) << suffix;
}

// A log that could not be made on a full disk (left as an empty file) is made once there is
// space again; every error on the way has a text.
TEST_F(EventLog, ALogLeftEmptyByAFullDiskIsUsableOnceThereIsSpace) {
  // A 1 MiB file system; the test is skipped where none can be mounted.
  test_disk::SmallDisk disk(root_ + "/small", 1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "no small file system for a full disk: " << disk.why();
  setenv("PLAT_ROOT", disk.path().c_str(), 1);
  RegisterSource(u"Full", u"");
  // The log's directory is made before the disk is filled, so only the log file itself meets the
  // full disk.
  ASSERT_TRUE(MakeDirectories(fs::path(ApplicationLogPath()).parent_path().string(), 0700));
  ASSERT_TRUE(disk.Fill());
  const LONG full = Report(u"Full", EVENTLOG_ERROR_TYPE, 1, {u"first"});
  EXPECT_NE(full, ERROR_SUCCESS);
  // Only that the error has a text is checked, not which error it is.
  EXPECT_EQ(ErrorText(full).rfind("Unknown error", 0), std::string::npos) << full;
  std::vector<EventLogEntry> entries;
  const LONG read = ReadEventLogEntries({}, &entries);
  EXPECT_EQ(ErrorText(read).rfind("Unknown error", 0), std::string::npos) << read;
  disk.Free();
  EXPECT_EQ(Report(u"Full", EVENTLOG_ERROR_TYPE, 2, {u"second"}), ERROR_SUCCESS);
  const auto kept = Read();
  // The first report left nothing behind: the log holds only the entry made after the space was
  // freed.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].strings, std::vector<std::u16string>{u"second"});
  setenv("PLAT_ROOT", root_.c_str(), 1);
}

// Needs no root: it only asks for texts of error codes.
TEST(EventLogErrors, EveryErrorOfTheLogHasAText) {
  for (const LONG code :
       {ERROR_EVENTLOG_FILE_CORRUPT, ERROR_EVENTLOG_CANT_START, ERROR_LOG_FILE_FULL, ERROR_WRITE_FAULT,
        ERROR_READ_FAULT, ERROR_INVALID_PARAMETER, ERROR_NOT_ENOUGH_MEMORY, ERROR_INVALID_HANDLE})
    EXPECT_EQ(ErrorText(code).rfind("Unknown error", 0), std::string::npos) << code;
}

TEST_F(EventLog, SeveralProcessesWritingAtOnceLoseNothing) {
  // The log does not exist yet: the writers also race to create it.
  constexpr int kWriters = 4, kThreads = 2, kEach = 150;
  // 4 processes and 2 threads write 150 entries each, 900 in all.
  RegisterSource(u"Crowd", kWriter);
  std::vector<std::unique_ptr<Child>> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(std::make_unique<Child>(
        std::vector<std::string>{EVENTLOG_WRITER, "write", "Crowd", std::to_string(kEach), "w" + std::to_string(w)}));
    ASSERT_TRUE(writers.back()->started());
  }
  // Closing their standard input is what lets the waiting writers begin, so all four start
  // together.
  for (auto& w : writers) w->Release();  // all start now
  // Two threads of this process write meanwhile, through the process's one connection.
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      const std::u16string tag = u"thread" + ToUtf16(std::to_string(t));
      for (int i = 0; i < kEach; ++i)
        EXPECT_EQ(ERROR_SUCCESS,
                  Report(u"Crowd", EVENTLOG_INFORMATION_TYPE, 0x40000100, {tag, ToUtf16(std::to_string(i))}));
    });
  for (auto& t : threads) t.join();
  for (auto& w : writers) {
    std::string output;
    ASSERT_EQ(w->Finish(&output), 0) << output;
  }

  const auto entries = Read();
  ASSERT_EQ(entries.size(), static_cast<std::size_t>((kWriters + kThreads) * kEach));
  std::map<std::u16string, int> next;  // each writer's entries appear whole and in its order
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const EventLogEntry& e = entries[i];
    // Record numbers must run 1 to 900 without a gap or a repeat, so no entry was lost or numbered
    // twice.
    ASSERT_EQ(e.recordNumber, i + 1);
    ASSERT_EQ(e.strings.size(), 2u);
    // Each writer's tag ("w0"…, "thread0"…) keeps its own counter, and the entry's second string
    // must equal it, so each writer's entries appear in its own order.
    const int n = next[e.strings[0]]++;
    ASSERT_EQ(e.strings[1], ToUtf16(std::to_string(n))) << ToUtf8(e.strings[0]);
    ASSERT_TRUE(e.fromMessageFile);
  }
  EXPECT_EQ(next.size(), static_cast<std::size_t>(kWriters + kThreads));
  for (const auto& [tag, count] : next) EXPECT_EQ(count, kEach) << ToUtf8(tag);
}

TEST_F(EventLog, PlatEventlogListPrintsTheFormattedEntries) {
  RegisterSource(u"Tool Source", kWriter);
  ASSERT_EQ(ERROR_SUCCESS, Report(u"Tool Source", EVENTLOG_ERROR_TYPE, 0xC0000011, {u"first"}));
  ASSERT_EQ(ERROR_SUCCESS, Report(u"Unregistered", EVENTLOG_WARNING_TYPE, 0x80000010, {u"plain", u"two"}));
  ASSERT_EQ(ERROR_SUCCESS, Report(u"Tool Source", EVENTLOG_AUDIT_SUCCESS, 0xC0000012, {u"a", u"b"}));
  ASSERT_EQ(ERROR_SUCCESS, Report(u"Tool Source", EVENTLOG_INFORMATION_TYPE, 0x00020000, {u"done"}));

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    // Each listed line is time, tab, source, tab, type name, tab, code, tab, text. The code is
    // eventId's low 16 bits: 0xC0000011 shows 17, 0x80000010 shows 16, 0xC0000012 shows 18 and
    // 0x00020000 shows 0. Further lines of a text begin with a tab.
    std::vector<std::string> lines;  // after the time field
  } cases[] = {
      {"all",
       {"list"},
       0,
       {"Tool Source\tError\t17\tWriter Error : first", "Unregistered\tWarning\t16\tplain", "\ttwo",
        "Tool Source\tAudit Success\t18\tLine one a", "\tLine two b", "Tool Source\tInformation\t0\tdone."}},
      {"source and last",
       {"list", "--source", "tool source", "--last", "1"},
       0,
       {"Tool Source\tInformation\t0\tdone."}},
      {"last first",
       {"list", "--last", "2", "--source", "Unregistered"},
       0,
       {"Unregistered\tWarning\t16\tplain", "\ttwo"}},
      {"no command", {}, 1, {}},
      {"unknown option", {"list", "--first", "1"}, 1, {}},
      {"last zero", {"list", "--last", "0"}, 1, {}},
      {"last not a number", {"list", "--last", "x"}, 1, {}},
      {"option without value", {"list", "--source"}, 1, {}},
  };
  for (const auto& c : cases) {
    // Runs the tool as "eventlog" followed by the case's arguments; every invalid argument list
    // must exit with status 1 and print no lines.
    std::vector<std::string> args = {PLAT_TOOL, "eventlog"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Child tool(args);
    ASSERT_TRUE(tool.started());
    std::string output;
    ASSERT_EQ(tool.Finish(&output), c.status) << c.name << "\n" << output;
    std::vector<std::string> lines;
    for (const auto& line : Lines(output)) {
      // Continuation lines and empty lines carry no time field and are kept as they are.
      if (line.empty() || line[0] == '\t') {
        lines.push_back(line);
        continue;
      }
      // "YYYY-MM-DD HH:MM:SS" and a tab first.
      ASSERT_GT(line.size(), 20u) << c.name << ": " << line;
      EXPECT_TRUE(line[4] == '-' && line[7] == '-' && line[10] == ' ' && line[13] == ':' && line[19] == '\t')
          << c.name << ": " << line;
      // The date and time take 19 characters and the tab one more, so the rest begins at 20.
      lines.push_back(line.substr(20));
    }
    EXPECT_EQ(lines, c.lines) << c.name;
  }
}

TEST_F(EventLog, EveryEntryGoesToSyslog) {
  RegisterSource(u"Syslogged", kWriter);
  struct Case {
    WORD type;
    // Syslog severities: 3 for errors, 4 for warnings and 6 for every other type, added to
    // facility user, 8.
    int priority;  // facility user (8) + severity
  } cases[] = {
      {EVENTLOG_ERROR_TYPE, 8 + 3},    {EVENTLOG_WARNING_TYPE, 8 + 4},  {EVENTLOG_INFORMATION_TYPE, 8 + 6},
      {EVENTLOG_AUDIT_SUCCESS, 8 + 6}, {EVENTLOG_AUDIT_FAILURE, 8 + 6}, {EVENTLOG_SUCCESS, 8 + 6},
  };
  for (const auto& c : cases) {
    Child writer({EVENTLOG_WRITER, "syslog", "Syslogged", std::to_string(c.type), "0xC0000012", "fire"});
    ASSERT_TRUE(writer.started());
    std::string line;
    const int status = writer.Finish(&line);
    // Status 77 from the writer means it could not set up its own /dev/log; the test is skipped
    // then, not failed.
    if (status == 77) GTEST_SKIP() << "no mount namespace for a private /dev/log: " << line;
    ASSERT_EQ(status, 0) << line;
    // "<PRI>Mon dd hh:mm:ss IDENT[PID]: TEXT", the text formed from the message file on one line.
    const std::string pri = "<" + std::to_string(c.priority) + ">";
    EXPECT_EQ(line.rfind(pri, 0), 0u) << c.type << ": " << line;
    EXPECT_NE(line.find(" Syslogged["), std::string::npos) << line;
    // The message's two lines are joined by a space. "%2" stays because only one string was given,
    // and 18 is the low 16 bits of 0xC0000012.
    EXPECT_NE(line.find("]: event 18: Line one fire Line two %2"), std::string::npos) << line;
  }
  // The entries were stored too.
  EXPECT_EQ(Read({u"Syslogged", 0}).size(), std::size(cases));
}

}  // namespace
