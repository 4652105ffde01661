// The outbox: mail whose sending failed for a reason that may pass, kept for later attempts.
//
// MailMessage::SendOrKeep (mail.h) puts a message here; its owner (a program that knows how to
// configure a sending for it) tries it again with MailOutboxPass until it is delivered, refused
// for good, or older than its bound.
//
// Storage: one file per message in $PLAT_ROOT/spool/mail/ (the directory 0700, files 0600),
// holding the composed message, its envelope, the owner's tag, the subject and the state of
// its attempts, never a password: a retry is configured anew by its owner. Every file is
// written under a temporary name, synced, and renamed into place (the directory synced too),
// so a crash leaves a message whole or not at all, and a state update replaces the one copy.
// A message is named by its id: 16 hex digits of its creation time in nanoseconds, "-", 8 hex
// digits of its envelope (sender and recipients), "-", 8 random hex digits. Ids sort in the
// order the messages were made, and the middle part finds earlier mail to the same recipients
// without reading any file.
//
// A message that is being sent, or that its keeper still holds (MailOutboxHold, mail.h), is
// locked (flock on its file): a pass skips it, and a drop waits for the attempt's or the
// hold's end. A kept message is locked before it appears under its name. A message whose
// server accepted it but whose file could not be removed before a crash is sent once more:
// the only way a message arrives twice.
//
// PLAT_TIMER_SCALE divides the intervals between attempts and the bound, as it divides every
// timer period (platform/core/timer.h).
//
// All functions are safe from any thread and any process.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/types.h"

class MailMessage;

// One waiting message. Times are milliseconds since the Unix epoch.
struct MailOutboxEntry {
  std::string id;
  std::u16string owner;  // the tag given by the program that kept it
  std::u16string subject;
  std::u16string lastError;  // the description of the latest failed attempt
  std::int64_t created = 0, nextAttempt = 0, expires = 0;
  int attempts = 0;  // failed attempts so far, the first one included
};

// The outbox directory ($PLAT_ROOT/spool/mail).
std::string MailOutboxDirectory();

// Whether `id` has the form of a message id (and so names a file in the outbox directory and
// nothing else: no path can be made of it).
bool MailOutboxValidId(std::string_view id);

// The interval after the `attempts`th failed attempt: 1, 2, 4 ... minutes, at most 30, divided
// by PLAT_TIMER_SCALE (at least 1 ms).
std::int64_t MailOutboxRetryInterval(int attempts);

// Every waiting message, oldest first, into *entries. ERROR_SUCCESS (an outbox that was never
// made is empty), or the error number of reading the directory. A file that cannot be read or
// is damaged is left out.
LONG MailOutboxList(std::vector<MailOutboxEntry>* entries);

// Removes what writers that died mid-write left in the outbox directory: temporary files
// (".ID.tmp" for an id of the form above, regular files only) last written over an hour ago.
// A live writer renames its temporary file moments after making it, so none of its files is
// that old; the hour is not divided by PLAT_TIMER_SCALE. A write that meets the removal
// anyway fails and says so: nothing kept is lost. Files that cannot be removed stay (they are
// ignored, as before). For a program taking up the outbox at its start.
void MailOutboxRemoveLeftovers();

// Whether any message waits. False also when the directory cannot be read.
bool MailOutboxHasMail();

// Discards a message; waits for an attempt under way (or its keeper's hold) to end first, at
// most 3 minutes (divided by PLAT_TIMER_SCALE, not below 2 s). ERROR_SUCCESS; ERROR_INVALID_NAME for an id of
// another form; ERROR_FILE_NOT_FOUND when no such message waits (it may have been delivered
// meanwhile); ERROR_BUSY when it stayed locked all that time; another error number of
// removing it.
LONG MailOutboxDrop(std::string_view id);

// Makes a message due now (its next pass tries it). Errors as MailOutboxDrop.
LONG MailOutboxMakeDue(std::string_view id);

// What became of a message in a pass.
enum class MailOutboxOutcome { kDelivered, kGivenUp, kWaiting };

// Configures `message` (its fields, then Update) for a retry of mail kept under `owner`, with
// the settings as they are now. S_OK, or the failure that makes this attempt fail.
using MailOutboxConfigure = std::function<HRESULT(std::u16string_view owner, MailMessage* message)>;
// Told of each message tried: the entry as it stood before the attempt, what became of it and
// the attempt's description (empty when delivered).
using MailOutboxReport =
    std::function<void(const MailOutboxEntry& entry, MailOutboxOutcome outcome, const std::u16string& description)>;

// Tries every due message once, oldest first. A message waits while an older one to the same
// envelope waits, so mail to one recipient set goes in the order it was made. A message the
// server accepts is removed; one that fails for good, or fails at or after its bound, is
// removed and reported given up; one that fails otherwise, or whose configuration fails,
// waits for the next interval (never beyond its bound). Returns when the next message falls due (milliseconds since the
// epoch), or nothing when the outbox is empty.
std::optional<std::int64_t> MailOutboxPass(const MailOutboxConfigure& configure, const MailOutboxReport& report);

// Watches the outbox directory for messages added, changed or removed by any process.
class MailOutboxWatch {
 public:
  // Creates the outbox directory when missing. ok() is false when it cannot watch.
  MailOutboxWatch();
  ~MailOutboxWatch();
  MailOutboxWatch(const MailOutboxWatch&) = delete;
  MailOutboxWatch& operator=(const MailOutboxWatch&) = delete;
  bool ok() const { return fd_ >= 0; }

  // Waits until the directory changes, `wakeFd` (when not -1) becomes readable, or
  // `milliseconds` pass (-1: no bound). Consumes the directory's change notices.
  void Wait(int wakeFd, int milliseconds);

 private:
  int fd_ = -1;
};
