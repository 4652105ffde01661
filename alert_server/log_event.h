// LogEvent: one entry in the Application event log under the server's source.
#pragma once

#include <string>

#include "platform/core/types.h"

inline constexpr DWORD kMsgMailError = 0xC0000011;   // "Tesk Mail Notification Error : %1\r\n"
inline constexpr DWORD kMsgMailNotice = 0x40000014;  // "Tesk Mail Notification : %1\r\n"

// Writes one entry of `type` (1, 2, 4, 8 or 16) and message `id` with `text` as its only
// string. 0 when written; E_INVALIDARG for another type or id 0; otherwise the platform's
// error number of the step that failed. Safe from any thread.
LONG LogEvent(WORD type, DWORD id, const std::string& text);
