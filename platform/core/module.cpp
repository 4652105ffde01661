/*
 * Hands out module handles for the running executable and for modules registered with AddModule,
 * answers name and path queries for them, and rebuilds a command line from /proc. The executable
 * has the fixed handle 0x1000, and its path is read once from /proc/self/exe. Registered modules
 * sit in a mutex-guarded map keyed by handle, which also carries a caller-supplied context
 * pointer.
 */
#include "platform/core/module.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>

#include "platform/core/errors.h"
#include "platform/core/text.h"

namespace {

struct ModuleEntry {
  std::string path;
  void* context;
};

struct ModuleTable {
  std::mutex mutex;
  std::map<std::uintptr_t, ModuleEntry> modules;
  // Registered handles start at 0x10000 and step by 16, clear of the executable's 0x1000.
  std::uintptr_t next = 0x10000;
};

ModuleTable& Modules() {
  static auto* table = new ModuleTable;
  return *table;
}

// The executable's handle: the first entry of the table, made on first use.
constexpr std::uintptr_t kExecutable = 0x1000;

std::string ExecutablePath() {
  static const std::string path = [] {
    char buf[4096];
    // readlink does not terminate the buffer, so its returned length sizes the string; on failure
    // the path stays empty, which GetModuleFileNameW reports as ERROR_MOD_NOT_FOUND.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }();
  return path;
}

std::u16string BaseNameNoExe(const std::string& path) {
  // With no slash, find_last_of gives npos and npos + 1 wraps to 0, keeping the whole name; e.g.
  // "/opt/app/Setup.EXE" becomes "Setup".
  std::u16string name = ToUtf16(path.substr(path.find_last_of('/') + 1));
  if (name.size() > 4 && EqualNoCase(std::u16string_view(name).substr(name.size() - 4), u".exe"))
    name.resize(name.size() - 4);
  return name;
}

}  // namespace

// The program is the first object of the link map: whatever holds this function is the
// program itself.
bool PlatformLinkedIntoProgram() {
  static const bool linkedIn = [] {
    Dl_info info{};
    link_map* own = nullptr;
    // dladdr1 with RTLD_DL_LINKMAP yields the link map entry of the object containing this
    // function; only the first entry has no predecessor.
    return dladdr1(reinterpret_cast<void*>(&PlatformLinkedIntoProgram), &info, reinterpret_cast<void**>(&own),
                   RTLD_DL_LINKMAP) != 0 &&
           own != nullptr && own->l_prev == nullptr;
  }();
  return linkedIn;
}

HMODULE GetModuleHandleW(LPCWSTR name) {
  if (name == nullptr) return reinterpret_cast<HMODULE>(kExecutable);
  std::u16string wanted(WideView(name));
  // Both kinds of separator are stripped here; the second test in the loop below compares the
  // untrimmed name with a module's file name, extension included.
  wanted = wanted.substr(wanted.find_last_of(u"\\/") + 1);
  if (wanted.size() > 4 && EqualNoCase(std::u16string_view(wanted).substr(wanted.size() - 4), u".exe"))
    wanted.resize(wanted.size() - 4);
  if (EqualNoCase(wanted, BaseNameNoExe(ExecutablePath()))) return reinterpret_cast<HMODULE>(kExecutable);
  auto& t = Modules();
  std::lock_guard lock(t.mutex);
  // The map is walked in ascending handle order, so the earliest registered match wins.
  for (const auto& [handle, entry] : t.modules)
    if (EqualNoCase(wanted, BaseNameNoExe(entry.path)) ||
        EqualNoCase(std::u16string(WideView(name)), ToUtf16(entry.path.substr(entry.path.find_last_of('/') + 1))))
      return reinterpret_cast<HMODULE>(handle);
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

std::string ModulePath(HMODULE module) {
  const auto value = reinterpret_cast<std::uintptr_t>(module);
  // A null handle and the executable's handle both mean the executable.
  if (value == 0 || value == kExecutable) return ExecutablePath();
  auto& t = Modules();
  std::lock_guard lock(t.mutex);
  const auto it = t.modules.find(value);
  return it == t.modules.end() ? std::string() : it->second.path;
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
  const std::string path = ModulePath(module);
  if (path.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  const std::u16string wide = ToUtf16(path);
  if (buffer == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  CopyWide(wide, buffer, size);
  // On truncation the result is size rather than the full length, with ERROR_INSUFFICIENT_BUFFER;
  // e.g. a 10-character path with size 8 returns 8.
  if (wide.size() + 1 > size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(wide.size());
}

LPWSTR GetCommandLineW() {
  static std::u16string line = [] {
    std::string raw;
    if (FILE* f = std::fopen("/proc/self/cmdline", "rb")) {
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) raw.append(buf, n);
      std::fclose(f);
    }
    std::u16string joined;
    std::size_t start = 0;
    // Arguments are NUL-terminated, e.g. "a\0b c\0" yields a "b c"; the trailing NUL leaves start
    // equal to raw.size(), which ends the loop.
    while (start < raw.size()) {
      const std::size_t end = raw.find('\0', start);
      const std::string arg = raw.substr(start, end - start);
      if (!joined.empty()) joined += u' ';
      const bool quote = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
      if (quote) joined += u'"';
      joined += ToUtf16(arg);
      if (quote) joined += u'"';
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return joined;
  }();
  // The static string lives for the whole process, so the returned pointer stays valid.
  return line.data();
}

HMODULE AddModule(const std::string& path, void* context) {
  auto& t = Modules();
  std::lock_guard lock(t.mutex);
  const std::uintptr_t value = t.next;
  t.next += 16;
  t.modules.emplace(value, ModuleEntry{path, context});
  return reinterpret_cast<HMODULE>(value);
}

void* ModuleContext(HMODULE module) {
  auto& t = Modules();
  std::lock_guard lock(t.mutex);
  const auto it = t.modules.find(reinterpret_cast<std::uintptr_t>(module));
  return it == t.modules.end() ? nullptr : it->second.context;
}

BOOL RemoveModule(HMODULE module) {
  auto& t = Modules();
  std::lock_guard lock(t.mutex);
  // An unknown handle gives FALSE without setting the last error.
  return t.modules.erase(reinterpret_cast<std::uintptr_t>(module)) == 1 ? TRUE : FALSE;
}
