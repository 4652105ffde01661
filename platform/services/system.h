// The system's start-up and shutdown, as `plat boot` and `plat shutdown` run them after the
// hives are in place: automatic services, SHUTDOWN for running services, and the Winlogon
// notification packages registered under
//   HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion\Winlogon\Notify\<package>
// with DllName (REG_EXPAND_SZ or REG_SZ; expanded, relative to the system directory) and the
// entry names in Startup and Shutdown (REG_SZ), each an `extern "C" void Entry(void* info)`
// called with nullptr. A package or service that fails is written to the Application event
// log and to *report, and never stops the rest. Not for concurrent use with each other.
#pragma once

#include <string>
#include <vector>

#include "platform/core/types.h"

// Writes `text` as an error of `source` to the Application event log, and appends it to *report.
void ReportSystemFailure(const char16_t* source, const std::string& text, std::vector<std::string>* report);

// Where the shutdown wait is configured, and what it is when absent or not a decimal number.
inline constexpr char16_t kControlKey[] = u"SYSTEM\\CurrentControlSet\\Control";
inline constexpr DWORD kDefaultShutdownWaitMilliseconds = 20000;
// Longer waits are cut to this, so that the system unit's stop time-out (240 s) covers them.
inline constexpr DWORD kMaxShutdownWaitMilliseconds = 180000;

// WaitToKillServiceTimeout (REG_SZ, milliseconds, digits only) under kControlKey;
// kDefaultShutdownWaitMilliseconds when absent, of another type, or not a number.
DWORD ShutdownWaitMilliseconds();

// Starts every service whose Start is SERVICE_AUTO_START, each after its dependencies, then
// calls every package's Startup entry. Returns the number of failures.
int SystemStartup(std::vector<std::string>* report);

// Calls every package's Shutdown entry; sends SHUTDOWN to every running service that accepts
// it and waits until each has stopped or returned from its handler, at most
// ShutdownWaitMilliseconds() in all; then ends (SIGKILL) the processes of the services that
// still run and waits (bounded) until their end is on record. Returns the number of
// failures; services that had to be ended are reported, not counted as failures.
int SystemShutdown(std::vector<std::string>* report);

// Calls the entry named by each package's `event` value ("Startup" or "Shutdown"); packages
// without that value are passed over. Each entry runs in a child process that lives until the
// caller ends. An entry that ends that process (a crash) is a failure; one that has not
// returned within 60 seconds (divided by PLAT_TIMER_SCALE) is a failure and is left running;
// either way the calls go on with the next package. Returns the number of packages that failed.
int CallNotificationPackages(const char16_t* event, std::vector<std::string>* report);
