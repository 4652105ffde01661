// Process token privileges, carried by Linux capabilities.
//
// A privilege is held when its capability is in the process's permitted set, and enabled when
// the process has enabled it through AdjustTokenPrivileges (which raises the capability into
// the effective set). A process starts with every privilege disabled, whatever it holds.
//   SeBackupPrivilege   CAP_DAC_READ_SEARCH
//   SeRestorePrivilege  CAP_DAC_OVERRIDE
//   SeShutdownPrivilege CAP_SYS_BOOT
// All functions are safe from any thread; the token, like the process, is shared by all.
#pragma once

#include "platform/core/handles.h"
#include "platform/core/types.h"

inline constexpr DWORD TOKEN_ADJUST_PRIVILEGES = 0x0020;
inline constexpr DWORD TOKEN_QUERY = 0x0008;
inline constexpr DWORD SE_PRIVILEGE_ENABLED = 0x00000002;

inline constexpr const WCHAR* SE_BACKUP_NAME = u"SeBackupPrivilege";
inline constexpr const WCHAR* SE_RESTORE_NAME = u"SeRestorePrivilege";
inline constexpr const WCHAR* SE_SHUTDOWN_NAME = u"SeShutdownPrivilege";

struct LUID_AND_ATTRIBUTES {
  LUID Luid;
  DWORD Attributes;
};

struct TOKEN_PRIVILEGES {
  DWORD PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[1];
};

// A pseudo handle for the calling process; closing it does nothing.
HANDLE GetCurrentProcess();

// A handle to the process's token (close it with CloseHandle). FALSE with
// ERROR_INVALID_HANDLE unless `process` is GetCurrentProcess().
BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, HANDLE* token);

// The LUID of a privilege by name (systemName must be null). FALSE with ERROR_NO_SUCH_PRIVILEGE
// for a name it does not know.
BOOL LookupPrivilegeValueW(LPCWSTR systemName, LPCWSTR name, LUID* luid);

// Enables or disables the privileges in `newState` (or, with disableAll, disables every
// privilege). Returns TRUE when the call was well formed; GetLastError() then tells
// ERROR_SUCCESS, or ERROR_NOT_ALL_ASSIGNED when a privilege to enable is not held (that one
// stays disabled). previousState and returnLength are not supported and must be null.
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, const TOKEN_PRIVILEGES* newState, DWORD bufferLength,
                           TOKEN_PRIVILEGES* previousState, DWORD* returnLength);

// For the platform's own checks: true when the named privilege is enabled in this process.
bool IsPrivilegeEnabled(LPCWSTR name);
