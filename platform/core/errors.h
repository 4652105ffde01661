// Platform error numbers and HRESULT values, with their usual names.
#pragma once

#include <string>

#include "platform/core/types.h"

// ERROR_SUCCESS and NO_ERROR are two names for 0. ErrorText gives the same success text for both,
// and HRESULT_FROM_WIN32 maps 0 to S_OK.
inline constexpr LONG ERROR_SUCCESS = 0;
inline constexpr LONG NO_ERROR = 0;
inline constexpr LONG ERROR_INVALID_FUNCTION = 1;
inline constexpr LONG ERROR_FILE_NOT_FOUND = 2;
inline constexpr LONG ERROR_PATH_NOT_FOUND = 3;
inline constexpr LONG ERROR_ACCESS_DENIED = 5;
inline constexpr LONG ERROR_INVALID_HANDLE = 6;
inline constexpr LONG ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr LONG ERROR_INVALID_DATA = 13;
inline constexpr LONG ERROR_OUTOFMEMORY = 14;
inline constexpr LONG ERROR_WRITE_FAULT = 29;
inline constexpr LONG ERROR_READ_FAULT = 30;
inline constexpr LONG ERROR_NOT_SUPPORTED = 50;
inline constexpr LONG ERROR_FILE_EXISTS = 80;
inline constexpr LONG ERROR_INVALID_PARAMETER = 87;
inline constexpr LONG ERROR_BROKEN_PIPE = 109;
// Several numbers here, such as this one, ERROR_CALL_NOT_IMPLEMENTED and the pipe states, have no
// entry in ErrorText and get its unknown text. For example, 111 gives "Unknown error 0x0000006F".
inline constexpr LONG ERROR_BUFFER_OVERFLOW = 111;
inline constexpr LONG ERROR_DISK_FULL = 112;
inline constexpr LONG ERROR_CALL_NOT_IMPLEMENTED = 120;
inline constexpr LONG ERROR_SEM_TIMEOUT = 121;
inline constexpr LONG ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr LONG ERROR_INVALID_NAME = 123;
inline constexpr LONG ERROR_INVALID_LEVEL = 124;
inline constexpr LONG ERROR_MOD_NOT_FOUND = 126;
inline constexpr LONG ERROR_PROC_NOT_FOUND = 127;
inline constexpr LONG ERROR_BAD_PATHNAME = 161;
inline constexpr LONG ERROR_BUSY = 170;
inline constexpr LONG ERROR_ALREADY_EXISTS = 183;
inline constexpr LONG ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr LONG ERROR_BAD_PIPE = 230;
inline constexpr LONG ERROR_PIPE_BUSY = 231;
inline constexpr LONG ERROR_NO_DATA = 232;
inline constexpr LONG ERROR_PIPE_NOT_CONNECTED = 233;
inline constexpr LONG ERROR_MORE_DATA = 234;
// Shares the error-number space with the ERROR_ values, so ErrorText looks it up in the same
// table.
inline constexpr LONG WAIT_TIMEOUT = 258;
inline constexpr LONG ERROR_NO_MORE_ITEMS = 259;
inline constexpr LONG ERROR_PIPE_CONNECTED = 535;
inline constexpr LONG ERROR_PIPE_LISTENING = 536;
inline constexpr LONG ERROR_INVALID_FLAGS = 1004;
inline constexpr LONG ERROR_BADDB = 1009;
inline constexpr LONG ERROR_BADKEY = 1010;
inline constexpr LONG ERROR_CANTOPEN = 1011;
inline constexpr LONG ERROR_CANTREAD = 1012;
inline constexpr LONG ERROR_CANTWRITE = 1013;
inline constexpr LONG ERROR_REGISTRY_CORRUPT = 1015;
inline constexpr LONG ERROR_REGISTRY_IO_FAILED = 1016;
inline constexpr LONG ERROR_NOT_REGISTRY_FILE = 1017;
inline constexpr LONG ERROR_KEY_DELETED = 1018;
inline constexpr LONG ERROR_KEY_HAS_CHILDREN = 1020;
inline constexpr LONG ERROR_DEPENDENT_SERVICES_RUNNING = 1051;
inline constexpr LONG ERROR_INVALID_SERVICE_CONTROL = 1052;
inline constexpr LONG ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
inline constexpr LONG ERROR_SERVICE_NO_THREAD = 1054;
inline constexpr LONG ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr LONG ERROR_SERVICE_DISABLED = 1058;
inline constexpr LONG ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr LONG ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
inline constexpr LONG ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr LONG ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr LONG ERROR_SERVICE_SPECIFIC_ERROR = 1066;
inline constexpr LONG ERROR_PROCESS_ABORTED = 1067;
inline constexpr LONG ERROR_SERVICE_DEPENDENCY_FAIL = 1068;
inline constexpr LONG ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
inline constexpr LONG ERROR_SERVICE_EXISTS = 1073;
inline constexpr LONG ERROR_SHUTDOWN_IN_PROGRESS = 1115;
inline constexpr LONG ERROR_NOT_ALL_ASSIGNED = 1300;
inline constexpr LONG ERROR_NO_SUCH_PRIVILEGE = 1313;
inline constexpr LONG ERROR_PRIVILEGE_NOT_HELD = 1314;
inline constexpr LONG ERROR_INVALID_THREAD_ID = 1444;
inline constexpr LONG ERROR_EVENTLOG_FILE_CORRUPT = 1500;
inline constexpr LONG ERROR_EVENTLOG_CANT_START = 1501;
inline constexpr LONG ERROR_LOG_FILE_FULL = 1502;
inline constexpr LONG ERROR_TIMEOUT = 1460;
inline constexpr LONG ERROR_INVALID_USER_BUFFER = 1784;
inline constexpr LONG RPC_S_SERVER_UNAVAILABLE = 1722;
// Also has no text in ErrorText and prints as "Unknown error 0x000013B2".
inline constexpr LONG ERROR_CLUSTER_NODE_NOT_FOUND = 5042;
// The platform root, its run/ directory or the machine key belongs to another user or can be
// written by others (a number of the platform's own; see root.h).
inline constexpr LONG ERROR_UNTRUSTED_PLATFORM_ROOT = 7936;

// S_FALSE counts as a success, because SUCCEEDED tests only the sign and any value from 0 upward
// passes.
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
// With the top bit set these values are negative once cast, so FAILED holds for each. ErrorText
// matches them whole, since their facility is not 7.
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
inline constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFF);
// These four are HRESULT_FROM_WIN32 of ERROR_ACCESS_DENIED (5), ERROR_INVALID_HANDLE (6),
// ERROR_OUTOFMEMORY (0xE = 14) and ERROR_INVALID_PARAMETER (0x57 = 87). ErrorText folds them back
// and prints the error number's text.
inline constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005);
inline constexpr HRESULT E_HANDLE = static_cast<HRESULT>(0x80070006);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);

// constexpr, so these can be used in constant expressions such as static_assert.
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// Facility 7 (FACILITY_WIN32) with the severity bit; 0 stays S_OK.
constexpr HRESULT HRESULT_FROM_WIN32(LONG error) {
  // Zero and negative values pass through unchanged, so 0 and any HRESULT already built are not
  // wrapped again. A positive number keeps only its low 16 bits: ERROR_FILE_NOT_FOUND, 2, becomes
  // 0x80070002. A number such as 0x12345 would become 0x80072345, so numbers above 0xFFFF do not
  // survive a round trip through ErrorText's fold.
  return error <= 0 ? static_cast<HRESULT>(error)
                    : static_cast<HRESULT>((static_cast<DWORD>(error) & 0xFFFF) | 0x80070000u);
}

// The calling thread's last error, as the platform functions that return BOOL leave it.
// Safe from any thread; each thread has its own.
DWORD GetLastError();
// Sets only the calling thread's value, which stays until that thread sets another. Reading it
// with GetLastError does not clear it.
void SetLastError(DWORD error);

// A short English description of an error number or HRESULT, for tools and logs
// ("The system cannot find the file specified."). Unknown codes give "Unknown error 0x...".
std::string ErrorText(LONG code);
