// The mail component: one message, its configuration fields and its sending over SMTP.
//
// A MailMessage is configured through fields named by their full name in the component's
// configuration namespace (kMailConfigNamespace + "smtpserver", ...), stored with Update(),
// addressed and filled with To/CC/BCC/From/Subject/TextBody, and sent with Send(), which
// returns when the server has accepted or refused the message.
//
// What Send() puts on the wire:
// - envelope recipients: every address of To, CC and BCC (each once); the envelope sender is
//   the address of From;
// - an RFC 5322 message in UTF-8: Date, Message-ID, From, To, Cc (never Bcc), Subject (as
//   encoded words when it is not plain ASCII), MIME-Version, Content-Type text/plain with
//   charset utf-8, and a transfer encoding that keeps non-ASCII text intact (7bit for plain
//   ASCII, quoted-printable otherwise); every line ends in CR LF;
// - TLS by the policy of the smtptlspolicy field (below); AUTH with sendusername and
//   sendpassword when smtpauthenticate is non-zero, never before TLS where TLS is to be used.
//
// TLS policies (smtptlspolicy, compared ignoring case; unset or empty: opportunistic):
// - "opportunistic": STARTTLS whenever the server offers it, the certificate unchecked (this
//   defeats listening, not impersonation); plain SMTP when the server does not offer it. Once
//   offered, an upgrade the server refuses (454) or that fails ends the send: nothing, neither
//   AUTH nor the message, goes out in clear after an offer.
// - "required": STARTTLS must be offered and succeed, and the server's certificate must verify,
//   name included, against the CA file of smtptlscafile when one is set (then only against
//   it), else against the system's CA store. Anything less ends the send before AUTH.
// - "off": plain SMTP, STARTTLS never used.
//
// Address lists ("a@x; b@y", "a@x;\tb@y;\t", "Name <a@x>, b@y") are split at ";" and "," and
// at white space outside a display name; empty entries are skipped.
//
// International addresses: a domain that is not ASCII goes out in its ASCII form (IDNA 2008:
// "ops@b\u00FCcher.example" as "ops@xn--bcher-kva.example"), in the envelope and the headers; a
// domain that has none fails the send (MAIL_E_ADDRESS) before connecting. A local part that is
// not ASCII needs the server's SMTPUTF8: the send uses it when the server offers it (a new
// connection is made for such a send, to learn what the server offers), and otherwise fails
// with MAIL_E_ADDRESS before any MAIL command, naming the address.
//
// Connections: a send leaves its connection open for the next send in this process to the same
// server and port as the same account (or again without logon) with the same TLS policy and CA
// file, from any MailMessage; one left idle for over a minute is not used again and is closed
// by a later send. A kept connection that the server has ended meanwhile is replaced by a new one within the same send,
// never after any of the message went out, so no message is sent twice.
//
// Threads: one MailMessage is used by one thread at a time (external synchronisation);
// separate messages may send concurrently from any threads.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "platform/core/fd.h"
#include "platform/core/types.h"

// The configuration namespace; a field's full name is this followed by its short name.
inline constexpr std::u16string_view kMailConfigNamespace = u"http://schemas.microsoft.com/cdo/configuration/";

// Short names of the fields Send() reads. Other names may be stored; Send() ignores them.
inline constexpr std::u16string_view kMailSmtpServer = u"smtpserver";                    // string
inline constexpr std::u16string_view kMailSmtpServerPort = u"smtpserverport";            // 0: 25
inline constexpr std::u16string_view kMailSmtpAuthenticate = u"smtpauthenticate";        // 0: none
inline constexpr std::u16string_view kMailSendUserName = u"sendusername";                // string
inline constexpr std::u16string_view kMailSendPassword = u"sendpassword";                // string
inline constexpr std::u16string_view kMailSendUsing = u"sendusing";                      // 2 only
inline constexpr std::u16string_view kMailConnectionTimeout = u"smtpconnectiontimeout";  // s
inline constexpr std::u16string_view kMailTlsPolicy = u"smtptlspolicy";                  // string
inline constexpr std::u16string_view kMailTlsCaFile = u"smtptlscafile";                  // path

// The values of kMailTlsPolicy.
inline constexpr std::u16string_view kMailTlsOpportunistic = u"opportunistic";
inline constexpr std::u16string_view kMailTlsRequired = u"required";
inline constexpr std::u16string_view kMailTlsOff = u"off";

// kMailConfigNamespace + shortName.
std::u16string MailFieldName(std::u16string_view shortName);

// A field's value: empty (never set), a string or a 32-bit integer. Numeric fields also take
// decimal text; string fields also take an integer (written in decimal).
using MailFieldValue = std::variant<std::monostate, std::u16string, std::int32_t>;

// Results of Send() besides S_OK and E_OUTOFMEMORY (facility ITF, severity error).
inline constexpr HRESULT MAIL_E_CONFIGURATION = static_cast<HRESULT>(0x8004B001);  // bad or missing field
inline constexpr HRESULT MAIL_E_NORECIPIENTS = static_cast<HRESULT>(0x8004B002);   // To, CC and BCC empty
inline constexpr HRESULT MAIL_E_NOSENDER = static_cast<HRESULT>(0x8004B003);       // From holds no address
inline constexpr HRESULT MAIL_E_CONNECT = static_cast<HRESULT>(0x8004B004);        // server not reached
inline constexpr HRESULT MAIL_E_TIMEOUT = static_cast<HRESULT>(0x8004B005);        // a time bound ran out
inline constexpr HRESULT MAIL_E_LOGON = static_cast<HRESULT>(0x8004B006);          // AUTH refused
inline constexpr HRESULT MAIL_E_REFUSED = static_cast<HRESULT>(0x8004B007);        // server refused mail
inline constexpr HRESULT MAIL_E_TRANSPORT = static_cast<HRESULT>(0x8004B008);      // connection failed
inline constexpr HRESULT MAIL_E_TLS = static_cast<HRESULT>(0x8004B009);            // TLS refused, failed, unverified
inline constexpr HRESULT MAIL_E_ADDRESS = static_cast<HRESULT>(0x8004B00A);        // address cannot go as given
inline constexpr HRESULT MAIL_E_WAITING = static_cast<HRESULT>(0x8004B00B);  // kept behind earlier mail, not tried

namespace mail {
struct Composed;
}

// Whether a sending that failed with `hr` and `description` (as Send() gave them) may succeed
// later as it is: the server was not reached, the connection failed, a time bound ran out, or
// the server refused with a 4xx reply. Not after a 5xx reply, a refused logon, a TLS failure or
// refusal, or a fault of the message or of the configuration.
bool MailFailureMayPass(HRESULT hr, std::u16string_view description);

// What SendOrKeep did with a message that was not sent.
enum class MailKept {
  kNo,       // not kept: sent, failed for good, or the outbox is off
  kKept,     // waits in the outbox (outbox.h)
  kNotKept,  // should have been kept and could not be
};

// A message SendOrKeep has just kept, held back from the outbox's passes (MailOutboxPass passes
// it by as one being sent) until Release or the end of the object, so that its keeper reports
// the first attempt before any retry of it can be reported. A drop or a "make due" waits for
// the release. The hold is a lock the kernel drops with the process: a keeper that dies while
// holding loses nothing, and the next pass takes the message up.
class MailOutboxHold {
 public:
  MailOutboxHold() = default;
  MailOutboxHold(const MailOutboxHold&) = delete;
  MailOutboxHold& operator=(const MailOutboxHold&) = delete;
  // Lets the outbox's passes take the message. Does nothing when nothing is held.
  void Release() { fd_.reset(); }

 private:
  friend class MailMessage;
  UniqueFd fd_;
};

// Closes every connection kept from earlier sends of this process, wiping the credentials kept
// with them: for a caller whose mail settings changed. Sends in progress go on; their
// connections are kept afterwards as usual. Safe from any thread.
void MailDropKeptConnections() noexcept;

class MailMessage {
 public:
  MailMessage() = default;
  ~MailMessage();  // wipes the fields' text (the password among them)
  MailMessage(const MailMessage&) = delete;
  MailMessage& operator=(const MailMessage&) = delete;

  // Sets the value of the field with full name `name` (compared ignoring case); it takes
  // effect at the next Update(). S_OK; E_INVALIDARG for an empty name; E_OUTOFMEMORY.
  HRESULT SetField(std::u16string_view name, MailFieldValue value) noexcept;

  // The value last set for the field, stored or not; empty when never set. S_OK; E_POINTER
  // for a null `value`; E_OUTOFMEMORY.
  HRESULT GetField(std::u16string_view name, MailFieldValue* value) const noexcept;

  // Stores the fields set so far: Send() uses the stored fields only. S_OK; E_OUTOFMEMORY.
  // Texts of fields that are replaced or dropped are wiped.
  HRESULT Update() noexcept;

  // The message's properties, taken as given (no validation). S_OK or E_OUTOFMEMORY.
  HRESULT SetTo(std::u16string_view addresses) noexcept { return Assign(&to_, addresses); }
  HRESULT SetCC(std::u16string_view addresses) noexcept { return Assign(&cc_, addresses); }
  HRESULT SetBCC(std::u16string_view addresses) noexcept { return Assign(&bcc_, addresses); }
  HRESULT SetFrom(std::u16string_view address) noexcept { return Assign(&from_, address); }
  HRESULT SetSubject(std::u16string_view subject) noexcept { return Assign(&subject_, subject); }
  HRESULT SetTextBody(std::u16string_view body) noexcept { return Assign(&textBody_, body); }

  const std::u16string& To() const noexcept { return to_; }
  const std::u16string& CC() const noexcept { return cc_; }
  const std::u16string& BCC() const noexcept { return bcc_; }
  const std::u16string& From() const noexcept { return from_; }
  const std::u16string& Subject() const noexcept { return subject_; }
  const std::u16string& TextBody() const noexcept { return textBody_; }

  // Sends the message synchronously with the stored configuration. The wait is bounded: the
  // connection timeout field (default 30 s) bounds connecting and each server reply, and the
  // whole send ends after four times that at the latest.
  // S_OK: the server accepted the message for every recipient; *description is cleared.
  // Otherwise one of the MAIL_E_ codes above or E_OUTOFMEMORY, and *description (when not
  // null) says why in English: the server's reply line when the server refused ("535 5.7.8
  // Authentication credentials invalid"), else the transport's error ("Failed to connect to
  // 127.0.0.1 port 2525 after 0 ms: Couldn't connect to server"). A description never holds
  // the password. The message may be sent again.
  HRESULT Send(std::u16string* description) noexcept;

  // Send(), keeping the message for later attempts when the sending fails for a reason that
  // may pass (MailFailureMayPass): the composed message and its envelope go to the outbox
  // (outbox.h) under `owner`, the tag its owner's retries are configured by, to be tried for at
  // most `retryHours` (0: never kept, exactly Send()). When earlier mail to the same envelope
  // waits in the outbox, the message is not tried but kept behind it: MAIL_E_WAITING. Results
  // and *description as Send(); *kept says what became of a message that was not sent, and
  // *keepError (optional) why one that should have been kept was not ("No space left on
  // device"). Nothing of a message that was not kept is left in the outbox. With `hold`, a
  // message kept is held there (MailOutboxHold) until the caller releases it; without, it may
  // be tried by a pass as soon as it falls due.
  HRESULT SendOrKeep(std::u16string_view owner, DWORD retryHours, std::u16string* description, MailKept* kept,
                     std::u16string* keepError = nullptr, MailOutboxHold* hold = nullptr) noexcept;

  // For the outbox: sends a message kept there with this message's stored configuration (its
  // own addresses and text are not used). Results as Send().
  HRESULT SendKept(const mail::Composed& message, std::u16string* description) const noexcept;

 private:
  static HRESULT Assign(std::u16string* field, std::u16string_view value) noexcept;

  std::map<std::u16string, MailFieldValue> pending_;  // by upper-cased full name
  std::map<std::u16string, MailFieldValue> stored_;
  std::u16string to_, cc_, bcc_, from_, subject_, textBody_;
};
