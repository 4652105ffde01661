// A registry hive kept in one SQLite database file.
//
// Tables: keys (id, parent, name, folded name, class, last write, change count), vals (key,
// folded name, name, type, data) and changes (a short journal of committed changes that change
// notification reads, in this process and in others; each row names the changed key by the ids
// of its ancestors). A key's row does not grow with its depth, and keys lie at most
// kMaxKeyDepth levels below the root, so a journal row stays small too.
// The file is in WAL mode with a busy timeout; writes begin with BEGIN IMMEDIATE, so writers in
// several processes queue instead of failing.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/registry/store.h"

namespace reg {

class SqliteHive;

// The hive at `path`, opened once per process and kept open for the life of the process
// (change notification needs a live connection). A missing file becomes a new, empty hive,
// made whole under another name and linked into place (mode PlatFileMode()). Nothing is
// created over existing files: a file that is not one of our hives (empty, another program's
// database), and a missing or empty file whose -wal exists, give ERROR_BADDB and are left
// untouched. A path below the platform root needs a trusted root (root.h), else
// ERROR_UNTRUSTED_PLATFORM_ROOT. At process exit each hive's WAL is checkpointed into its main
// file. *created (optional) tells whether this call made the file a new hive.
LSTATUS OpenHive(const std::string& path, std::shared_ptr<SqliteHive>* out, bool* created = nullptr);

// The hive as a store.
std::shared_ptr<Store> StoreOf(const std::shared_ptr<SqliteHive>& hive);

// The hive behind a store, or nullptr when the store is something else.
SqliteHive* AsHive(Store* store);

// The live file of a hive.
const std::string& HivePath(const SqliteHive& hive);

// Writes `key` and everything below it into a new, compacted hive file at `target`, which must
// not exist (ERROR_ALREADY_EXISTS).
LSTATUS SaveHive(SqliteHive& hive, const Node& key, const std::string& target);

// RegReadKeysBelowW on a key of the hive, in one read transaction.
LSTATUS ReadKeysBelow(SqliteHive& hive, const Node& key, DWORD depth, const std::u16string& valueName,
                      std::vector<RegKeyBelow>* out);

// One edit of ApplyEdits: what RegEdit says, on a path below the hive's root. `name` and `data`
// refer to the caller's storage.
struct HiveEdit {
  RegEdit::Kind kind = RegEdit::Kind::kCreateKey;
  Path path;
  std::u16string_view name;
  DWORD type = REG_NONE;
  std::span<const BYTE> data;
};

// Applies the edits `forEach` gives (it calls its argument with each edit in order until that
// returns false) in one write transaction: all of them or, on the first failure, none. Each
// edit is carried out by the same steps as the single call (Create, Delete with its tree,
// SetValue, DeleteValue), so last-write times and change notification follow as for them; a
// deleted key or value that is not there is no failure. Watchers see one commit. No edit is
// kept after it is applied.
using HiveEditSource = std::function<void(const std::function<bool(const HiveEdit&)>&)>;
LSTATUS ApplyEdits(SqliteHive& hive, const HiveEditSource& forEach);

// Checks that `path` is a sound hive file: ERROR_FILE_NOT_FOUND, ERROR_BADDB or ERROR_SUCCESS.
// Opens it read-only and writes nothing.
LSTATUS CheckHiveFile(const std::string& path, std::string* why);

// The live file of a hive of HKEY_LOCAL_MACHINE ("SYSTEM", "SOFTWARE") under the current root.
std::string HiveFilePath(const std::u16string& hiveName);

// Opens `path`, a file that is to become a live hive, for reading: without following a link and
// without blocking (a FIFO does not hang), and only when the open file is a regular file owned
// by the platform root's owner or by root that neither its group nor others may write.
// ERROR_SUCCESS with *fd; ERROR_FILE_NOT_FOUND or ERROR_ACCESS_DENIED with *why.
LSTATUS OpenReplacementFile(const std::string& path, int* fd, std::string* why);

// Records that the next start replaces the hive's live file with `newFile`, the live file
// moving to `oldFile` (host paths, not the same). The record is a small file beside the live
// file, written whole (and synced) or not at all. ERROR_CANTWRITE also while a replacement an
// earlier start could not finish is pending, or another process records or carries out one
// (replace.cpp).
LSTATUS RecordReplacement(const SqliteHive& hive, const std::string& newFile, const std::string& oldFile);

// Carries out a recorded replacement of the hive "SYSTEM" or "SOFTWARE" of the current root,
// before any process opens it, as a journaled transaction (replace.cpp): after a crash at any
// point the next call finishes or undoes it. A request whose new file is refused
// (OpenReplacementFile), missing or damaged is dropped and the live hive stays; a step that
// fails (a full disk) leaves the live hive and the old file as they were and the request for
// the next start. ERROR_BUSY, with nothing touched, while another process records or carries
// out a replacement of the hive. *report says what was done and why, a line each;
// ERROR_SUCCESS also when there was nothing to do (then *report is empty).
LSTATUS ApplyReplacement(const std::u16string& hiveName, std::string* report);

}  // namespace reg
