// Hivekeep's fixed identifiers and names. The AppID and the LIBID never change between
// versions: registrations of earlier installations name them.
#pragma once

#include "platform/core/guid.h"

inline constexpr const char16_t* kAppId = u"{C1B905A7-9EB5-4984-B5CE-5EF3806D9990}";
inline constexpr GUID LIBID_HIVEKEEPLib = {0x78583802, 0x1DF1, 0x496E, {0xB7, 0x92, 0x44, 0x93, 0x96, 0x4A, 0x80, 0x5F}};

// The service key and the values below it that the command line and the service share.
inline constexpr const char16_t* kServiceKey = u"SYSTEM\\CurrentControlSet\\Services\\Hivekeep";
inline constexpr const char16_t* kTimeIntervalValue = u"TimeInterval";
inline constexpr const char16_t* kLogFileValue = u"LogFile";
inline constexpr const char16_t* kStopServiceValue = u"StopService";
inline constexpr const char16_t* kCleanupRunningValue = u"CleanupRunning";

// String table ids with a role beyond one log line (the lines themselves are named by their
// ids where they are written).
inline constexpr unsigned kIdsApplication = 100;
inline constexpr unsigned kIdsDisplayName = 101;
inline constexpr unsigned kIdsDescription = 102;
inline constexpr unsigned kIdsBoilerPlate = 105;     // as function id: the record is the text alone
inline constexpr unsigned kIdsDynamicString = 106;   // as message id: the record takes dynamicMessage

// Function-name ids: the second line of a record names the procedure that wrote it.
inline constexpr unsigned kFnInitialize = 104;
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
inline constexpr unsigned kFnExecuteCustomCLO = 188;
inline constexpr unsigned kFnWinMain = 198;
inline constexpr unsigned kFnIsTokenValid = 209;

// Banners, written with kIdsBoilerPlate.
inline constexpr unsigned kBannerCycle = 116;
inline constexpr unsigned kBannerCycleEnd = 121;
inline constexpr unsigned kBannerEntry = 168;
inline constexpr unsigned kBannerExit = 171;

// Formats that fill dynamicMessage.
inline constexpr unsigned kFmtCount = 131;
inline constexpr unsigned kFmtSchedule = 132;
inline constexpr unsigned kFmtCommandLine = 196;

// The event-log message every ReportServiceEvent text goes out with ("%1.").
inline constexpr unsigned kEventMessage = 0x00020000;
