// The platform root: every file the platform keeps lives below $PLAT_ROOT.
//
//   system directory          $PLAT_ROOT/system32
//   registry hives            $PLAT_ROOT/system32/config/SYSTEM, .../SOFTWARE
//   event logs                $PLAT_ROOT/system32/winevt/
//   the system drive "C:"     $PLAT_ROOT
//   runtime endpoints         $PLAT_ROOT/run/
//
// The root is read from the environment on every call, so a test that points PLAT_ROOT
// elsewhere sees the new place at once.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/types.h"

// $PLAT_ROOT, or /var/lib/plat for root and $HOME/.local/state/plat for other users.
std::string PlatRoot();

// PlatRoot() + "/" + relative.
std::string PlatPath(std::string_view relative);

// Creates `dir` and its missing parents with `mode`. Returns false when it cannot.
bool MakeDirectories(const std::string& dir, unsigned mode = 0755);

// A path as the programs write it ("C:\TeskRegBackup\System", "<system dir>\Hiveswap.dll")
// turned into a host path: a leading drive "C:" (any letter) becomes the root, backslashes
// become slashes.
std::string HostPath(std::u16string_view path);

// The system directory, $PLAT_ROOT/system32, created when missing. Writes it with a
// terminator into `buffer` of `size` characters and returns its length; when it does not fit,
// writes nothing and returns the size needed including the terminator. 0 on failure.
UINT GetSystemDirectoryW(LPWSTR buffer, UINT size);

// The computer name: the host name up to its first dot, upper case, at most 15 characters.
// On input *size is the buffer's capacity in characters; on success *size is the length
// without the terminator. Too small: FALSE, last error ERROR_BUFFER_OVERFLOW, *size = needed
// length including the terminator.
BOOL GetComputerNameW(LPWSTR buffer, DWORD* size);
