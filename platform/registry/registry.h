// The registry: HKEY_LOCAL_MACHINE with the hives SYSTEM and SOFTWARE (one SQLite database
// each, below $PLAT_ROOT/system32/config), HKEY_CLASSES_ROOT as the view of
// HKEY_LOCAL_MACHINE\SOFTWARE\Classes, and on a cluster node HKEY_LOCAL_MACHINE\Cluster.
//
// Results are platform error numbers. Key and value names are case-insensitive and
// case-preserving; subkeys and values enumerate in case-insensitive name order. A key name is
// at most 255 characters, a value name at most 16,383. A handle carries the access it was
// opened with: a value read needs KEY_QUERY_VALUE, a value write or delete KEY_SET_VALUE,
// enumerating subkeys KEY_ENUMERATE_SUB_KEYS, a notification KEY_NOTIFY (ERROR_ACCESS_DENIED
// otherwise). A handle to a key deleted since it was opened gives ERROR_KEY_DELETED.
// Every call is one transaction; all functions are safe from any thread and any number of
// processes.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/core/errors.h"
#include "platform/core/types.h"

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000000u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u)))

inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

inline constexpr REGSAM DELETE = 0x00010000;
inline constexpr REGSAM READ_CONTROL = 0x00020000;
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_EXECUTE = KEY_READ;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;
inline constexpr REGSAM MAXIMUM_ALLOWED = 0x02000000;

inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_OPTION_VOLATILE = 1;
inline constexpr DWORD REG_OPTION_BACKUP_RESTORE = 4;

inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

inline constexpr DWORD REG_NOTIFY_CHANGE_NAME = 0x1;
inline constexpr DWORD REG_NOTIFY_CHANGE_ATTRIBUTES = 0x2;
inline constexpr DWORD REG_NOTIFY_CHANGE_LAST_SET = 0x4;
inline constexpr DWORD REG_NOTIFY_CHANGE_SECURITY = 0x8;

inline constexpr DWORD kMaxKeyNameLength = 255;
inline constexpr DWORD kMaxValueNameLength = 16383;
// A key lies at most this many levels below the root of its hive (HKEY_LOCAL_MACHINE\SOFTWARE\A
// is at level 1); creating one deeper gives ERROR_INVALID_PARAMETER.
inline constexpr DWORD kMaxKeyDepth = 512;

// Opens root\subKey (nullptr or "" opens a new handle to root itself). A trailing backslash is
// allowed; a leading one or an empty component in the middle gives ERROR_BAD_PATHNAME.
// ERROR_FILE_NOT_FOUND when the key does not exist; ERROR_BADDB when its hive file is damaged
// (the file is left as it is). On success *result is a new handle the caller closes.
LSTATUS RegOpenKeyExW(HKEY root, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result);

// Opens root\subKey, creating it and any missing keys above it. *disposition (optional) tells
// REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY. REG_OPTION_BACKUP_RESTORE needs
// SeBackupPrivilege or SeRestorePrivilege enabled (ERROR_PRIVILEGE_NOT_HELD) and then grants
// all access; REG_OPTION_VOLATILE is not supported (ERROR_NOT_SUPPORTED). New keys directly
// below HKEY_LOCAL_MACHINE are refused (ERROR_ACCESS_DENIED), and so is a key of a hive more
// than kMaxKeyDepth levels deep (ERROR_INVALID_PARAMETER; none of the missing keys is made).
LSTATUS RegCreateKeyExW(HKEY root, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options, REGSAM access,
                        const SECURITY_ATTRIBUTES* security, PHKEY result, LPDWORD disposition);

// Closes a handle; ends its pending change notifications (their events are signalled).
// ERROR_INVALID_HANDLE for anything not open. Closing a predefined root does nothing.
LSTATUS RegCloseKey(HKEY key);

// Reads a value (nullptr or "" is the default value). data nullptr with cbData: *cbData = the
// size in bytes. data with *cbData too small: ERROR_MORE_DATA, *cbData = the size, data not
// written. data without cbData: ERROR_INVALID_PARAMETER. *type (optional) = the stored type.
// The bytes come back exactly as stored (no terminator is added).
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD cbData);

// Ours, for a value read once: RegOpenKeyExW of root\subKey and RegQueryValueExW of its value
// `valueName` in one, read in one transaction without a handle. On success *type and *data
// hold the value's type and its bytes as stored. Errors as those two calls give them
// (ERROR_FILE_NOT_FOUND for a missing key or value).
LSTATUS RegQueryKeyValueW(HKEY root, LPCWSTR subKey, LPCWSTR valueName, DWORD* type, std::vector<BYTE>* data);

// Stores `cbData` bytes of `data` exactly as given, with `type` (REG_NONE ... REG_QWORD); the
// type is not checked against the size. data nullptr with cbData > 0: ERROR_INVALID_PARAMETER.
LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD cbData);

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName);

// Deletes key\subKey, which must have no subkeys (ERROR_ACCESS_DENIED otherwise, and nothing
// changes). subKey "" deletes `key` itself. Predefined roots and hive roots cannot be deleted.
LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey);

// Deletes key\subKey with everything below it, in one transaction. subKey nullptr deletes
// everything below `key` (its subkeys and values) and keeps `key`.
LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey);

// Deletes key\subKey with everything below it and the key itself.
DWORD SHDeleteKeyW(HKEY key, LPCWSTR subKey);

// The name of subkey `index` in name order. *cchName is the capacity of `name` in characters
// including the terminator; on success it becomes the length without. ERROR_NO_MORE_ITEMS past
// the end; ERROR_MORE_DATA when the name does not fit (nothing written). keyClass, cchClass
// and lastWriteTime are optional. `index` is a position in the key's contents at the time of
// the call, also when they changed since the last call; a handle remembers where its walk
// stands, so that a walk by ascending index (or asking for the same index again) costs the
// same at every step.
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD cchName, LPDWORD reserved, LPWSTR keyClass,
                      LPDWORD cchClass, FILETIME* lastWriteTime);

// Value `index` in name order: name as for RegEnumKeyExW, type and data as for
// RegQueryValueExW. ERROR_MORE_DATA when the name or the data does not fit (nothing written;
// *cbData then holds the size of the data). Walks as RegEnumKeyExW's.
LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR name, LPDWORD cchName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                      LPDWORD cbData);

// Counts and maxima of a key; every pointer is optional. Lengths are in characters without
// the terminator; the longest value data in bytes.
LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, LPDWORD cchClass, LPDWORD reserved, LPDWORD subKeys,
                         LPDWORD maxSubKeyLen, LPDWORD maxClassLen, LPDWORD values, LPDWORD maxValueNameLen,
                         LPDWORD maxValueLen, LPDWORD cbSecurityDescriptor, FILETIME* lastWriteTime);

// Asks to be told of the next change to `key` (or, with watchSubtree, below it) of the kinds in
// `filter`: REG_NOTIFY_CHANGE_NAME (subkeys created or deleted, the key deleted),
// REG_NOTIFY_CHANGE_LAST_SET (values set or deleted). Asynchronous: returns at once and
// signals `event` once, when such a change is committed by any process, or when the handle is
// closed. Synchronous (async FALSE, event nullptr): returns when the change happens.
LSTATUS RegNotifyChangeKeyValue(HKEY key, BOOL watchSubtree, DWORD filter, HANDLE event, BOOL async);

// Saves `key` and everything below it into a new hive file `file` (a platform path; the file
// must not exist: ERROR_ALREADY_EXISTS), compacted. Needs SeBackupPrivilege enabled
// (ERROR_PRIVILEGE_NOT_HELD).
LSTATUS RegSaveKeyW(HKEY key, LPCWSTR file, const SECURITY_ATTRIBUTES* security);

// Records that at the next start (`plat boot`) the hive whose root is key\subKey is replaced:
// its live file moves to `oldFile` and `newFile` becomes the live hive. Needs
// SeRestorePrivilege enabled (ERROR_PRIVILEGE_NOT_HELD). `newFile` must be a sound hive file
// (ERROR_FILE_NOT_FOUND, ERROR_BADDB); key\subKey must be a hive root (ERROR_INVALID_PARAMETER).
LSTATUS RegReplaceKeyW(HKEY key, LPCWSTR subKey, LPCWSTR newFile, LPCWSTR oldFile);

// Ours, for tools that print a value under its own name: the name of the value `valueName` of
// `key` as it is stored (its case may differ from the name asked for), by one look-up instead
// of a walk of the key's values. Errors as RegQueryValueExW.
LSTATUS RegQueryValueNameW(HKEY key, LPCWSTR valueName, std::u16string* storedName);

// Ours, for walks of a whole tree (the device tree): one key that RegReadKeysBelowW found.
struct RegKeyBelow {
  std::u16string path;    // below the key walked, with its names as stored (A\B\C)
  bool hasValue = false;  // the key holds the value asked for; then its type and data
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

// Ours: every key `depth` levels below `key` (1: its subkeys), in name order level by level as
// a walk of nested enumerations finds them, each with the value `valueName` when it has one,
// all read in one transaction: a walk of thousands of keys costs one read of each instead of a
// transaction and a handle per step. *out is cleared first. Needs KEY_ENUMERATE_SUB_KEYS and
// KEY_QUERY_VALUE; depth 0 gives ERROR_INVALID_PARAMETER; a key outside the hives (the cluster
// database, HKEY_LOCAL_MACHINE itself) ERROR_NOT_SUPPORTED.
LSTATUS RegReadKeysBelowW(HKEY key, DWORD depth, LPCWSTR valueName, std::vector<RegKeyBelow>* out);

// Ours, for bulk loads (plat reg import): one change of a list that RegApplyEditsW applies.
// `root` is HKEY_LOCAL_MACHINE or HKEY_CLASSES_ROOT; `subKey` a path below it as for
// RegCreateKeyExW.
struct RegEdit {
  enum class Kind {
    kCreateKey,    // opens root\subKey, creating it and any missing keys above it
    kDeleteTree,   // deletes root\subKey with everything below it; a missing key is no error
    kSetValue,     // stores `data` with `type` as the value `valueName` of root\subKey, creating the key
    kDeleteValue,  // deletes the value `valueName` of root\subKey; a missing value or key is no error
  };
  Kind kind = Kind::kCreateKey;
  HKEY root = nullptr;
  std::u16string subKey;
  std::u16string valueName;  // "" is the default value
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

// Ours: applies `edits` in order, those of one hive in one transaction, so that a hive takes
// all of its edits or none, and every other process sees them at once. First every edit is
// checked (its root, path and value name as the single calls check them, its hive opened, no
// hive root deleted); a fault there changes nothing. Then the hives are written one after
// another, in the order of their first edits; a failure while writing one leaves that hive as
// it was, but hives written before it keep their edits. Change notifications and last-write
// times follow as for the single calls. Keys below HKEY_LOCAL_MACHINE\Cluster (the cluster
// database, which offers no such transaction) give ERROR_NOT_SUPPORTED before anything is
// written. On failure *failedEdit (optional) is the index of the edit at fault and
// *hivesWritten (optional) the number of hives that were written whole before it (0 when
// nothing changed). Safe from any thread and any number of processes.
LSTATUS RegApplyEditsW(const std::vector<RegEdit>& edits, std::size_t* failedEdit, std::size_t* hivesWritten = nullptr);

// Ours, for loads too large to hold as a list: the same, with the edits given by `forEach`,
// which calls its argument with each edit in order until that returns false. It is called
// once to check the edits and once more for each hive written, and must give the same edits
// every time. *failedEdit counts the edits given before the one at fault.
using RegEditSource = std::function<void(const std::function<bool(const RegEdit&)>&)>;
LSTATUS RegApplyEditsW(const RegEditSource& forEach, std::size_t* failedEdit, std::size_t* hivesWritten = nullptr);
