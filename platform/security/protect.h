// Data protection: secrets sealed under a key that only this machine, or only the nodes of
// one cluster, hold (authenticated encryption with libsodium secret boxes).
//
// Keys are files of 32 random bytes, mode 0600:
// - the machine key, $PLAT_ROOT/system32/config/MachineKey, created on first use; when
//   several processes race to create it, all of them end up using the one that won;
// - a shared key at a path the caller names (the cluster key, which every node holds); it is
//   never created implicitly, because a node that invented its own would seal data no other
//   node can read. CreateProtectKeyFile makes one.
//
// A protected blob names its format and the key it was sealed under, so a blob that was cut,
// changed, comes from elsewhere or belongs to another key is refused, each with its own code.
// A blob may also be bound to a context (what the secret is for, say the server and user an
// account belongs to): the context is authenticated with the blob but not stored in it, and the
// blob opens only when the same context is given again. Blobs sealed without a context (all
// blobs of earlier versions) open whatever context is given.
//
// All functions are safe from any thread and from several processes at once. Outputs are
// written only on success.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "platform/core/types.h"

// Error numbers besides those of errors.h, with the values the platform gives them.
inline constexpr LONG NTE_BAD_DATA = static_cast<LONG>(0x80090005);       // blob changed or cut
inline constexpr LONG NTE_BAD_KEY = static_cast<LONG>(0x80090003);        // key file not a key
inline constexpr LONG NTE_BAD_KEY_STATE = static_cast<LONG>(0x8009000B);  // blob of another key

// Seals `data` into a new blob under the key named by `keyFile` (empty: the machine key).
// ERROR_SUCCESS, *blob holds the blob;
// ERROR_FILE_NOT_FOUND: the named key file does not exist;
// ERROR_ACCESS_DENIED: the key cannot be read, or the machine key cannot be created;
// ERROR_UNTRUSTED_PLATFORM_ROOT: the root or the machine key belongs to another user or is
// writable by others (see platform/core/root.h);
// NTE_BAD_KEY: the key file is not 32 bytes, or not a regular file;
// ERROR_INVALID_PARAMETER: `blob` is null or `data` too large; ERROR_NOT_ENOUGH_MEMORY.
LONG ProtectData(std::span<const BYTE> data, std::vector<BYTE>* blob, const std::string& keyFile = {},
                 std::span<const BYTE> context = {});

// Opens a blob made by ProtectData under the same key. ERROR_SUCCESS, *data holds the data;
// ERROR_INVALID_DATA: too short or not in a known format (cut, or not a protected blob);
// NTE_BAD_KEY_STATE: sealed under another key;
// NTE_BAD_DATA: the blob was changed or cut, or was bound to another context (it fails its
// authentication);
// the key errors of ProtectData; ERROR_INVALID_PARAMETER: `data` is null.
LONG UnprotectData(std::span<const BYTE> blob, std::vector<BYTE>* data, const std::string& keyFile = {},
                   std::span<const BYTE> context = {});

// Creates a key file of fresh random bytes at `path` (its directory must exist), mode 0600.
// ERROR_SUCCESS; ERROR_FILE_EXISTS: a file is there already and is left as it is;
// ERROR_ACCESS_DENIED or ERROR_PATH_NOT_FOUND when it cannot be written.
LONG CreateProtectKeyFile(const std::string& path);

// The path of the machine key.
std::string MachineKeyPath();

// An English description of the codes above (and, through ErrorText, of any other).
std::string ProtectErrorText(LONG code);
