/*
 * Keeps a per-thread last-error number and turns error numbers and HRESULTs into short English
 * text. GetLastError and SetLastError read and write one thread_local value, so a failure recorded
 * by one thread is never seen by another. ErrorText first folds a failing HRESULT of facility 7
 * back to its error number. It then looks the number up in a fixed table of messages, falling back
 * to a hexadecimal "Unknown error" text built in a stack buffer.
 */
#include "platform/core/errors.h"

#include <cstdio>

namespace {
// Zero-initialised in each thread: a thread that never called SetLastError reads 0, ERROR_SUCCESS,
// and writes made by other threads never reach it.
thread_local DWORD t_lastError = 0;
}

// No locking is needed because each thread touches only its own copy. Reading does not clear the
// value; it stays until the same thread sets another.
DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD error) { t_lastError = error; }

// The mask keeps the severity bit and the facility together, so only failing facility-7 values are
// folded. E_ACCESSDENIED, 0x80070005, becomes 5 and gets "Access is denied.", and E_OUTOFMEMORY,
// 0x8007000E, becomes 14. A success code such as 0x00070005 is left as it is and ends in the
// unknown text. HRESULTs of other facilities, such as E_NOTIMPL, are looked up whole.
std::string ErrorText(LONG code) {
  // HRESULTs of facility 7 carry an error number.
  if ((static_cast<DWORD>(code) & 0xFFFF0000u) == 0x80070000u) code = code & 0xFFFF;
  // Every label must be a distinct value or the switch would not compile, so error numbers and
  // HRESULTs share one table. A number declared in errors.h but not listed here, such as
  // ERROR_MOD_NOT_FOUND, falls to the default.
  switch (code) {
    case ERROR_SUCCESS: return "The operation completed successfully.";
    case ERROR_INVALID_FUNCTION: return "Incorrect function.";
    case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
    case ERROR_PATH_NOT_FOUND: return "The system cannot find the path specified.";
    case ERROR_ACCESS_DENIED: return "Access is denied.";
    case ERROR_INVALID_HANDLE: return "The handle is invalid.";
    // Two numbers, 8 and 14, fall through to one message.
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return "Not enough memory resources are available to complete this operation.";
    case ERROR_INVALID_DATA: return "The data is invalid.";
    case ERROR_WRITE_FAULT: return "The system cannot write to the specified device.";
    case ERROR_READ_FAULT: return "The system cannot read from the specified device.";
    case ERROR_NOT_SUPPORTED: return "The request is not supported.";
    case ERROR_FILE_EXISTS: return "The file exists.";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case ERROR_BROKEN_PIPE: return "The pipe has been ended.";
    case ERROR_DISK_FULL: return "There is not enough space on the disk.";
    case ERROR_INSUFFICIENT_BUFFER: return "The data area passed to a system call is too small.";
    case ERROR_INVALID_NAME: return "The filename, directory name, or volume label syntax is incorrect.";
    case ERROR_INVALID_LEVEL: return "The system call level is not correct.";
    case ERROR_BAD_PATHNAME: return "The specified path is invalid.";
    case ERROR_BUSY: return "The requested resource is in use.";
    case ERROR_ALREADY_EXISTS: return "Cannot create a file when that file already exists.";
    case ERROR_PIPE_BUSY: return "All pipe instances are busy.";
    case ERROR_MORE_DATA: return "More data is available.";
    case WAIT_TIMEOUT: return "The wait operation timed out.";
    case ERROR_NO_MORE_ITEMS: return "No more data is available.";
    case ERROR_BADDB: return "The configuration registry database is corrupt.";
    case ERROR_BADKEY: return "The configuration registry key is invalid.";
    case ERROR_CANTOPEN: return "The configuration registry key could not be opened.";
    case ERROR_CANTREAD: return "The configuration registry key could not be read.";
    case ERROR_CANTWRITE: return "The configuration registry key could not be written.";
    case ERROR_REGISTRY_IO_FAILED: return "An I/O operation initiated by the registry failed unrecoverably.";
    case ERROR_KEY_DELETED: return "Illegal operation attempted on a registry key that has been marked for deletion.";
    case ERROR_INVALID_SERVICE_CONTROL: return "The requested control is not valid for this service.";
    case ERROR_SERVICE_REQUEST_TIMEOUT:
      return "The service did not respond to the start or control request in a timely fashion.";
    case ERROR_SERVICE_ALREADY_RUNNING: return "An instance of the service is already running.";
    case ERROR_DEPENDENT_SERVICES_RUNNING:
      return "A stop control has been sent to a service that other running services are dependent on.";
    case ERROR_SERVICE_NO_THREAD: return "A thread could not be created for the service.";
    case ERROR_SERVICE_DISABLED:
      return "The service cannot be started, either because it is disabled or because it has no enabled devices "
             "associated with it.";
    case ERROR_SERVICE_CANNOT_ACCEPT_CTRL: return "The service cannot accept control messages at this time.";
    case ERROR_FAILED_SERVICE_CONTROLLER_CONNECT:
      return "The service process could not connect to the service controller.";
    case ERROR_SERVICE_SPECIFIC_ERROR: return "The service has returned a service-specific error code.";
    case ERROR_PROCESS_ABORTED: return "The process terminated unexpectedly.";
    case ERROR_SERVICE_DEPENDENCY_FAIL: return "The dependency service or group failed to start.";
    case 193: /* ERROR_BAD_EXE_FORMAT, declared by the resources room */
      return "The program is not a valid application.";
    case ERROR_SERVICE_DOES_NOT_EXIST: return "The specified service does not exist as an installed service.";
    case ERROR_SERVICE_NOT_ACTIVE: return "The service has not been started.";
    case ERROR_SERVICE_MARKED_FOR_DELETE: return "The specified service has been marked for deletion.";
    case ERROR_SERVICE_EXISTS: return "The specified service already exists.";
    case ERROR_SHUTDOWN_IN_PROGRESS: return "A system shutdown is in progress.";
    case ERROR_NOT_ALL_ASSIGNED: return "Not all privileges or groups referenced are assigned to the caller.";
    case ERROR_NO_SUCH_PRIVILEGE: return "A specified privilege does not exist.";
    case ERROR_PRIVILEGE_NOT_HELD: return "A required privilege is not held by the client.";
    case ERROR_EVENTLOG_FILE_CORRUPT: return "The event log file is corrupted.";
    case ERROR_EVENTLOG_CANT_START:
      return "No event log file could be opened, so the event logging service did not start.";
    case ERROR_LOG_FILE_FULL: return "The event log file is full.";
    case ERROR_TIMEOUT: return "This operation returned because the timeout period expired.";
    case RPC_S_SERVER_UNAVAILABLE: return "The RPC server is unavailable.";
    // A number of the platform's own. Its text names PLAT_ROOT and the user's home as the roots it
    // refers to.
    case ERROR_UNTRUSTED_PLATFORM_ROOT:
      return "The platform root (PLAT_ROOT or the user's home), its run directory or the machine key is owned by "
             "another user or writable by others; it is not used.";
    // These facility-0 HRESULTs reach the switch unchanged, because the fold above only touches
    // 0x8007xxxx values.
    case E_NOTIMPL: return "Not implemented.";
    case E_NOINTERFACE: return "No such interface supported.";
    case E_POINTER: return "Invalid pointer.";
    case E_ABORT: return "Operation aborted.";
    case E_FAIL: return "Unspecified error.";
    case E_UNEXPECTED: return "Catastrophic failure.";
    default: break;
  }
  // The buffer holds the longest result with room to spare. "Unknown error 0x" is 16 characters,
  // %08X gives eight hex digits of a 32-bit unsigned value, and the terminator makes 25 in all.
  // Negative codes print as their two's-complement bits, and 7 prints as "Unknown error
  // 0x00000007".
  char text[40];
  std::snprintf(text, sizeof text, "Unknown error 0x%08X", static_cast<unsigned>(code));
  return text;
}
