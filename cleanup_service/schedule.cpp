/*
 * Runs the periodic cleanup cycle. StartSchedule reads the interval and starts a one-minute
 * periodic timer. Each tick, SmartCallback counts a minute and runs RegCleanAndSave when the count
 * reaches the interval or when the configured interval has changed. RegCleanAndSave removes
 * invalid devices, logs and resets their count, then saves the System hive, between two banners.
 * The interval is TimeInterval in hours, 480 minutes by default, and is capped at 2000 hours.
 */
#include "cleanup_service/schedule.h"

#include <atomic>
#include <string>

#include "cleanup_service/cycles.h"
#include "cleanup_service/device_cleanup.h"
#include "cleanup_service/hive_save.h"
#include "cleanup_service/identifiers.h"
#include "cleanup_service/log.h"
#include "cleanup_service/service_key.h"
#include "platform/core/text.h"
#include "platform/core/timer.h"

namespace {

constexpr DWORD kDefaultMinutes = 480;
constexpr DWORD kMaximumHours = 2000;

// Schedule state: set up before the timer starts, then touched only by SmartCallback, whose
// calls never overlap.
DWORD currentIntervalMinutes = kDefaultMinutes;
DWORD readIntervalMinutes = 0;
DWORD minutesElapsed = 0;
std::atomic<UINT> timerId{0};

std::u16string Number(unsigned long long n) { return ToUtf16(std::to_string(n)); }

// The clamped value written back: lines 211 and 212 under "ExecuteCustomCLO".
void WriteBackMaximum() {
  bool written = false;
  if (const UniqueKey key = OpenServiceKey(KEY_ALL_ACCESS))
    written = reg::SetDword(key.get(), kTimeIntervalValue, kMaximumHours) == ERROR_SUCCESS;
  WriteLog(kIdsApplication, kFnExecuteCustomCLO, written ? kMsgDwordWritten : kMsgDwordNotWritten);
}

}  // namespace

DWORD ReadIntervalMinutes(UINT functionId) {
  DWORD hours = 0;
  // A missing, unreadable or zero value gives 480 minutes. For example, 3 hours gives 180 minutes,
  // and 5000 hours is capped to 2000, giving 120000.
  if (!ReadTimeInterval(&hours) || hours == 0) return kDefaultMinutes;
  if (hours > kMaximumHours) {
    WriteLog(kIdsApplication, functionId, kMsgIntervalCapped);
    hours = kMaximumHours;
    // The write-back only replaces a TimeInterval value that already exists.
    if (ServiceValueExists(kTimeIntervalValue)) WriteBackMaximum();
  }
  return hours * 60;
}

void StartSchedule() {
  currentIntervalMinutes = kDefaultMinutes;
  readIntervalMinutes = 0;
  minutesElapsed = 0;
  readIntervalMinutes = ReadIntervalMinutes(kFnInitialize);
  if (readIntervalMinutes != currentIntervalMinutes) currentIntervalMinutes = readIntervalMinutes;
  // The timer fires every 60000 ms, so each SmartCallback call stands for one minute of
  // minutesElapsed.
  timerId = timeSetEvent(60000, 0, SmartCallback, 0, TIME_PERIODIC | TIME_CALLBACK_FUNCTION);
  WriteLog(kIdsApplication, kFnInitialize, timerId != 0 ? kMsgTimerSet : kMsgTimerNotSet);
}

void KillScheduleTimer() {
  // The exchange ensures an id is killed at most once, even if this is called twice.
  const UINT id = timerId.exchange(0);
  if (id != 0) timeKillEvent(id);
}

void SmartCallback(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {
  CycleGuard cycle(CycleGuard::kTry);
  // A tick that fails the guard is dropped, and its minute is not counted.
  if (!cycle.MayRunCycle()) return;
  minutesElapsed += 1;
  readIntervalMinutes = ReadIntervalMinutes(kFnSmartCallback);
  // A changed interval runs a cycle at once and restarts the count. For example, going from 8 to
  // 12 hours logs "8" and "12", cycles now, and the next cycle comes 720 ticks later.
  if (readIntervalMinutes != currentIntervalMinutes) {
    WriteLogDynamic(kFnSmartCallback, kFmtSchedule,
                    {Number(currentIntervalMinutes / 60), Number(readIntervalMinutes / 60)});
    currentIntervalMinutes = readIntervalMinutes;
    WriteLog(kIdsApplication, kFnSmartCallback, kMsgScheduleCycleStarted);
    RegCleanAndSave();
    WriteLog(kIdsApplication, kFnSmartCallback, kMsgScheduleCycleStopped);
    minutesElapsed = 0;
  } else if (minutesElapsed == currentIntervalMinutes) {
    WriteLog(kIdsApplication, kFnSmartCallback, kMsgIntervalCycleStarted);
    RegCleanAndSave();
    WriteLog(kIdsApplication, kFnSmartCallback, kMsgIntervalCycleStopped);
    minutesElapsed = 0;
  }
}

void RegCleanAndSave() {
  WriteLog(kIdsApplication, kIdsBoilerPlate, kBannerCycle);
  SetCleanupRunning(1);
  WriteLog(kIdsApplication, kFnRegCleanAndSave, kMsgCleanupStarted);
  RemoveInvalidDevices();
  WriteLog(kIdsApplication, kFnRegCleanAndSave, kMsgCleanupStopped);
  // The count is reported and then zeroed, so each cycle's line gives only that cycle's removals.
  WriteLogDynamic(kFnRegCleanAndSave, kFmtCount, {Number(invalidEntryCount)});
  invalidEntryCount = 0;
  WriteLog(kIdsApplication, kFnRegCleanAndSave, kMsgSaveStarted);
  SaveSystemHive();
  WriteLog(kIdsApplication, kFnRegCleanAndSave, kMsgSaveStopped);
  SetCleanupRunning(0);
  WriteLog(kIdsApplication, kIdsBoilerPlate, kBannerCycleEnd);
}
