#include "cleanup_service/schedule.h"

#include <atomic>
#include <string>

#include "cleanup_service/cycles.h"
#include "cleanup_service/device_cleanup.h"
#include "cleanup_service/hive_save.h"
#include "cleanup_service/identifiers.h"
#include "cleanup_service/log.h"
#include "platform/core/text.h"
#include "platform/core/timer.h"
#include "platform/registry/registry.h"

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

// TimeInterval as a 4-byte REG_DWORD; false when absent or anything else.
bool ReadTimeInterval(DWORD* hours) {
  HKEY key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServiceKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
  DWORD type = 0, size = sizeof *hours;
  const LSTATUS r = RegQueryValueExW(key, kTimeIntervalValue, nullptr, &type, reinterpret_cast<BYTE*>(hours), &size);
  RegCloseKey(key);
  return r == ERROR_SUCCESS && type == REG_DWORD && size == sizeof *hours;
}

bool TimeIntervalPresent() {
  HKEY key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServiceKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
  DWORD size = 0;
  const LSTATUS r = RegQueryValueExW(key, kTimeIntervalValue, nullptr, nullptr, nullptr, &size);
  RegCloseKey(key);
  return r == ERROR_SUCCESS;
}

// The clamped value written back: lines 211 and 212 under "ExecuteCustomCLO".
void WriteBackMaximum() {
  HKEY key;
  LSTATUS r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServiceKey, 0, KEY_ALL_ACCESS, &key);
  if (r == ERROR_SUCCESS) {
    const DWORD hours = kMaximumHours;
    r = RegSetValueExW(key, kTimeIntervalValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&hours), sizeof hours);
    RegCloseKey(key);
  }
  WriteLog(kIdsApplication, kFnExecuteCustomCLO, r == ERROR_SUCCESS ? kMsgDwordWritten : kMsgDwordNotWritten);
}

}  // namespace

DWORD ReadIntervalMinutes(UINT functionId) {
  DWORD hours = 0;
  if (!ReadTimeInterval(&hours) || hours == 0) return kDefaultMinutes;
  if (hours > kMaximumHours) {
    WriteLog(kIdsApplication, functionId, kMsgIntervalCapped);
    hours = kMaximumHours;
    if (TimeIntervalPresent()) WriteBackMaximum();
  }
  return hours * 60;
}

void StartSchedule() {
  currentIntervalMinutes = kDefaultMinutes;
  readIntervalMinutes = 0;
  minutesElapsed = 0;
  readIntervalMinutes = ReadIntervalMinutes(kFnInitialize);
  if (readIntervalMinutes != currentIntervalMinutes) currentIntervalMinutes = readIntervalMinutes;
  timerId = timeSetEvent(60000, 0, SmartCallback, 0, TIME_PERIODIC | TIME_CALLBACK_FUNCTION);
  WriteLog(kIdsApplication, kFnInitialize, timerId != 0 ? kMsgTimerSet : kMsgTimerNotSet);
}

void KillScheduleTimer() {
  const UINT id = timerId.exchange(0);
  if (id != 0) timeKillEvent(id);
}

void SmartCallback(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {
  CycleGuard cycle(CycleGuard::kTry);
  if (!cycle.MayRunCycle()) return;
  minutesElapsed += 1;
  readIntervalMinutes = ReadIntervalMinutes(kFnSmartCallback);
  if (readIntervalMinutes != currentIntervalMinutes) {
    WriteLogDynamic(kFnSmartCallback, kFmtSchedule, {Number(currentIntervalMinutes / 60), Number(readIntervalMinutes / 60)});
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
  WriteLogDynamic(kFnRegCleanAndSave, kFmtCount, {Number(invalidEntryCount)});
  invalidEntryCount = 0;
  WriteLog(kIdsApplication, kFnRegCleanAndSave, kMsgSaveStarted);
  SaveSystemHive();
  WriteLog(kIdsApplication, kFnRegCleanAndSave, kMsgSaveStopped);
  SetCleanupRunning(0);
  WriteLog(kIdsApplication, kIdsBoilerPlate, kBannerCycleEnd);
}

void SetCleanupRunning(DWORD value) {
  HKEY key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServiceKey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
  RegSetValueExW(key, kCleanupRunningValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  RegCloseKey(key);
}
