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
//
// Trust. Whoever can put files below the root decides which programs the platform starts
// (LocalServer32 in a hive) and reads every setting, so the root is never a directory another
// user could have made first:
// - without PLAT_ROOT, root uses /var/lib/plat and every other user $HOME/.local/state/plat;
//   without HOME the home directory of the user database, and with none of these there is no
//   root (PlatRoot() is empty) and PreparePlatRoot fails. There is no shared fallback.
// - the root, its run/ directory and the machine key are refused (ERROR_UNTRUSTED_PLATFORM_ROOT)
//   when they are owned by anyone but the caller or root, or when others (not owner, not
//   group) may write to them.
// - files the platform creates below the root (hives with their -wal/-shm, event logs, keys)
//   are 0600 and its directories 0700, so that no other user reads the settings or the log.
//   A root whose group may write to it is shared with that group on purpose: then files are
//   0660 and directories 0770. Key files (security/protect.h) stay 0600 either way.
// A test's root from mkdtemp (0700, owned by the caller) is trusted and private.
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

// Checks an existing file or directory against the trust rule above: ERROR_SUCCESS;
// ERROR_FILE_NOT_FOUND when it does not exist; ERROR_UNTRUSTED_PLATFORM_ROOT with *why (when
// given) naming the path and the owner or mode that is wrong.
LONG CheckTrusted(const std::string& path, std::string* why = nullptr);

// Creates the root when missing (PlatDirectoryMode) and checks that it can be trusted.
// ERROR_SUCCESS, ERROR_UNTRUSTED_PLATFORM_ROOT (also when there is no root) or
// ERROR_ACCESS_DENIED when it cannot be created; *why (when given) says what is wrong.
LONG PreparePlatRoot(std::string* why = nullptr);

// PreparePlatRoot() when `path` lies below the root; ERROR_SUCCESS for a path elsewhere.
LONG PrepareRootOf(const std::string& path, std::string* why = nullptr);

// PlatPath(relative) as a directory: prepares the root, then creates the directory and its
// missing parents below the root with PlatDirectoryMode(). Returns false when it cannot.
bool MakePlatDirectory(std::string_view relative);

// Modes for what the platform creates below the root (see Trust above).
unsigned PlatFileMode();
unsigned PlatDirectoryMode();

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
