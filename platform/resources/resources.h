// Modules loaded from files, and the resources compiled into executables: string tables,
// message tables, type libraries (see script.h for the resource file and Resources.cmake for
// the build step).
//
// A module's resources are read from its file on disk (the .plat_rsrc section), so a process
// reads another program's strings and messages without running it, and a program reads its
// own through GetModuleHandleW(nullptr) or a null module handle. All functions here are safe
// from any thread; what a module hands out stays valid until that module is freed (the
// running executable's: for the life of the process).
#pragma once

#include <cstdarg>

#include "platform/core/module.h"
#include "platform/core/types.h"

struct HRSRC__;
using HRSRC = HRSRC__*;
using HGLOBAL = void*;
using HLOCAL = void*;
using FARPROC = void (*)();

inline constexpr LONG ERROR_BAD_EXE_FORMAT = 193;
inline constexpr LONG ERROR_MR_MID_NOT_FOUND = 317;
inline constexpr LONG ERROR_RESOURCE_DATA_NOT_FOUND = 1812;
inline constexpr LONG ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
inline constexpr LONG ERROR_RESOURCE_NAME_NOT_FOUND = 1814;
inline constexpr LONG ERROR_RESOURCE_LANG_NOT_FOUND = 1815;

// A resource type or name given by number rather than by text.
inline LPWSTR MAKEINTRESOURCEW(UINT_PTR id) {
  return reinterpret_cast<LPWSTR>(static_cast<std::uintptr_t>(static_cast<WORD>(id)));
}
inline bool IS_INTRESOURCE(LPCWSTR value) { return (reinterpret_cast<std::uintptr_t>(value) >> 16) == 0; }
#define RT_STRING MAKEINTRESOURCEW(6)
#define RT_MESSAGETABLE MAKEINTRESOURCEW(11)

inline constexpr DWORD LOAD_LIBRARY_AS_DATAFILE = 0x00000002;
inline constexpr DWORD LOAD_LIBRARY_AS_IMAGE_RESOURCE = 0x00000020;
inline constexpr DWORD LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE = 0x00000040;

// Loads a module. `fileName` is a platform path ("C:\dir\X.exe"), a host path, or a bare file
// name, which is looked for as a module of the process (the executable answers to its name
// with or without ".exe"), then in the executable's directory, the current directory and the
// system directory; a name ending in ".exe" also finds the file without it.
// With LOAD_LIBRARY_AS_DATAFILE (or _AS_IMAGE_RESOURCE, _AS_DATAFILE_EXCLUSIVE) only the
// file's resources are read: nothing of it runs. Without them the file is loaded as a shared
// object and its functions are reachable through GetProcAddress.
// Every call returns a new handle, to be released with FreeLibrary. nullptr on failure, last
// error ERROR_MOD_NOT_FOUND (no such file), ERROR_BAD_EXE_FORMAT (not a 64-bit ELF file, a
// damaged resource section, or a shared object that does not load), ERROR_INVALID_PARAMETER.
HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE reserved, DWORD flags);
HMODULE LoadLibraryW(LPCWSTR fileName);

// Releases a handle from LoadLibraryExW; its resources and functions must no longer be used.
// FALSE with ERROR_INVALID_HANDLE for any other handle.
BOOL FreeLibrary(HMODULE module);

// The address of an exported function of a module loaded as a shared object; nullptr with
// ERROR_PROC_NOT_FOUND otherwise.
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);

// Finds a resource (module nullptr: the executable). `name` and `type` are numbers
// (MAKEINTRESOURCEW), "#123", or names compared without regard to case. FindResourceW takes
// any language; FindResourceExW prefers `language`, then its primary language, then neutral.
// nullptr on failure: ERROR_RESOURCE_DATA_NOT_FOUND (the module has no resources),
// ERROR_RESOURCE_TYPE_NOT_FOUND, ERROR_RESOURCE_NAME_NOT_FOUND, ERROR_RESOURCE_LANG_NOT_FOUND,
// ERROR_MOD_NOT_FOUND (no such module).
HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type);
HRSRC FindResourceExW(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language);

// The data of a found resource: LoadResource gives a handle, LockResource its read-only bytes
// (8-byte aligned), SizeofResource their count. Nothing needs to be released.
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
LPVOID LockResource(HGLOBAL data);
DWORD SizeofResource(HMODULE module, HRSRC resource);

// Loads string `id` of the module's string table (module nullptr: the executable).
// bufferMax > 0: copies at most bufferMax - 1 characters and a terminator and returns the
// number copied. bufferMax 0: stores in *(const WCHAR**)buffer a read-only pointer to the
// string, which is NOT terminated, and returns its length. A missing (or empty) string returns
// 0, leaves an empty string in a buffer of bufferMax > 0, and sets
// ERROR_RESOURCE_NAME_NOT_FOUND (or the module's error, as for FindResourceW).
int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int bufferMax);

inline constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
inline constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
inline constexpr DWORD FORMAT_MESSAGE_FROM_STRING = 0x00000400;
inline constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x00000800;
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
inline constexpr DWORD FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x00002000;
inline constexpr DWORD FORMAT_MESSAGE_MAX_WIDTH_MASK = 0x000000FF;

// Formats message `messageId` of a module's message table (FROM_HMODULE; `source` is the
// module, nullptr the executable), of the system's error texts (FROM_SYSTEM; tried after the
// module when both are given), or the text `source` itself (FROM_STRING).
// Inserts %1 to %99 take the arguments in order, formatted as "!s!" (a string) unless the insert
// names a printf conversion (%2!d!, %3!08X!, %1!hs! / !ls! / !S! for the other string width;
// the "*" width is not supported; width and precision have at most three digits). Arguments come from the va_list, or
// with ARGUMENT_ARRAY from an array of DWORD_PTR values passed as `arguments`. IGNORE_INSERTS copies the inserts
// unchanged. Other escapes: %0 ends the message without its line break, %n is CR LF, %r CR,
// %t a tab; % followed by any other character (%% %. %! "% ") is that character. A nonzero width (MAX_WIDTH_MASK bits)
// turns the line breaks written in the text into blanks; lines are not rewrapped. 8-bit texts are UTF-8. Returns the
// number of characters stored without the terminator: into `buffer` of `size` characters, or with ALLOCATE_BUFFER into
// a new buffer of at least `size` characters whose address is stored in *(WCHAR**)buffer, released with LocalFree. An
// empty message returns 0 with last error ERROR_SUCCESS; ALLOCATE_BUFFER then stores nullptr.
// 0 on failure: ERROR_MR_MID_NOT_FOUND, ERROR_RESOURCE_TYPE_NOT_FOUND (no message table),
// ERROR_RESOURCE_LANG_NOT_FOUND, ERROR_INSUFFICIENT_BUFFER (nothing written),
// ERROR_INVALID_PARAMETER (bad flags, a malformed insert, inserts without arguments).
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer, DWORD size,
                     va_list* arguments);
// The same with 8-bit (UTF-8) text: `source` of FROM_STRING, the output, and "!s!" inserts.
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPSTR buffer, DWORD size,
                     va_list* arguments);

inline constexpr UINT LMEM_FIXED = 0x0000;
inline constexpr UINT LMEM_ZEROINIT = 0x0040;

// Memory as FormatMessage hands it out. LocalAlloc returns nullptr (ERROR_NOT_ENOUGH_MEMORY)
// when it cannot; LocalFree returns nullptr, and accepts nullptr.
HLOCAL LocalAlloc(UINT flags, std::size_t bytes);
HLOCAL LocalFree(HLOCAL memory);
