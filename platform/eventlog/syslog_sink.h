// Every reported entry also goes to syslog, where the host's own tools see it.
#pragma once

#include <string>

#include "platform/core/types.h"

namespace evt {

// Sends one line to syslog: facility user, ident = `source`, priority from the entry type
// (error: LOG_ERR, warning: LOG_WARNING, any other: LOG_INFO), text "event CODE: TEXT" with
// CODE the low 16 bits of `eventId` and the line breaks of `text` turned into blanks.
// Safe from any thread. Nothing is reported back: without a syslog daemon the line is lost.
void SendToSyslog(const std::u16string& source, WORD type, DWORD eventId, const std::u16string& text);

}  // namespace evt
