// Hivekeep's fixed identifiers and names. The AppID and the LIBID never change between
// versions: registrations of earlier installations name them.
#pragma once

#include "platform/core/guid.h"

// Used as the key name under AppID in the classes root and as the AppID value of
// AppID\Hivekeep.EXE, and opened by OpenAppIdKey. Both the registration script and UnregServer use
// this exact text, braces included, as a key name.
inline constexpr const char16_t* kAppId = u"{C1B905A7-9EB5-4984-B5CE-5EF3806D9990}";
// UnregServer passes this to UnRegisterTypeLib with version 1.0 and SYS_WIN32. RegServer registers
// the library found in the executable, so unregistration finds it only while that library keeps
// this LIBID.
inline constexpr GUID LIBID_HIVEKEEPLib = {
    0x78583802, 0x1DF1, 0x496E, {0xB7, 0x92, 0x44, 0x93, 0x96, 0x4A, 0x80, 0x5F}};

// String table ids with a role beyond one log line.
inline constexpr unsigned kIdsApplication = 100;
inline constexpr unsigned kIdsDisplayName = 101;
inline constexpr unsigned kIdsDescription = 102;
// WriteRecord tests functionId against this value before anything else, so no function-name id may
// share it. A banner record has no header and no time stamp, and its applicationId is ignored.
inline constexpr unsigned kIdsBoilerPlate = 105;    // as function id: the record is the text alone
// Pass it only through WriteLogDynamic, which fills dynamicMessage under the log lock. A plain
// WriteLog with this id prints whatever the previous dynamic record left there.
inline constexpr unsigned kIdsDynamicString = 106;  // as message id: the record takes dynamicMessage

// Function-name ids: the second line of a record names the procedure that wrote it.
inline constexpr unsigned kFnInitialize = 104;
// Each function id is loaded with LoadText and placed in the record's function header line, so it
// must name a string in the executable's string table.
inline constexpr unsigned kFnSaveAndReplace = 126;
inline constexpr unsigned kFnSaveSystemHive = 127;
inline constexpr unsigned kFnShutdownHandler = 128;
inline constexpr unsigned kFnRegCleanAndSave = 129;
inline constexpr unsigned kFnSmartCallback = 130;
inline constexpr unsigned kFnEnableStop = 137;
inline constexpr unsigned kFnCheckForStopServiceRequest = 142;
inline constexpr unsigned kFnCreateStopServiceValue = 172;
inline constexpr unsigned kFnStopService = 173;
inline constexpr unsigned kFnDisableLogging = 185;
// WriteBackMaximum always logs under this id, even when a SmartCallback read caused the
// write-back. Only the capping line itself carries the caller's id.
inline constexpr unsigned kFnExecuteCustomCLO = 188;
inline constexpr unsigned kFnWinMain = 198;
inline constexpr unsigned kFnIsTokenValid = 209;

// Banners, written with kIdsBoilerPlate.
inline constexpr unsigned kBannerCycle = 116;
// RegCleanAndSave writes kBannerCycle first and this banner last, so every cycle's records sit
// between the two.
inline constexpr unsigned kBannerCycleEnd = 121;
inline constexpr unsigned kBannerEntry = 168;
inline constexpr unsigned kBannerExit = 171;

// Formats that fill dynamicMessage.
inline constexpr unsigned kFmtCount = 131;
// Takes two arguments in order: the old interval and the new interval, in whole hours. For
// example, going from 480 to 720 minutes gives "8" and "12".
inline constexpr unsigned kFmtSchedule = 132;
inline constexpr unsigned kFmtCommandLine = 196;

// Log lines, by the string that is the record's message.
inline constexpr unsigned kMsgServiceStarted = 103;
inline constexpr unsigned kMsgHiveSaveFailed = 107;
inline constexpr unsigned kMsgHiveSaved = 108;
// Chosen by RegReplaceKeyW's result in SaveAndReplace. kMsgHiveNotReplaced is also written when no
// copy was saved, because the status starts as ERROR_FILE_NOT_FOUND.
inline constexpr unsigned kMsgHiveReplaced = 109;
inline constexpr unsigned kMsgHiveNotReplaced = 110;
inline constexpr unsigned kMsgStoppingForShutdown = 111;
inline constexpr unsigned kMsgFirstCycleStarted = 112;
inline constexpr unsigned kMsgFirstCycleStopped = 113;
// StartSchedule picks between this and kMsgTimerSet by whether timeSetEvent returned a nonzero id.
inline constexpr unsigned kMsgTimerNotSet = 114;
inline constexpr unsigned kMsgTimerSet = 115;
// RegCleanAndSave writes this pair around RemoveInvalidDevices, and the save pair around
// SaveSystemHive.
inline constexpr unsigned kMsgCleanupStarted = 117;
inline constexpr unsigned kMsgCleanupStopped = 118;
inline constexpr unsigned kMsgSaveStarted = 119;
inline constexpr unsigned kMsgSaveStopped = 120;
// SmartCallback writes the schedule pair when the interval changed and the interval pair when the
// minutes ran out.
inline constexpr unsigned kMsgScheduleCycleStarted = 122;
inline constexpr unsigned kMsgScheduleCycleStopped = 123;
inline constexpr unsigned kMsgIntervalCycleStarted = 124;
inline constexpr unsigned kMsgIntervalCycleStopped = 125;
inline constexpr unsigned kMsgStopAccepted = 138;
inline constexpr unsigned kMsgStopNotAccepted = 139;
inline constexpr unsigned kMsgStopEventSignalled = 143;
inline constexpr unsigned kMsgWatcherCreated = 144;
inline constexpr unsigned kMsgWatcherNotCreated = 145;
inline constexpr unsigned kMsgStopValueDeletedAtShutdown = 146;
inline constexpr unsigned kMsgStopValueDeletedAtStop = 147;
inline constexpr unsigned kMsgServiceStopping = 148;
inline constexpr unsigned kMsgStopValueCreatedAtShutdown = 149;
inline constexpr unsigned kMsgWatcherNotifyFailed = 151;
inline constexpr unsigned kMsgWatcherOpenFailed = 152;
inline constexpr unsigned kMsgWatcherEnded = 153;
inline constexpr unsigned kMsgStopValueNotDeletedAtStop = 154;
inline constexpr unsigned kMsgStopValueExistedAtShutdown = 155;
inline constexpr unsigned kMsgStopValueNotCreatedAtShutdown = 156;
inline constexpr unsigned kMsgStopEventNotCreated = 157;
inline constexpr unsigned kMsgStopEventCreated = 158;
inline constexpr unsigned kMsgWatcherEndedAtStop = 159;
inline constexpr unsigned kMsgWatcherNotEndedAtStop = 160;
inline constexpr unsigned kMsgStopEventClosedAtStop = 161;
inline constexpr unsigned kMsgStopEventNotClosedAtStop = 162;
inline constexpr unsigned kMsgWatcherEndedAtShutdown = 163;
inline constexpr unsigned kMsgWatcherNotEndedAtShutdown = 164;
inline constexpr unsigned kMsgStopEventClosedAtShutdown = 165;
inline constexpr unsigned kMsgStopEventNotClosedAtShutdown = 166;
inline constexpr unsigned kMsgStopValueNotDeletedAtShutdown = 167;
inline constexpr unsigned kMsgHookRegistered = 169;
inline constexpr unsigned kMsgHookNotRegistered = 170;
inline constexpr unsigned kMsgClStopGiven = 174;
inline constexpr unsigned kMsgClStopFailed = 175;
inline constexpr unsigned kMsgClStopRetry = 176;
inline constexpr unsigned kMsgClStopValueCreated = 177;
inline constexpr unsigned kMsgClStopValueExists = 178;
inline constexpr unsigned kMsgClStopValueNotCreated = 179;
inline constexpr unsigned kMsgClStopValueServiceStopped = 180;
inline constexpr unsigned kMsgClStopValueNoStatus = 181;
inline constexpr unsigned kMsgClStopValueNoService = 182;
inline constexpr unsigned kMsgClStopValueNoManager = 183;
inline constexpr unsigned kMsgClAlreadyStopped = 184;
inline constexpr unsigned kMsgClLoggingNotDisabled = 187;
inline constexpr unsigned kMsgClIntervalDeleting = 189;
inline constexpr unsigned kMsgClIntervalDeleted = 190;
inline constexpr unsigned kMsgClIntervalNotDeleted = 191;
inline constexpr unsigned kMsgClIntervalInvalid = 192;
inline constexpr unsigned kMsgClIntervalValid = 193;
inline constexpr unsigned kMsgClIntervalSet = 194;
inline constexpr unsigned kMsgClIntervalNotSet = 195;
inline constexpr unsigned kMsgClLoggingEnabling = 199;
inline constexpr unsigned kMsgClLogFileCreated = 200;
inline constexpr unsigned kMsgClLogFileExists = 201;
inline constexpr unsigned kMsgClLogFileNotCreated = 202;
inline constexpr unsigned kMsgClLoggingInvalid = 203;
inline constexpr unsigned kMsgClTokenValid = 206;
// Written under the caller's function id whenever TimeInterval exceeds 2000 hours.
inline constexpr unsigned kMsgIntervalCapped = 210;
inline constexpr unsigned kMsgDwordWritten = 211;
inline constexpr unsigned kMsgDwordNotWritten = 212;
inline constexpr unsigned kMsgClIntervalMissing = 213;

// The four lines of a record's header.
inline constexpr unsigned kFmtRecordApplication = 133;
// WriteRecord concatenates the four header formats with no separator, so any line break must come
// from the format strings. LogBytes turns each line feed into CR LF.
inline constexpr unsigned kFmtRecordFunction = 134;
// Takes LogDate then LogTime, for example "Tue, Jun 15 04" and "06:40:57 AM".
inline constexpr unsigned kFmtRecordDateTime = 135;
inline constexpr unsigned kFmtRecordMessage = 136;

// The event-log message every ReportServiceEvent text goes out with ("%1.").
inline constexpr unsigned kEventMessage = 0x00020000;
