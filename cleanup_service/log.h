// The diagnostic log of Hivekeep.
//
// WriteLog appends one record to the log file in the backup directory, only while the value
// LogFile exists under the service key. Records are serialised within the process: a record
// is composed and appended under one lock, and WriteLogDynamic formats dynamicMessage inside
// that same lock, so no record carries another thread's message. Every function here is safe
// from any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/core/time.h"
#include "platform/core/types.h"

// Appends a record. functionId kIdsBoilerPlate: the text of string messageId alone (a banner);
// otherwise the four header lines (application, function, local date and time, message), the
// message being dynamicMessage for kIdsDynamicString. Nothing happens while LogFile is absent
// or unreadable (longer than 129 characters). The file is LogFile inside the backup directory,
// "Hivekeep.log" when LogFile is empty, names a path, or cannot be opened; a record that
// cannot be written there either is dropped.
void WriteLog(UINT applicationId, UINT functionId, UINT messageId);

// Formats string formatId into dynamicMessage, each %s or %d taking the next of `args` as
// text, cuts it to 259 characters, and writes it under functionId, all under the log's lock.
void WriteLogDynamic(UINT functionId, UINT formatId, std::initializer_list<std::u16string_view> args);

// The text of string `id` of the executable, cut at 259 characters; empty when it is missing.
std::u16string LoadText(UINT id);

// The bytes a record's text becomes in the 8-bit file: each line feed as CR LF, every
// character outside ASCII as "?".
std::string LogBytes(std::u16string_view text);

// The local date and time as the log writes them: "Tue, Jun 15 04" and "06:40:57 AM", with
// English names whatever the locale.

std::u16string LogDate(const SYSTEMTIME& time);
std::u16string LogTime(const SYSTEMTIME& time);
