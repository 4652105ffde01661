// What the mail component and its outbox share: a composed message with its envelope, and
// keeping one in the outbox. Internal to the mail room.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/fd.h"

namespace mail {

struct Composed {
  std::string bytes;
  std::string sender;                   // envelope sender
  std::vector<std::string> recipients;  // envelope recipients, each once
  std::string needsSmtpUtf8;            // the first address whose local part is not ASCII
};

// Writes `message` into the outbox as a new waiting message after one failed attempt
// (`lastError`), due after the first interval, given up after `keepFor` milliseconds
// (before PLAT_TIMER_SCALE). Empty when kept; otherwise why not ("No space left on device"),
// and nothing of it is left in the outbox. The kept message's file is open in *held, locked
// as a pass locks the message it sends, from before it appears in the outbox: no pass takes it
// while *held stays open.
std::string KeepInOutbox(const Composed& message, std::u16string_view owner, std::u16string_view subject,
                         std::u16string_view lastError, std::int64_t keepFor, UniqueFd* held);

// Whether earlier mail to the same envelope waits in the outbox.
bool OutboxHoldsEnvelope(const Composed& message);

}  // namespace mail
