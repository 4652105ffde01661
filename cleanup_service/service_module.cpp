/*
 * Runs the service's life: ServiceMain registers the control handler and calls Run, which primes
 * the message queue, starts COM, registers the event source, reports RUNNING, calls Initialize and
 * then blocks in a message loop until OnStop posts WM_QUIT. Initialize creates the named stop
 * event and a watcher thread that arms a registry change notification on the service key; when
 * StopService appears, the watcher calls EnableStop so STOP becomes accepted. The control handler
 * runs on another thread than Run, so status reports go through g_statusLock and the handles both
 * sides touch are atomics. Before the service reports STOPPED, Run waits on a CycleGuard so that a
 * cycle under way can end.
 */
#include "cleanup_service/service_module.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "cleanup_service/cycles.h"
#include "cleanup_service/device_cleanup.h"
#include "cleanup_service/hive_save.h"
#include "cleanup_service/identifiers.h"
#include "cleanup_service/log.h"
#include "cleanup_service/schedule.h"
#include "cleanup_service/service_key.h"
#include "platform/com/apartment.h"
#include "platform/core/text.h"
#include "platform/eventlog/eventlog.h"
#include "platform/registry/key.h"
#include "platform/resources/resources.h"
#include "platform/services/sc_handle.h"

ServiceModule serviceModule;

namespace {

constexpr const char16_t* kEventLogApplication = u"SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application";

// How long a handler waits for the watcher it has told to end.
constexpr DWORD kWatcherEndMs = 5000;

std::mutex g_statusLock;  // the status record: the service thread and the handler report it

// The state and the report happen under one lock, so a report from the handler's thread cannot
// interleave with one from the service thread.
void ReportStatus(DWORD state) {
  std::lock_guard lock(g_statusLock);
  serviceModule.status.dwCurrentState = state;
  SetServiceStatus(serviceModule.statusHandle, &serviceModule.status);
}

void Line(UINT functionId, UINT messageId) { WriteLog(kIdsApplication, functionId, messageId); }

// Deletes StopService when it exists and the key opens; `deleted` or `failed` tells the outcome.
void DeleteStopServiceValue(UINT deleted, UINT failed) {
  // The existence check means nothing is logged when there is nothing to delete; the key is then
  // reopened with full access for the delete itself.
  if (!ServiceValueExists(kStopServiceValue)) return;
  const UniqueKey key = OpenServiceKey(KEY_ALL_ACCESS);
  if (!key) return;
  Line(kFnShutdownHandler, RegDeleteValueW(key.get(), kStopServiceValue) == ERROR_SUCCESS ? deleted : failed);
}

// A stop request belongs to one run of the service. One made while the service was already on
// its way out (or two made at once), or left by a run that was killed, would otherwise make the
// next run stoppable without anyone asking: each run clears it as it starts and as it ends.
void ForgetStopRequest() {
  if (const UniqueKey key = OpenServiceKey(KEY_SET_VALUE)) RegDeleteValueW(key.get(), kStopServiceValue);
}

bool WatcherRunning() {
  DWORD code = 0;
  // None of the watcher's exit codes (0, 901, 902, 903) equals STILL_ACTIVE, so a thread that has
  // returned never counts as running; a null handle or a failed query counts as not running.
  return serviceModule.watcherThread != nullptr && GetExitCodeThread(serviceModule.watcherThread, &code) &&
         code == STILL_ACTIVE;
}

// Tells the watcher to return and waits for it with a bound; true when it has ended.
bool EndWatcher() {
  // watcherQuit is manual-reset, so once set it stays signalled and also ends a wait the watcher
  // starts later.
  SetEvent(serviceModule.watcherQuit);
  return WaitForSingleObject(serviceModule.watcherThread, kWatcherEndMs) == WAIT_OBJECT_0;
}

// Closes the stop event: `closed` or `failed`.
void CloseStopEvent(UINT closed, UINT failed) {
  if (serviceModule.stopEvent == nullptr) return;
  // exchange clears the shared field as the handle is taken, so a later call (SHUTDOWN after STOP)
  // returns at the null check instead of closing the handle again.
  Line(kFnShutdownHandler, CloseHandle(serviceModule.stopEvent.exchange(nullptr)) ? closed : failed);
}

void WriteWaitToKillServiceTimeout() {
  UniqueKey key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control", 0, KEY_ALL_ACCESS, key.out()) !=
      ERROR_SUCCESS)
    return;
  // Written as text, in milliseconds, at every start; a failure is not reported.
  reg::SetString(key.get(), u"WaitToKillServiceTimeout", u"120000");
}

void OnStop() {
  // The timer goes first so that no new tick starts a cycle. The watcher is ended before its stop
  // event is closed because it waits on that handle. WM_QUIT comes last: Run then leaves its loop,
  // waits for any cycle, and ServiceMain reports STOPPED.
  KillScheduleTimer();
  DeleteStopServiceValue(kMsgStopValueDeletedAtStop, kMsgStopValueNotDeletedAtStop);
  if (WatcherRunning()) Line(kFnShutdownHandler, EndWatcher() ? kMsgWatcherEndedAtStop : kMsgWatcherNotEndedAtStop);
  CloseStopEvent(kMsgStopEventClosedAtStop, kMsgStopEventNotClosedAtStop);
  Line(kFnShutdownHandler, kMsgServiceStopping);
  WriteLog(kIdsApplication, kIdsBoilerPlate, kBannerExit);
  ReportStatus(SERVICE_STOP_PENDING);
  PostThreadMessageW(serviceModule.mainThreadId, WM_QUIT, 0, 0);
}

void OnShutdown() {
  // Writing StopService changes the key, which signals the watcher's notification; the watcher
  // then finds the value and calls EnableStop.
  if (!ServiceValueExists(kStopServiceValue)) {
    if (const UniqueKey key = OpenServiceKey(KEY_ALL_ACCESS)) {
      const LSTATUS r = reg::SetString(key.get(), kStopServiceValue, u"");
      Line(kFnShutdownHandler, r == ERROR_SUCCESS          ? kMsgStopValueCreatedAtShutdown
                               : r == ERROR_ALREADY_EXISTS ? kMsgStopValueExistedAtShutdown
                                                           : kMsgStopValueNotCreatedAtShutdown);
    }
  }
  // Gives the watcher up to one second to react to the new value and end by itself before it is
  // told to quit.
  if (serviceModule.watcherThread != nullptr) WaitForSingleObject(serviceModule.watcherThread, 1000);
  if (WatcherRunning())
    Line(kFnShutdownHandler, EndWatcher() ? kMsgWatcherEndedAtShutdown : kMsgWatcherNotEndedAtShutdown);
  CloseStopEvent(kMsgStopEventClosedAtShutdown, kMsgStopEventNotClosedAtShutdown);
  DeleteStopServiceValue(kMsgStopValueDeletedAtShutdown, kMsgStopValueNotDeletedAtShutdown);
  SaveAndReplace();
  KillScheduleTimer();
  Line(kFnShutdownHandler, kMsgStoppingForShutdown);
  WriteLog(kIdsApplication, kIdsBoilerPlate, kBannerExit);
}

}  // namespace

void ReportServiceEvent(std::u16string_view text) {
  // substr caps the text at 255 UTF-16 code units; shorter text is kept whole.
  const std::u16string line(text.substr(0, 255));
  if (serviceModule.isService) {
    // The source is registered and deregistered for each report, so no handle stays open between
    // reports; if registration fails, the text is dropped.
    HANDLE source = RegisterEventSourceW(nullptr, serviceModule.serviceName);
    if (source == nullptr) return;
    LPCWSTR strings[] = {line.c_str()};
    ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, kEventMessage, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(source);
  } else {
    // Outside a service, the text goes out as UTF-8 and is flushed line by line.
    std::printf("%s\n", ToUtf8(line).c_str());
    std::fflush(stdout);
  }
}

void RegisterEventSourceKey() {
  UniqueKey application, source;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kEventLogApplication, 0, KEY_ALL_ACCESS, application.out()) != ERROR_SUCCESS)
    return;
  // The Application key is only opened, never created; RegCreateKeyExW opens an existing source
  // key too, so a second registration rewrites its values.
  if (RegCreateKeyExW(application.get(), serviceModule.serviceName, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                      nullptr, source.out(), nullptr) != ERROR_SUCCESS)
    return;
  WCHAR path[260];
  const DWORD n = GetModuleFileNameW(nullptr, path, 260);
  // GetModuleFileNameW returns the full buffer size when the path is truncated, so n < 260 rejects
  // a cut path; TypesSupported is written only after EventMessageFile succeeds.
  if (n > 0 && n < 260 &&
      reg::SetString(source.get(), u"EventMessageFile", std::u16string_view(path, n)) == ERROR_SUCCESS)
    reg::SetDword(source.get(), u"TypesSupported", 7);
}

void UnregisterEventSourceKey() {
  // SHDeleteKeyW removes the source key with any subkeys; its result is ignored.
  SHDeleteKeyW(HKEY_LOCAL_MACHINE, (std::u16string(kEventLogApplication) + u"\\" + serviceModule.serviceName).c_str());
}

void InitServiceModule() {
  serviceModule.instance = GetModuleHandleW(nullptr);
  serviceModule.isService = true;
  serviceModule.status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, SERVICE_ACCEPT_SHUTDOWN, 0, 0, 0, 0};
  serviceModule.statusHandle = nullptr;
  LoadStringW(serviceModule.instance, kIdsApplication, serviceModule.serviceName, 256);
  LoadStringW(serviceModule.instance, kIdsDisplayName, serviceModule.displayName, 260);
  LoadStringW(serviceModule.instance, kIdsDescription, serviceModule.description, 260);
}

void ServiceMain(DWORD, LPWSTR*) {
  serviceModule.status.dwCurrentState = SERVICE_START_PENDING;
  serviceModule.statusHandle = RegisterServiceCtrlHandlerW(serviceModule.serviceName, ShutdownHandler);
  if (serviceModule.statusHandle == nullptr) {
    ReportServiceEvent(u"Handler not installed");
    return;
  }
  ReportStatus(SERVICE_START_PENDING);
  {
    // Once the handler is registered it may report the record at any time, so these fields are
    // cleared under the lock.
    std::lock_guard lock(g_statusLock);
    serviceModule.status.dwWin32ExitCode = 0;
    serviceModule.status.dwCheckPoint = 0;
    serviceModule.status.dwWaitHint = 0;
  }
  ForgetStopRequest();
  Run();
  ForgetStopRequest();
  ReportStatus(SERVICE_STOPPED);
  ReportServiceEvent(u"Service stopped");
}

void Run() {
  serviceModule.mainThreadId = GetCurrentThreadId();
  // The queue exists before anything can post the quit message to it.
  MSG message;
  PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);
  // The service exposes no classes; COM only for the life of the run, as its framework expects.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  RegisterEventSourceKey();
  ReportServiceEvent(u"Service started");
  if (serviceModule.isService) ReportStatus(SERVICE_RUNNING);
  Initialize();
  // Messages are only drained: the loop blocks until OnStop posts WM_QUIT to mainThreadId.
  while (GetMessageW(&message, nullptr, 0, 0)) {}
  // A cycle under way when STOP came ends before the service reports itself stopped.
  { CycleGuard cycle(CycleGuard::kWait); }
  if (SUCCEEDED(com)) CoUninitialize();
}

void Initialize() {
  invalidEntryCount = 0;
  WriteLog(kIdsApplication, kIdsBoilerPlate, kBannerEntry);
  Line(kFnInitialize, kMsgServiceStarted);
  SetCleanupRunning(0);
  SetCleanupRunning(1);
  if (RegisterWinlogonHook()) {
    Line(kFnInitialize, kMsgHookRegistered);
  } else {
    UnregisterWinlogonHook();
    Line(kFnInitialize, kMsgHookNotRegistered);
  }
  // The event is manual-reset; the watcher resets it after each wake. Without it, STOP is enabled
  // at once so that the service can still be stopped.
  serviceModule.stopEvent = CreateEventW(nullptr, TRUE, FALSE, u"EveObj_StopService");
  if (serviceModule.stopEvent != nullptr) {
    Line(kFnInitialize, kMsgStopEventCreated);
  } else {
    EnableStop();
    Line(kFnInitialize, kMsgStopEventNotCreated);
  }
  if (serviceModule.stopEvent != nullptr) {
    // The watcher starts only when both events exist, since it waits on both. It gets the address
    // of the atomic field, not the handle.
    serviceModule.watcherQuit = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (serviceModule.watcherQuit != nullptr)
      serviceModule.watcherThread =
          CreateThread(nullptr, 0, CheckForStopServiceRequest, &serviceModule.stopEvent, 0, nullptr);
    if (serviceModule.watcherThread != nullptr) {
      Line(kFnInitialize, kMsgWatcherCreated);
    } else {
      EnableStop();
      Line(kFnInitialize, kMsgWatcherNotCreated);
    }
  }
  WriteWaitToKillServiceTimeout();
  {
    // The first cycle runs under a CycleGuard like the timer's cycles do; MayRunCycle can refuse
    // it, and the schedule starts either way.
    CycleGuard cycle(CycleGuard::kWait);
    if (cycle.MayRunCycle()) {
      Line(kFnInitialize, kMsgFirstCycleStarted);
      RegCleanAndSave();
      Line(kFnInitialize, kMsgFirstCycleStopped);
    }
  }
  // Because the schedule starts after the first cycle, its minutes count from that cycle's end.
  StartSchedule();
}

void ShutdownHandler(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP: OnStop(); break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_INTERROGATE: break;
    case SERVICE_CONTROL_SHUTDOWN: OnShutdown(); break;
    // Controls not named above are reported as an event and otherwise ignored.
    default: ReportServiceEvent(u"Bad service request"); break;
  }
}

HRESULT EnableStop() {
  // The current status is queried from the service control manager; STOP is added to the accepted
  // controls and the result is reported through the module's status handle.
  const UniqueScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) return E_FAIL;
  WCHAR name[256];
  LoadStringW(serviceModule.instance, kIdsApplication, name, 256);
  SERVICE_STATUS status = {};
  const UniqueScHandle service(OpenServiceW(manager.get(), name, SERVICE_QUERY_STATUS));
  if (!service || !QueryServiceStatus(service.get(), &status)) return E_FAIL;
  status.dwControlsAccepted |= SERVICE_ACCEPT_STOP;
  const bool reported = SetServiceStatus(serviceModule.statusHandle, &status);
  Line(kFnEnableStop, reported ? kMsgStopAccepted : kMsgStopNotAccepted);
  return reported ? S_OK : E_FAIL;
}

DWORD CheckForStopServiceRequest(LPVOID stopEventAddress) {
  // The handle is loaded once, so clearing the field in CloseStopEvent does not change the handle
  // this thread waits on.
  const HANDLE stopEvent = static_cast<std::atomic<HANDLE>*>(stopEventAddress)->load();
  const HANDLE waits[] = {stopEvent, serviceModule.watcherQuit};
  bool finished = false;
  // Each pass arms a one-shot notification that signals stopEvent at the next change to a value of
  // the key. The first pass skips the existence check because ServiceMain deletes StopService
  // before Run.
  for (bool rearmed = false; !finished; rearmed = true) {
    {
      const UniqueKey key = OpenServiceKey(KEY_NOTIFY);
      if (!key) {
        Line(kFnCheckForStopServiceRequest, kMsgWatcherOpenFailed);
        return 901;
      }
      if (RegNotifyChangeKeyValue(key.get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, stopEvent, TRUE) != ERROR_SUCCESS) {
        Line(kFnCheckForStopServiceRequest, kMsgWatcherNotifyFailed);
        return 902;
      }
      // A request created while the notification was not armed (between two passes) would
      // otherwise wait for the next change of the key.
      const bool missed = rearmed && ServiceValueExists(kStopServiceValue);
      // Index 0 is stopEvent; watcherQuit or a failed wait ends the thread with code 0.
      if (!missed && WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) return 0;  // told to end
    }
    Line(kFnCheckForStopServiceRequest, kMsgStopEventSignalled);
    // Any other value change also wakes the watcher, such as CleanupRunning, which
    // SetCleanupRunning writes under this key. It logs the wake and rearms without enabling STOP.
    if (ServiceValueExists(kStopServiceValue)) {
      EnableStop();
      finished = true;
    }
    // The event is manual-reset: without this reset, the next wait would return at once.
    ResetEvent(stopEvent);
  }
  Line(kFnCheckForStopServiceRequest, kMsgWatcherEnded);
  // Reached only after EnableStop has been called for a StopService value that exists.
  return 903;
}
