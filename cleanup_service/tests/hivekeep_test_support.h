// Helpers of the Hivekeep tests: a fresh platform root per test, the programs run as real
// processes (always ended and reaped), registry values under the service key, and the
// diagnostic log read back record by record.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/text.h"
#include "platform/registry/key.h"

extern char** environ;

namespace hivekeep_test {

namespace fs = std::filesystem;

// Every wait of these tests ends by then (milliseconds): a fault fails instead of hanging.
constexpr int kBound = 60000;

inline constexpr const char16_t* kServiceKey = u"SYSTEM\\CurrentControlSet\\Services\\Hivekeep";

// A process of the test: started with extra environment entries, killed and reaped when the
// object ends unless it has been waited for.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
    for (const std::string& extra : env) environment.push_back(extra);
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Process() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Its exit code (the low 8 bits, as Linux keeps them), or -1 when it did not end within
  // `milliseconds` (it is then killed) or ended by a signal.
  int Wait(int milliseconds = kBound) {
    if (pid_ <= 0) return -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

// Runs a program to its end; its exit code.
inline int RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  return Process(argv, env).Wait();
}

// Runs a shell command to its end with its output; the exit code.
inline int Shell(const std::string& command, std::string* output = nullptr) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  const int status = pclose(pipe);
  if (output != nullptr) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Polls `condition` until it holds; false after `milliseconds`.
inline bool WaitUntil(const std::function<bool()>& condition, int milliseconds = kBound) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A fresh platform root, set in this process's environment (children inherit it), removed at
// the end.
class TempRoot {
 public:
  TempRoot() {
    char pattern[] = "/tmp/hivekeep-test-XXXXXX";
    path_ = mkdtemp(pattern);
    setenv("PLAT_ROOT", path_.c_str(), 1);
  }
  ~TempRoot() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  const std::string& path() const { return path_; }
  std::string BackupDir() const { return path_ + "/system32/TeskRegBackup"; }

 private:
  std::string path_;
};

// ---- values under the service key ----

inline void CreateServiceKey() {
  UniqueKey key;
  RegCreateKeyExW(HKEY_LOCAL_MACHINE, kServiceKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                  key.out(), nullptr);
}

inline LSTATUS SetDword(const char16_t* name, DWORD value, const char16_t* path = kServiceKey) {
  UniqueKey key;
  const LSTATUS r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_ALL_ACCESS, key.out());
  return r == ERROR_SUCCESS ? reg::SetDword(key.get(), name, value) : r;
}

inline LSTATUS SetText(const char16_t* name, std::u16string_view text, const char16_t* path = kServiceKey) {
  UniqueKey key;
  const LSTATUS r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_ALL_ACCESS, key.out());
  return r == ERROR_SUCCESS ? reg::SetString(key.get(), name, text) : r;
}

// A value of any type and bytes, as a hand or another program may leave it.
inline LSTATUS SetRaw(const char16_t* name, DWORD type, std::vector<BYTE> data, const char16_t* path = kServiceKey) {
  UniqueKey key;
  const LSTATUS r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_ALL_ACCESS, key.out());
  return r == ERROR_SUCCESS ? RegSetValueExW(key.get(), name, 0, type, data.data(), static_cast<DWORD>(data.size()))
                            : r;
}

inline LSTATUS DeleteValue(const char16_t* name, const char16_t* path = kServiceKey) {
  UniqueKey key;
  const LSTATUS r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_ALL_ACCESS, key.out());
  return r == ERROR_SUCCESS ? RegDeleteValueW(key.get(), name) : r;
}

// A value's type and bytes; nullopt when it is absent.
struct Value {
  DWORD type = 0;
  std::vector<BYTE> data;
  DWORD Dword() const {
    DWORD v = 0;
    if (data.size() == 4) std::memcpy(&v, data.data(), 4);
    return v;
  }
  std::u16string Text() const {
    std::u16string t;
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) t.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
    while (!t.empty() && t.back() == 0) t.pop_back();
    return t;
  }
};

inline std::optional<Value> Query(const char16_t* name, const char16_t* path = kServiceKey,
                                  HKEY root = HKEY_LOCAL_MACHINE) {
  UniqueKey key;
  if (RegOpenKeyExW(root, path, 0, KEY_QUERY_VALUE, key.out()) != ERROR_SUCCESS) return std::nullopt;
  Value v;
  DWORD size = 0;
  LSTATUS r = RegQueryValueExW(key.get(), name, nullptr, &v.type, nullptr, &size);
  if (r == ERROR_SUCCESS) {
    v.data.resize(size);
    r = RegQueryValueExW(key.get(), name, nullptr, &v.type, v.data.data(), &size);
  }
  if (r != ERROR_SUCCESS) return std::nullopt;
  return v;
}

inline bool KeyExists(const char16_t* path, HKEY root = HKEY_LOCAL_MACHINE) {
  UniqueKey key;
  return RegOpenKeyExW(root, path, 0, KEY_READ, key.out()) == ERROR_SUCCESS;
}

// ---- the log ----

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The records of a log file in order: "Function: Message" for a record, the asterisk line for
// a banner. The file must consist of exactly such records, each line ending in CR LF, the
// date line in the log's form; anything else comes back as a "MALFORMED ..." entry.
inline std::vector<std::string> Records(const std::string& path) {
  static const std::regex kRecord(
      "\r\nApplication: Hivekeep\r\nFunction: ([^\r\n]*)\r\n"
      "Date 'n Time: (Sun|Mon|Tue|Wed|Thu|Fri|Sat), (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
      "(0[1-9]|[12][0-9]|3[01]) [0-9]{2} - (0[1-9]|1[0-2]):[0-5][0-9]:[0-5][0-9] (AM|PM)\r\n"
      "Message: ([^\r\n]*)\r\n");
  static const std::regex kBanner("\r\n(\\*[^\r\n]*\\*)\r\n");
  const std::string text = ReadFile(path);
  std::vector<std::string> records;
  auto at = text.cbegin();
  std::smatch m;
  while (at != text.cend()) {
    if (std::regex_search(at, text.cend(), m, kRecord, std::regex_constants::match_continuous)) {
      records.push_back(m[1].str() + ": " + m[7].str());
    } else if (std::regex_search(at, text.cend(), m, kBanner, std::regex_constants::match_continuous)) {
      records.push_back(m[1].str());
    } else {
      records.push_back("MALFORMED at byte " + std::to_string(at - text.cbegin()) + ": " +
                        std::string(at, text.cend()).substr(0, 120));
      break;
    }
    at = m[0].second;
  }
  return records;
}

// The banners as Records gives them.
inline const std::string kEntryBanner = std::string(29, '*') + " Hivekeep - Entry " + std::string(29, '*');
inline const std::string kExitBanner = std::string(29, '*') + " Hivekeep - Exit " + std::string(30, '*');
inline const std::string kCycleBanner = std::string(28, '*') + " Clean & Save Cycle " + std::string(28, '*');
inline const std::string kCycleEndBanner = std::string(80, '*');

// Index of the first record at or after `from` that equals `record`; -1 when none.
inline int Find(const std::vector<std::string>& records, const std::string& record, int from = 0) {
  for (int i = from; i < static_cast<int>(records.size()); ++i)
    if (records[i] == record) return i;
  return -1;
}

inline int Count(const std::vector<std::string>& records, const std::string& record) {
  int n = 0;
  for (const std::string& r : records) n += r == record;
  return n;
}

// Waits until the log holds `record` (`times` times); false after the bound.
inline bool WaitForRecord(const std::string& path, const std::string& record, int times = 1,
                          int milliseconds = kBound) {
  return WaitUntil([&] { return Count(Records(path), record) >= times; }, milliseconds);
}

}  // namespace hivekeep_test
