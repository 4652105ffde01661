// Hivekeep's service key and the values below it that the command line and the service share.
// Every function here is safe from any thread; each opens the key anew, so a value changed by
// another process is seen at the next call.
#pragma once

#include <string>

#include "platform/registry/key.h"

inline constexpr const char16_t* kServiceKey = u"SYSTEM\\CurrentControlSet\\Services\\Hivekeep";
inline constexpr const char16_t* kTimeIntervalValue = u"TimeInterval";
inline constexpr const char16_t* kLogFileValue = u"LogFile";
inline constexpr const char16_t* kStopServiceValue = u"StopService";
inline constexpr const char16_t* kCleanupRunningValue = u"CleanupRunning";

// The service key opened with `access`; an empty key when it cannot be opened (the service is
// not installed).
UniqueKey OpenServiceKey(REGSAM access);

// Whether value `name` exists under the service key; false when the key cannot be opened.
bool ServiceValueExists(const char16_t* name);

// TimeInterval as a 4-byte REG_DWORD; false when it is absent or anything else.
bool ReadTimeInterval(DWORD* hours);

// LogFile as the log reads it: into 260 bytes, so a longer value counts as absent (false). A
// value that is not text names no file: *name is then empty.
bool ReadLogFileValue(std::u16string* name);

// Deletes value `name`; false when the key cannot be opened or the value not deleted.
bool DeleteServiceValue(const char16_t* name);

// Writes CleanupRunning; silent when it cannot.
void SetCleanupRunning(DWORD value);
