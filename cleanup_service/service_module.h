// The process-wide service object of Hivekeep and the service's life under the service
// control manager: the service main function, the run procedure, Initialize, the control
// handler, the stop protocol and the service's reports to the event log.
//
// The service accepts SHUTDOWN only until the value StopService appears under its key; the
// watcher thread (CheckForStopServiceRequest) then makes it accept STOP.
#pragma once

#include <atomic>
#include <string_view>

#include "platform/core/handles.h"
#include "platform/core/module.h"
#include "platform/services/services.h"

struct ServiceModule {
  // Set by the service thread, read by the handler's thread (a SHUTDOWN may come at any time).
  std::atomic<HANDLE> stopEvent{nullptr};      // "EveObj_StopService", signalled by the registry only
  std::atomic<HANDLE> watcherThread{nullptr};  // runs CheckForStopServiceRequest
  WCHAR serviceName[256] = {};
  WCHAR displayName[260] = {};
  WCHAR description[260] = {};
  SERVICE_STATUS_HANDLE statusHandle = nullptr;
  SERVICE_STATUS status = {};
  DWORD mainThreadId = 0;
  std::atomic<bool> isService{true};
  HINSTANCE instance = nullptr;
  // Wakes the watcher so that it returns: Linux has no safe way to terminate a thread, so the
  // handlers ask it to end and wait for it with a bound.
  std::atomic<HANDLE> watcherQuit{nullptr};
};

extern ServiceModule serviceModule;

// Entry values of the module (state STOPPED, SHUTDOWN accepted only) and its three names from
// strings 100 to 102.
void InitServiceModule();

// The service main function registered with the dispatcher (arguments ignored).
void ServiceMain(DWORD argc, LPWSTR* argv);

// The service body: start-up, first cycle, schedule, then the thread's message loop until a
// quit message arrives. Called by ServiceMain, and directly in plain-process mode.
void Run();

// Start-up: banner, CleanupRunning, Winlogon hook, stop event and watcher, shutdown wait,
// first cleanup cycle, schedule.
void Initialize();

// The control handler (STOP, SHUTDOWN; PAUSE, CONTINUE and INTERROGATE do nothing).
void ShutdownHandler(DWORD control);

// Makes the running service accept STOP: 0, or 0x80004005 (E_FAIL) when the manager or the
// service cannot be reached or the status cannot be reported (always outside a service).
HRESULT EnableStop();

// The watcher thread's routine; `stopEventAddress` points at serviceModule.stopEvent. Exit codes
// 901 (the service key cannot be opened), 902 (no notification), 903 (normal end), 0 (told to
// end).
DWORD CheckForStopServiceRequest(LPVOID stopEventAddress);

// Formats `text` (at most 255 characters) and reports it: in a service, as one information
// event of the source named after the service, message kEventMessage; otherwise on standard
// output with a line feed. Reports no failure.
void ReportServiceEvent(std::u16string_view text);

// Registers the event source "Hivekeep" (EventMessageFile = this executable, TypesSupported 7)
// under the Application log; any failure ends it silently. The removal deletes that key.
void RegisterEventSourceKey();
void UnregisterEventSourceKey();
