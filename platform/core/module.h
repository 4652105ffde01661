// Modules: the running executable and files loaded as modules (resources, in-process servers).
#pragma once

#include <string>

#include "platform/core/types.h"

struct HINSTANCE__;
using HMODULE = HINSTANCE__*;
using HINSTANCE = HMODULE;

// nullptr: the running executable. A name: the executable when it is the program's file name,
// with or without ".exe" and in any case ("Postwarden.exe" finds the program Postwarden), or
// a module entered with AddModule whose file name matches. nullptr with ERROR_MOD_NOT_FOUND
// otherwise. The handle stays valid for the life of the process (or until RemoveModule).
HMODULE GetModuleHandleW(LPCWSTR name);

// The full host path of `module` (nullptr: the executable), as a wide string with terminator.
// Returns its length; when it does not fit, writes `size` - 1 characters and a terminator,
// returns `size` and sets ERROR_INSUFFICIENT_BUFFER. 0 with ERROR_MOD_NOT_FOUND for an
// unknown handle.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size);

// The host path of a module; empty for an unknown handle.
std::string ModulePath(HMODULE module);

// Whether the platform layer is linked into the program itself (the plat_static library)
// rather than loaded as libplat.so. Such a program cannot load code modules (they link
// libplat.so, and would run on a second platform layer) or find what lies beside libplat.
bool PlatformLinkedIntoProgram();

// The process's command line as one wide string: the program's path and its arguments joined
// by blanks, each one that holds a blank or is empty in double quotes. The string belongs to
// the platform and lives as long as the process.
LPWSTR GetCommandLineW();

// Enters a module file into the module table (used by library loading) and returns its handle;
// `context` is kept for the loader's own use (a dlopen handle, parsed resources...).
HMODULE AddModule(const std::string& path, void* context);
// The context given to AddModule, or nullptr.
void* ModuleContext(HMODULE module);
// Removes a module entered with AddModule. FALSE for an unknown handle or the executable.
BOOL RemoveModule(HMODULE module);
