// The service control manager: the service database, starting and controlling services, and
// the dispatcher through which a service process talks to the manager.
//
// The service database is the registry: SYSTEM\CurrentControlSet\Services\<name> with Type,
// Start, ErrorControl, ImagePath, DisplayName, Description, DependOnService and ObjectName.
// A started service runs in its own process, started by the manager with its ImagePath, in
// the system directory, with the platform root and PLAT_TIMER_SCALE of its starter and its
// standard output and error appended to $PLAT_ROOT/run/services/<NAME>.log. Its running
// state (process, reported status, accepted controls) is kept below $PLAT_ROOT/run/services
// (see run_state.h); no daemon is needed. A service process that ends without reporting
// SERVICE_STOPPED is seen as stopped with dwWin32ExitCode ERROR_PROCESS_ABORTED (1067) and
// dwServiceSpecificExitCode its exit status: its exit code, or 128 + the signal that ended it
// (137 after SIGKILL).
// "RPCSS" is a built-in service that is always running and accepts no controls.
//
// Errors are the platform's numbers (GetLastError after a FALSE or null result):
// ERROR_ACCESS_DENIED (the handle lacks the right), ERROR_INVALID_HANDLE,
// ERROR_SERVICE_DOES_NOT_EXIST (1060), ERROR_SERVICE_EXISTS (1073),
// ERROR_SERVICE_MARKED_FOR_DELETE (1072), ERROR_SERVICE_ALREADY_RUNNING (1056),
// ERROR_SERVICE_REQUEST_TIMEOUT (1053), ERROR_SERVICE_DEPENDENCY_FAIL (1068),
// ERROR_SERVICE_DISABLED (1058), ERROR_INVALID_SERVICE_CONTROL (1052),
// ERROR_SERVICE_CANNOT_ACCEPT_CTRL (1061), ERROR_SERVICE_NOT_ACTIVE (1062),
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT (1063), ERROR_INSUFFICIENT_BUFFER (122),
// ERROR_INVALID_PARAMETER (87), ERROR_INVALID_NAME (123), ERROR_INVALID_LEVEL (124).
// All functions are safe from any thread.
#pragma once

#include "platform/core/errors.h"
#include "platform/core/types.h"

struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;
struct SERVICE_STATUS_HANDLE__;
using SERVICE_STATUS_HANDLE = SERVICE_STATUS_HANDLE__*;

// Access rights of the manager.
inline constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
inline constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
inline constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
inline constexpr DWORD SC_MANAGER_LOCK = 0x0008;
inline constexpr DWORD SC_MANAGER_QUERY_LOCK_STATUS = 0x0010;
inline constexpr DWORD SC_MANAGER_MODIFY_BOOT_CONFIG = 0x0020;
inline constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;

// Access rights of a service.
inline constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
inline constexpr DWORD SERVICE_CHANGE_CONFIG = 0x0002;
inline constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
inline constexpr DWORD SERVICE_ENUMERATE_DEPENDENTS = 0x0008;
inline constexpr DWORD SERVICE_START = 0x0010;
inline constexpr DWORD SERVICE_STOP = 0x0020;
inline constexpr DWORD SERVICE_PAUSE_CONTINUE = 0x0040;
inline constexpr DWORD SERVICE_INTERROGATE = 0x0080;
inline constexpr DWORD SERVICE_USER_DEFINED_CONTROL = 0x0100;
inline constexpr DWORD SERVICE_DELETE = 0x00010000;  // DELETE
inline constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;

inline constexpr DWORD SERVICE_AUTO_START = 2;
inline constexpr DWORD SERVICE_DEMAND_START = 3;
inline constexpr DWORD SERVICE_DISABLED = 4;

inline constexpr DWORD SERVICE_ERROR_IGNORE = 0;
inline constexpr DWORD SERVICE_ERROR_NORMAL = 1;

inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;
inline constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
inline constexpr DWORD SERVICE_PAUSE_PENDING = 6;
inline constexpr DWORD SERVICE_PAUSED = 7;

inline constexpr DWORD SERVICE_CONTROL_STOP = 1;
inline constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
inline constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
inline constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;
inline constexpr DWORD SERVICE_CONTROL_PARAMCHANGE = 6;

inline constexpr DWORD SERVICE_ACCEPT_STOP = 0x01;
inline constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x02;
inline constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x04;
inline constexpr DWORD SERVICE_ACCEPT_PARAMCHANGE = 0x08;

inline constexpr DWORD SERVICE_CONFIG_DESCRIPTION = 1;
inline constexpr DWORD SERVICE_NO_CHANGE = 0xFFFFFFFF;

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};

struct SERVICE_DESCRIPTIONW {
  LPWSTR lpDescription;
};

// The strings point into the caller's buffer, after the record.
struct QUERY_SERVICE_CONFIGW {
  DWORD dwServiceType;
  DWORD dwStartType;
  DWORD dwErrorControl;
  LPWSTR lpBinaryPathName;
  LPWSTR lpLoadOrderGroup;
  DWORD dwTagId;
  LPWSTR lpDependencies;  // a list of names, each terminated, ending with an empty name
  LPWSTR lpServiceStartName;
  LPWSTR lpDisplayName;
};

using LPSERVICE_MAIN_FUNCTIONW = void (*)(DWORD argc, LPWSTR* argv);
using LPHANDLER_FUNCTION = void (*)(DWORD control);

struct SERVICE_TABLE_ENTRYW {
  LPWSTR lpServiceName;
  LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};

// Opens the manager of this machine (machineName null, empty or this computer's name;
// databaseName null or "ServicesActive"). The handle carries `access` (generic rights mapped)
// and SC_MANAGER_CONNECT; close it with CloseServiceHandle. Root and the owner of the platform
// root may ask for any right; others only for CONNECT, ENUMERATE_SERVICE and QUERY_LOCK_STATUS
// (ERROR_ACCESS_DENIED).
SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName, DWORD access);

// Creates a service (needs SC_MANAGER_CREATE_SERVICE). `dependencies` is a list of names, each
// terminated, ending with an empty name (or null). Only SERVICE_WIN32_OWN_PROCESS services;
// serviceStartName null or "LocalSystem", password null. 1073 when the name exists.
SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR serviceName, LPCWSTR displayName, DWORD access, DWORD serviceType,
                         DWORD startType, DWORD errorControl, LPCWSTR binaryPathName, LPCWSTR loadOrderGroup,
                         LPDWORD tagId, LPCWSTR dependencies, LPCWSTR serviceStartName, LPCWSTR password);

// Opens a service by name (case-insensitive). 1060 when there is none. A service marked for
// deletion still opens, so that it can be stopped and queried. Callers who do not administer
// the platform root get query rights only (ERROR_ACCESS_DENIED for more).
SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD access);

// Deletes a service (needs DELETE). A stopped service goes at once; a running one is marked
// and goes when it stops (1072 meanwhile for DeleteService, StartServiceW,
// ChangeServiceConfig2W and CreateServiceW of the same name). RPCSS: ERROR_ACCESS_DENIED.
BOOL DeleteService(SC_HANDLE service);

BOOL CloseServiceHandle(SC_HANDLE handle);

// SERVICE_CONFIG_DESCRIPTION with a SERVICE_DESCRIPTIONW (null or empty removes it). Needs
// SERVICE_CHANGE_CONFIG.
BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD infoLevel, LPVOID info);

// The configuration into `config` of `bufSize` bytes; 122 with *bytesNeeded when too small.
// Needs SERVICE_QUERY_CONFIG.
BOOL QueryServiceConfigW(SC_HANDLE service, QUERY_SERVICE_CONFIGW* config, DWORD bufSize, LPDWORD bytesNeeded);

// SERVICE_CONFIG_DESCRIPTION: a SERVICE_DESCRIPTIONW at `buffer` whose text follows it (null
// when there is none); 122 with *bytesNeeded when too small. Needs SERVICE_QUERY_CONFIG.
BOOL QueryServiceConfig2W(SC_HANDLE service, DWORD infoLevel, LPBYTE buffer, DWORD bufSize, LPDWORD bytesNeeded);

// The last status the service reported (SERVICE_STOPPED with the exit code of its last run
// when no process runs it). Needs SERVICE_QUERY_STATUS.
BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);

// Starts the service's process (dependencies first) and returns once the service has
// connected through StartServiceCtrlDispatcherW and registered its handler, or fails with
// 1053 after 30 s (the process is then ended) or as soon as the process ends without
// connecting. 1056 when it runs already (also while another caller is starting it);
// 1068 when a dependency cannot start; 1058 when disabled; ERROR_FILE_NOT_FOUND when the
// program does not exist. `argv` reaches the main function after the service name. A service
// that has reported STOPPED but whose process is still ending is waited for. Needs
// SERVICE_START.
BOOL StartServiceW(SC_HANDLE service, DWORD argc, LPCWSTR* argv);

// Sends a control (1 to 4, 6, or 128 to 255) to the service's handler and returns once the
// handler has returned, with the service's status afterwards in *status. 1052 when the
// service's last reported status does not accept it (the handler never sees it; INTERROGATE
// and 128-255 are always delivered); 1061 while it is stopping; 1062 when it is not running;
// 1053 when the handler has not returned within 30 s. *status is filled for 1052 and 1061 as
// well. SHUTDOWN is refused (87): only system shutdown sends it. Needs the right of the
// control (SERVICE_STOP, SERVICE_PAUSE_CONTINUE, SERVICE_INTERROGATE,
// SERVICE_USER_DEFINED_CONTROL).
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);

// In a process the manager started: connects to it and runs the table's (single) service:
// its main function on a new thread, its controls on this thread. Returns TRUE when the
// main function has returned (a service reports SERVICE_STOPPED before). In any other
// process: FALSE with 1063 at once; a second call: 1056. Programs the service starts are
// not taken for services.
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table);

// From the service's main function: the handler that receives its controls, on the
// dispatcher's thread. null with 1063 outside a started service.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR serviceName, LPHANDLER_FUNCTION handler);

// Reports the service's status to the manager; its dwControlsAccepted decides which controls
// ControlService delivers from now on. FALSE with ERROR_INVALID_HANDLE for a null or foreign
// handle.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, SERVICE_STATUS* status);
