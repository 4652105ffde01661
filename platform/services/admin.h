// Administration beyond the calls programs make: what `plat sc` and the system's start-up and
// shutdown need to see of services. Safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "platform/services/services.h"

// How long ControlService waits for a handler to return before it gives 1053.
inline constexpr DWORD kControlWaitMilliseconds = 30000;
// How long StartServiceW waits for a service to connect before it gives 1053.
inline constexpr DWORD kStartWaitMilliseconds = 30000;

struct ServiceRunState {
  SERVICE_STATUS status{};  // as QueryServiceStatus gives it
  bool running = false;     // the service process or its supervisor still exists
  DWORD processId = 0;      // the service process while it runs, else 0
  DWORD lastProcessId = 0;  // the process of the latest run, 0 when never started
  // How the latest run's process ended: its exit code, or 128 + the signal that ended it
  // (SIGKILL: 137); -1 while it runs or when unknown (everything that watched it was lost).
  int processExit = -1;
};

// The state of a service (needs SERVICE_QUERY_STATUS). A service marked for deletion that
// no longer runs is removed on the way.
BOOL QueryServiceRunState(SC_HANDLE service, ServiceRunState* state);

// The names of the configured services in name order (needs SC_MANAGER_ENUMERATE_SERVICE).
BOOL EnumServiceNames(SC_HANDLE manager, std::vector<std::u16string>* names);
