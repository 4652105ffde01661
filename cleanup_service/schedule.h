// The cleanup cycle and its schedule: one cycle at start, then every TimeInterval hours
// (480 minutes when absent or 0, at most 2000 hours), counted by a one-minute periodic timer.
#pragma once

#include "platform/core/types.h"

// Reads TimeInterval: 480 when absent, unreadable (not a 4-byte REG_DWORD) or 0; above 2000
// hours, line 210 under `functionId`, the value is written back as 2000 (lines 211 or 212
// under "ExecuteCustomCLO") and 120000 is returned; else hours x 60.
DWORD ReadIntervalMinutes(UINT functionId);

// Initialize's last step: the period in force from TimeInterval, then the one-minute timer
// (line 115, or 114 when it cannot be started).
void StartSchedule();

// Stops the timer: no tick starts afterwards (one under way finishes).
void KillScheduleTimer();

// The timer's callback: counts minutes, notices a changed TimeInterval (line 132 and a cycle
// at once), runs a cycle when the period is reached.
void SmartCallback(UINT timerId, UINT message, DWORD_PTR user, DWORD_PTR reserved1, DWORD_PTR reserved2);

// One cycle: device cleanup, the count line, a compacted copy of the System hive; value
// CleanupRunning 1 meanwhile. REQUIRES: the caller holds a CycleGuard that may run a cycle.
void RegCleanAndSave();
