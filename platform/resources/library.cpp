/*
 * Implements module loading on top of dlopen and keeps the resource images the resource functions
 * read. LoadLibraryExW resolves a name to a file, reads and parses its resource section, opens it
 * with dlopen unless only data was asked for, and registers it under one mutex in a handle-keyed
 * map; FreeLibrary and GetProcAddress look handles up in that map. ModuleImage serves both these
 * modules and modules known only by path, reading and caching the latter's images on first use.
 */
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>

#include "platform/core/errors.h"
#include "platform/core/module.h"
#include "platform/core/root.h"
#include "platform/core/text.h"
#include "platform/resources/elf_section.h"
#include "platform/resources/module_image.h"
#include "platform/resources/resources.h"

namespace {

// A module loaded by LoadLibraryExW: its file, its resources (nullptr when it has none) and,
// unless it was loaded as a data file, its dlopen handle.
struct LoadedModule {
  std::string path;
  std::unique_ptr<res::Image> image;
  void* shared = nullptr;
};

struct Modules {
  std::mutex mutex;
  // Owns each module loaded here until FreeLibrary removes it.
  std::map<HMODULE, std::unique_ptr<LoadedModule>> loaded;
  // Images of modules not loaded here (the executable, modules others entered), by path.
  std::map<std::string, std::unique_ptr<res::Image>> byPath;
};

Modules& State() {
  // Allocated once and never deleted, so the state stays usable from code that runs during static
  // destruction.
  static auto* state = new Modules;
  return *state;
}

bool IsFile(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Keeps the trailing slash: "/a/b/x.so" gives "/a/b/"; a path without '/' gives "" since npos + 1
// wraps to 0.
std::string DirectoryOf(const std::string& path) { return path.substr(0, path.find_last_of('/') + 1); }

// The file itself, or for "X.exe" the program X.
std::string ExistingVariant(const std::string& path) {
  if (IsFile(path)) return path;
  const std::size_t n = path.size();
  // n > 4 keeps the stripped name from being empty.
  if (n > 4 && EqualNoCase(ToUtf16(path.substr(n - 4)), u".exe") && IsFile(path.substr(0, n - 4)))
    return path.substr(0, n - 4);
  return {};
}

std::string ResolveModulePath(std::u16string_view name) {
  const bool hasDirectory =
      name.find_first_of(u"\\/") != std::u16string_view::npos || (name.size() >= 2 && name[1] == u':');
  if (hasDirectory) return ExistingVariant(HostPath(name));
  const std::u16string copy(name);
  // A module already known under that name gives its own path before any search.
  if (HMODULE known = GetModuleHandleW(copy.c_str())) return ModulePath(known);
  char cwd[4096];
  const std::string here = getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) + "/" : std::string();
  const std::string file = ToUtf8(name);
  // Searched in order, first hit wins: the executable's directory, the working directory, then the
  // platform's system32. If getcwd fails, `here` is empty and the name is tried as a relative
  // path.
  for (const std::string& dir : {DirectoryOf(ModulePath(nullptr)), here, PlatPath("system32/")}) {
    if (const std::string found = ExistingVariant(dir + file); !found.empty()) return found;
  }
  return {};
}

// Reads the resource section of `path`. A file without one gives an empty image pointer.
LONG ReadImage(const std::string& path, std::unique_ptr<res::Image>* image) {
  std::vector<BYTE> bytes;
  const LONG status = res::ReadElfSection(path, res::kResourceSection, &bytes);
  // A missing file is reported as a missing module; other read errors pass through.
  if (status != ERROR_SUCCESS) return status == ERROR_FILE_NOT_FOUND ? ERROR_MOD_NOT_FOUND : status;
  // No resource section leaves *image null and still succeeds.
  if (bytes.empty()) return ERROR_SUCCESS;
  *image = res::Image::Parse(bytes.data(), bytes.size());
  return *image ? ERROR_SUCCESS : ERROR_BAD_EXE_FORMAT;
}

HMODULE Fail(LONG error) {
  SetLastError(static_cast<DWORD>(error));
  return nullptr;
}

}  // namespace

HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE reserved, DWORD flags) {
  constexpr DWORD kDataFlags =
      LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE | LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE;
  // Only the data-file flags are accepted; any other bit, a reserved handle or an empty name is an
  // invalid parameter.
  if (fileName == nullptr || *fileName == 0 || reserved != nullptr || (flags & ~kDataFlags) != 0)
    return Fail(ERROR_INVALID_PARAMETER);
  auto module = std::make_unique<LoadedModule>();
  module->path = ResolveModulePath(WideView(fileName));
  if (module->path.empty()) return Fail(ERROR_MOD_NOT_FOUND);
  // The resource section is read and checked before dlopen, so a damaged image fails without any
  // of the module's code being loaded.
  if (const LONG status = ReadImage(module->path, &module->image); status != ERROR_SUCCESS) return Fail(status);
  if ((flags & kDataFlags) == 0) {
    // Code modules link libplat.so: in a program with the platform layer linked in, they would
    // run on a second one, with its own handles and state.
    if (PlatformLinkedIntoProgram()) return Fail(ERROR_NOT_SUPPORTED);
    module->shared = dlopen(module->path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module->shared == nullptr) return Fail(ERROR_BAD_EXE_FORMAT);
  }
  auto& state = State();
  // The lock covers only registration; resolving, reading and dlopen run without it.
  std::lock_guard lock(state.mutex);
  const HMODULE handle = AddModule(module->path, module.get());
  state.loaded.emplace(handle, std::move(module));
  return handle;
}

HMODULE LoadLibraryW(LPCWSTR fileName) { return LoadLibraryExW(fileName, nullptr, 0); }

BOOL FreeLibrary(HMODULE module) {
  std::unique_ptr<LoadedModule> gone;
  {
    auto& state = State();
    std::lock_guard lock(state.mutex);
    const auto it = state.loaded.find(module);
    if (it == state.loaded.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    gone = std::move(it->second);
    state.loaded.erase(it);
    RemoveModule(module);
  }
  // dlclose runs after the lock is released, so teardown code in the module that calls these
  // functions does not block on the same mutex.
  if (gone->shared != nullptr) dlclose(gone->shared);
  return TRUE;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
  void* shared = nullptr;
  {
    auto& state = State();
    std::lock_guard lock(state.mutex);
    // Data-file modules keep a null handle, so they, like unknown handles, end in
    // ERROR_PROC_NOT_FOUND.
    if (const auto it = state.loaded.find(module); it != state.loaded.end()) shared = it->second->shared;
  }
  void* symbol = shared != nullptr && procName != nullptr ? dlsym(shared, procName) : nullptr;
  if (symbol == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(symbol);
}

namespace res {

const Image* ModuleImage(HMODULE module, LONG* error) {
  auto& state = State();
  std::lock_guard lock(state.mutex);
  const Image* image = nullptr;
  if (const auto it = state.loaded.find(module); it != state.loaded.end()) {
    image = it->second->image.get();
  } else {
    const std::string path = ModulePath(module);
    if (path.empty()) return *error = ERROR_MOD_NOT_FOUND, nullptr;
    auto cached = state.byPath.find(path);
    if (cached == state.byPath.end()) {
      std::unique_ptr<Image> read;
      if (const LONG status = ReadImage(path, &read); status != ERROR_SUCCESS) return *error = status, nullptr;
      // A null image (no section) is cached too, so each path is read once; entries in byPath are
      // never removed.
      cached = state.byPath.emplace(path, std::move(read)).first;
    }
    image = cached->second.get();
  }
  // A module without a resource section reports ERROR_RESOURCE_DATA_NOT_FOUND.
  if (image == nullptr) *error = ERROR_RESOURCE_DATA_NOT_FOUND;
  return image;
}

}  // namespace res
