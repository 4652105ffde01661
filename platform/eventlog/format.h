// The text of an entry, formed as a viewer forms it: from the message table of the source's
// message file, with the entry's strings for %1, %2 ...
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/core/module.h"
#include "platform/core/types.h"

namespace evt {

// The message files of the sources met so far, loaded as data files on first use and
// released with the object. REQUIRES: external synchronisation (one reader or one report
// uses an object at a time).
class MessageFiles {
 public:
  MessageFiles() = default;
  ~MessageFiles();
  MessageFiles(const MessageFiles&) = delete;
  MessageFiles& operator=(const MessageFiles&) = delete;

  // The text of message `eventId` of the source's message files (tried in the order
  // EventMessageFile names them) with `strings` inserted; an insert without a string stays as
  // it is written ("%2"). *fromFile (optional) is set when a message file formed the text.
  // When none can (the source is not registered, it names no file, no file loads, none holds
  // the message), the text is the strings as they are, each followed by CR LF.
  std::u16string Text(const std::u16string& source, DWORD eventId, const std::vector<std::u16string>& strings,
                      bool* fromFile = nullptr);

 private:
  const std::vector<HMODULE>& ModulesOf(const std::u16string& source);

  std::map<std::u16string, std::vector<HMODULE>> bySource_;  // by upper-cased source name
};

}  // namespace evt
