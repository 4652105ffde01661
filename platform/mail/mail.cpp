#include "platform/mail/mail.h"

#include "platform/core/base64.h"

#include <curl/curl.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/errors.h"
#include "platform/core/text.h"
#include "platform/mail/compose.h"
#include "platform/mail/connection_pool.h"
#include "platform/mail/spool.h"

namespace {

using mail::Composed;
using mail::Mailbox;

constexpr int kDefaultPort = 25;
constexpr long kDefaultTimeoutSeconds = 30;
constexpr long kWholeSendFactor = 4;        // the whole send: this many connection timeouts
constexpr std::int32_t kSendUsingPort = 2;  // over the network; the only way offered here

// ---- Configuration ----

// Reads the stored configuration as Send needs it, or says what is wrong with it.
void Wipe(std::string* text) noexcept { sodium_memzero(text->data(), text->capacity()); }
void Wipe(std::u16string* text) noexcept { sodium_memzero(text->data(), text->capacity() * sizeof(char16_t)); }

void Wipe(std::map<std::u16string, MailFieldValue>* fields) noexcept {
  for (auto& [name, value] : *fields)
    if (auto* text = std::get_if<std::u16string>(&value)) Wipe(text);
}

// The password lives here, in clear, for one send; wiped when the send is over.
struct SmtpSettings {
  SmtpSettings() = default;
  ~SmtpSettings() {
    Wipe(&user);
    Wipe(&password);
  }
  SmtpSettings(const SmtpSettings&) = delete;
  SmtpSettings& operator=(const SmtpSettings&) = delete;

  std::string server;  // UTF-8
  int port = kDefaultPort;
  bool authenticate = false;
  std::string user, password;  // UTF-8
  long timeoutSeconds = kDefaultTimeoutSeconds;
  mail::TlsPolicy tls = mail::TlsPolicy::kOpportunistic;
  std::string caFile;  // UTF-8; empty: the system's CA store
};

const MailFieldValue* Find(const std::map<std::u16string, MailFieldValue>& fields, std::u16string_view shortName) {
  const auto it = fields.find(FoldUpper(MailFieldName(shortName)));
  return it == fields.end() || std::holds_alternative<std::monostate>(it->second) ? nullptr : &it->second;
}

// A numeric field: an integer, or decimal text with optional blanks and sign.
std::optional<long long> Number(const MailFieldValue& value) {
  if (const auto* n = std::get_if<std::int32_t>(&value)) return *n;
  const std::string text = ToUtf8(std::get<std::u16string>(value));
  const std::size_t begin = text.find_first_not_of(" \t");
  const std::size_t end = text.find_last_not_of(" \t");
  if (begin == std::string::npos) return std::nullopt;
  std::size_t i = begin;
  const bool negative = text[i] == '-';
  if (text[i] == '-' || text[i] == '+') ++i;
  if (i > end) return std::nullopt;
  long long n = 0;
  for (; i <= end; ++i) {
    if (text[i] < '0' || text[i] > '9' || n > 1'000'000'000'000LL) return std::nullopt;
    n = n * 10 + (text[i] - '0');
  }
  return negative ? -n : n;
}

std::string Text(const MailFieldValue& value) {
  if (const auto* n = std::get_if<std::int32_t>(&value)) return std::to_string(*n);
  return ToUtf8(std::get<std::u16string>(value));
}

bool ValidHost(const std::string& host) {
  if (host.empty()) return false;
  // Anything that would change the meaning of the URL built from it is refused.
  return host.find_first_of("/@?#\\ \t\r\n%") == std::string::npos;
}

// Empty when the settings are usable; otherwise the description of the fault.
std::string ReadSettings(const std::map<std::u16string, MailFieldValue>& fields, SmtpSettings* s) {
  if (const auto* v = Find(fields, kMailSendUsing)) {
    if (Number(*v) != kSendUsingPort) return "The sendusing field must be 2 (send over the network).";
  }
  if (const auto* v = Find(fields, kMailSmtpServer)) s->server = Text(*v);
  const std::size_t b = s->server.find_first_not_of(" \t"), e = s->server.find_last_not_of(" \t");
  s->server = b == std::string::npos ? "" : s->server.substr(b, e - b + 1);
  if (s->server.empty()) return "No SMTP server is configured (smtpserver).";
  if (!ValidHost(s->server)) return "The SMTP server name is not valid: " + s->server;
  if (const auto* v = Find(fields, kMailSmtpServerPort)) {
    const auto port = Number(*v);
    if (!port || *port < 0 || *port > 65535) return "The SMTP server port is not valid: " + Text(*v);
    s->port = *port == 0 ? kDefaultPort : static_cast<int>(*port);
  }
  if (const auto* v = Find(fields, kMailSmtpAuthenticate)) {
    const auto mode = Number(*v);
    if (!mode) return "The smtpauthenticate field is not a number.";
    s->authenticate = *mode != 0;
  }
  if (const auto* v = Find(fields, kMailSendUserName)) s->user = Text(*v);
  if (const auto* v = Find(fields, kMailSendPassword)) s->password = Text(*v);
  if (const auto* v = Find(fields, kMailTlsPolicy)) {
    std::string text = Text(*v);
    const std::size_t first = text.find_first_not_of(" \t"), last = text.find_last_not_of(" \t");
    const std::u16string policy = first == std::string::npos ? u"" : ToUtf16(text.substr(first, last - first + 1));
    if (policy.empty() || EqualNoCase(policy, kMailTlsOpportunistic)) s->tls = mail::TlsPolicy::kOpportunistic;
    else if (EqualNoCase(policy, kMailTlsRequired)) s->tls = mail::TlsPolicy::kRequired;
    else if (EqualNoCase(policy, kMailTlsOff)) s->tls = mail::TlsPolicy::kOff;
    else return "The TLS policy is not valid: " + Text(*v) + " (opportunistic, required or off).";
  }
  if (const auto* v = Find(fields, kMailTlsCaFile)) s->caFile = Text(*v);
  if (s->caFile.find('\0') != std::string::npos) return "The CA file name holds a null character.";
  if (const auto* v = Find(fields, kMailConnectionTimeout)) {
    const auto seconds = Number(*v);
    if (!seconds) return "The smtpconnectiontimeout field is not a number.";
    if (*seconds > 0) s->timeoutSeconds = static_cast<long>(std::min<long long>(*seconds, 24 * 3600));
  }
  return {};
}

// ---- SMTP over libcurl ----

struct SlistCleanup {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlList = std::unique_ptr<curl_slist, SlistCleanup>;
using Clock = std::chrono::steady_clock;

// The state of one transfer that libcurl's callbacks see.
struct Transfer {
  std::string_view upload;
  bool connected = false;  // a connection, new or kept, was ready for the mail commands
  std::size_t sent = 0;
  std::string replyInProgress;  // lines of a multi-line reply read so far
  std::string lastRefusal;      // the latest complete 4xx or 5xx reply, lines joined by blanks
  // Opportunistic TLS: libcurl, told to try STARTTLS, goes on in clear when the server refuses
  // it. The reply that follows an EHLO offering STARTTLS is the answer to STARTTLS, and
  // anything but 220 there ends the session before libcurl sends its next command.
  bool guardStartTls = false;
  bool startTlsOffered = false;  // the reply in progress offers STARTTLS
  bool startTlsPending = false;  // the next complete reply answers STARTTLS
  std::string startTlsRefusal;   // that answer, when it was a refusal
  // A local part that is not ASCII: the server must offer SMTPUTF8 in its (latest) EHLO reply,
  // or the send ends before its MAIL command.
  bool needsSmtpUtf8 = false;
  bool smtpUtf8Offered = false;
  bool smtpUtf8Missing = false;
};

// Whether an EHLO reply line ("250-STARTTLS", "250 SMTPUTF8") names the extension `keyword`.
bool OffersExtension(std::string_view line, std::u16string_view keyword) {
  if (line.size() < 4 || line.rfind("250", 0) != 0) return false;
  std::string_view word = line.substr(4);
  while (!word.empty() && (word.back() == ' ' || word.back() == '\t')) word.remove_suffix(1);
  return word.size() == keyword.size() && EqualNoCase(ToUtf16(word), keyword);
}

std::size_t ReadUpload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = std::min(size * count, t->upload.size() - t->sent);
  std::memcpy(buffer, t->upload.data() + t->sent, n);
  t->sent += n;
  return n;
}

// Called once the connection is ready (EHLO, TLS and AUTH done), before the MAIL command.
int NoteConnected(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  t->connected = true;
  if (t->needsSmtpUtf8 && !t->smtpUtf8Offered) {
    t->smtpUtf8Missing = true;
    return CURL_PREREQFUNC_ABORT;  // libcurl would send the address as raw 8-bit text
  }
  return CURL_PREREQFUNC_OK;
}

// libcurl hands every server reply line of an SMTP session to the header callback.
std::size_t KeepReply(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (!t->replyInProgress.empty()) t->replyInProgress += ' ';
  t->replyInProgress += line;
  if (t->guardStartTls && OffersExtension(line, u"STARTTLS")) t->startTlsOffered = true;
  if (OffersExtension(line, u"SMTPUTF8")) t->smtpUtf8Offered = true;
  if (line.size() < 4 || line[3] != '-') {  // "250 ok" ends a reply, "250-..." continues it
    const std::string reply = std::exchange(t->replyInProgress, {});
    // Only refusals are kept: libcurl ends a failed session with QUIT, whose "221" follows.
    if (reply[0] == '4' || reply[0] == '5') t->lastRefusal = reply;
    if (reply.rfind("220", 0) == 0) t->smtpUtf8Offered = false;  // greeting or TLS: an EHLO follows
    if (t->startTlsPending) {
      t->startTlsPending = t->guardStartTls = false;  // one offer, one answer per session
      if (reply.rfind("220", 0) != 0) {
        t->startTlsRefusal = reply;
        return 0;  // libcurl ends the transfer here: no AUTH, no message in clear
      }
    }
    if (std::exchange(t->startTlsOffered, false)) t->startTlsPending = true;
  }
  return size * count;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { mail::InitWithWipingAllocator(); });
}

// Removes the password, and the forms in which AUTH PLAIN and LOGIN carry it, from a text
// that came from the server or the transport: a server may echo what it was sent.
std::string Redact(std::string text, const SmtpSettings& s) {
  if (s.password.empty()) return text;
  std::string plain = std::string(1, '\0') + s.user + std::string(1, '\0') + s.password;
  std::string secrets[] = {s.password, Base64Encode(s.password), Base64Encode(plain)};
  Wipe(&plain);
  for (std::string& secret : secrets) {
    for (std::size_t at = 0; (at = text.find(secret, at)) != std::string::npos; at += 3)
      text.replace(at, secret.size(), "***");
    Wipe(&secret);
  }
  return text;
}

std::string Url(const SmtpSettings& s) {
  const bool ipv6 = s.server.find(':') != std::string::npos && s.server.front() != '[';
  // The path names this machine in EHLO.
  return "smtp://" + (ipv6 ? "[" + s.server + "]" : s.server) + ":" + std::to_string(s.port) + "/" + mail::HostName();
}

void SetOptions(CURL* c, const SmtpSettings& s, const std::string& url, const Composed& message, curl_slist* rcpt,
                Transfer* t, char* errors, Clock::duration timeLeft) {
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, s.timeoutSeconds);
  curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, s.timeoutSeconds);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeLeft).count();
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<decltype(ms)>(ms, 1)));
  switch (s.tls) {
    case mail::TlsPolicy::kOpportunistic:
      // The certificate is not checked, as a server that does not offer STARTTLS gets the mail
      // in clear anyway; TLS here defeats listening, not impersonation.
      curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
      t->guardStartTls = true;
      break;
    case mail::TlsPolicy::kRequired:
      curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
      if (!s.caFile.empty()) {
        // This CA alone: a certificate the system's store would accept is not enough.
        curl_easy_setopt(c, CURLOPT_CAINFO, s.caFile.c_str());
        curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
      }
      break;
    case mail::TlsPolicy::kOff: curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_NONE)); break;
  }
  if (s.authenticate) {
    curl_easy_setopt(c, CURLOPT_USERNAME, s.user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, s.password.c_str());
  }
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, ("<" + message.sender + ">").c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadUpload);
  curl_easy_setopt(c, CURLOPT_READDATA, t);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.bytes.size()));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, KeepReply);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, t);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, NoteConnected);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, t);
}

HRESULT TransportResult(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT: return MAIL_E_CONNECT;
    case CURLE_OPERATION_TIMEDOUT: return MAIL_E_TIMEOUT;
    case CURLE_LOGIN_DENIED: return MAIL_E_LOGON;
    case CURLE_OUT_OF_MEMORY: return E_OUTOFMEMORY;
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM: return MAIL_E_TLS;
    default: return MAIL_E_TRANSPORT;
  }
}

// Whether a send that failed may go once more, on a new connection. Only when it ran on a
// connection kept from an earlier send (one was ready, and libcurl made none): the server may
// have ended that one meanwhile (idle timeout, restart, a "421 closing" waiting unread) in a
// way libcurl cannot see before using it, and libcurl does not try again itself when it sends
// mail. A send that found no server, or none that answered, fails as it did. And only when no
// byte of the message was handed over: before the message's content the server cannot have
// accepted it, so it never arrives twice. A refusal other than 421 is the answer of a live
// server, which a new connection would only repeat.
bool WorthANewConnection(CURL* c, CURLcode code, const Transfer& t) {
  long connects = -1;
  curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &connects);
  return t.connected && connects == 0 && t.sent == 0 && code != CURLE_OUT_OF_MEMORY &&
         (t.lastRefusal.empty() || t.lastRefusal.rfind("421", 0) == 0);
}

HRESULT Transmit(const SmtpSettings& s, const Composed& message, std::string* description) {
  GlobalInit();
  CurlList rcpt;
  for (const auto& r : message.recipients) {
    curl_slist* grown = curl_slist_append(rcpt.get(), ("<" + r + ">").c_str());
    if (grown == nullptr) return E_OUTOFMEMORY;
    rcpt.release();
    rcpt.reset(grown);
  }
  Transfer t;
  char errors[CURL_ERROR_SIZE] = {};
  // After what the handle points to, so that it goes first.
  const mail::HandleLease curl =
      mail::LendHandle({s.server, s.port, s.tls, s.caFile}, s.authenticate, s.user, s.password);
  if (!curl) {
    *description = "The SMTP transport could not be initialised.";
    return E_OUTOFMEMORY;
  }
  // A second attempt shares the first one's bound on the whole send.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(s.timeoutSeconds * kWholeSendFactor);
  const std::string url = Url(s);
  CURLcode code = CURLE_OK;
  for (bool again = false;; again = true) {
    t = Transfer{};
    t.upload = message.bytes;
    t.needsSmtpUtf8 = !message.needsSmtpUtf8.empty();
    errors[0] = '\0';
    SetOptions(curl.get(), s, url, message, rcpt.get(), &t, errors, deadline - Clock::now());
    // A kept connection's EHLO reply is not seen again: a send that depends on it makes a new one.
    if (again || t.needsSmtpUtf8) curl_easy_setopt(curl.get(), CURLOPT_FRESH_CONNECT, 1L);
    code = curl_easy_perform(curl.get());
    if (code == CURLE_OK) return S_OK;
    if (again || !WorthANewConnection(curl.get(), code, t) || Clock::now() >= deadline) break;
  }

  // A refusal by the server is described by its reply, a transport fault by libcurl. The
  // response code is that of the command that failed, so an earlier refusal that libcurl
  // got over (EHLO answered 502, then HELO) is not taken for the cause.
  if (t.smtpUtf8Missing) {
    *description = "The address " + message.needsSmtpUtf8 +
                   " has a local part that is not ASCII, which needs SMTPUTF8; the server does not offer it.";
    return MAIL_E_ADDRESS;
  }
  if (!t.startTlsRefusal.empty()) {
    *description = "The server offered STARTTLS, then refused it: " + Redact(t.startTlsRefusal, s) +
                   ". Nothing was sent in clear.";
    return MAIL_E_TLS;
  }
  long response = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &response);
  if (code == CURLE_USE_SSL_FAILED) {
    *description = response >= 400 && t.lastRefusal.rfind(std::to_string(response), 0) == 0
                       ? "The server refused STARTTLS, which the TLS policy requires: " + Redact(t.lastRefusal, s)
                       : "The server does not offer STARTTLS, which the TLS policy requires.";
    return MAIL_E_TLS;
  }
  if (response >= 400 && t.lastRefusal.rfind(std::to_string(response), 0) == 0) {
    *description = Redact(t.lastRefusal, s);
    return code == CURLE_LOGIN_DENIED || response == 535 ? MAIL_E_LOGON : MAIL_E_REFUSED;
  }
  if (code == CURLE_LOGIN_DENIED) {
    // libcurl refuses to go on without logging on when the server offers no AUTH it knows.
    *description = "The server offers no authentication (AUTH) mechanism this client supports.";
    return MAIL_E_LOGON;
  }
  *description = Redact(errors[0] != '\0' ? errors : curl_easy_strerror(code), s);
  return TransportResult(code);
}

// Every address of the three lists once, in the order given.
std::vector<std::string> EnvelopeRecipients(std::initializer_list<const std::vector<Mailbox>*> lists) {
  std::vector<std::string> out;
  for (const auto* list : lists)
    for (const auto& m : *list)
      if (std::find(out.begin(), out.end(), m.address) == out.end()) out.push_back(m.address);
  return out;
}

// The message composed for sending, or the failure that stops it before any connection.
HRESULT Compose(const MailMessage& m, Composed* message, std::string* why) {
  std::vector<Mailbox> from = mail::ParseAddressList(m.From());
  if (from.empty()) {
    *why = "The message has no sender (From).";
    return MAIL_E_NOSENDER;
  }
  std::vector<Mailbox> to = mail::ParseAddressList(m.To()), cc = mail::ParseAddressList(m.CC()),
                       bcc = mail::ParseAddressList(m.BCC());
  std::string needsSmtpUtf8;
  for (auto* list : {&from, &to, &cc, &bcc}) {
    for (Mailbox& box : *list) {
      bool utf8 = false;
      if (*why = mail::ToAsciiDomain(&box.address, &utf8); !why->empty()) return MAIL_E_ADDRESS;
      if (utf8 && needsSmtpUtf8.empty()) needsSmtpUtf8 = box.address;
    }
  }
  *message = Composed{{}, from.front().address, EnvelopeRecipients({&to, &cc, &bcc}), needsSmtpUtf8};
  if (message->recipients.empty()) {
    *why = "The message has no recipients: To, CC and BCC are empty.";
    return MAIL_E_NORECIPIENTS;
  }
  message->bytes = mail::ComposeMessage(from.front(), to, cc, m.Subject(), m.TextBody());
  return S_OK;
}

// The settings and the composed message of a sending: the configuration first, so that a
// message that cannot go anywhere is not composed.
HRESULT Prepare(const std::map<std::u16string, MailFieldValue>& fields, const MailMessage& m, SmtpSettings* settings,
                Composed* message, std::string* why) {
  if (*why = ReadSettings(fields, settings); !why->empty()) return MAIL_E_CONFIGURATION;
  return Compose(m, message, why);
}

// The leading reply code of a server's refusal ("451 4.3.0 try later"), or 0.
int ReplyCode(std::u16string_view description) {
  if (description.size() < 3) return 0;
  int code = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    if (description[i] < u'0' || description[i] > u'9') return 0;
    code = code * 10 + (description[i] - u'0');
  }
  return description.size() == 3 || description[3] == u' ' || description[3] == u'-' ? code : 0;
}

}  // namespace

std::u16string MailFieldName(std::u16string_view shortName) {
  std::u16string name(kMailConfigNamespace);
  name += shortName;
  return name;
}

void MailDropKeptConnections() noexcept { mail::DropKeptConnections(); }

MailMessage::~MailMessage() {
  Wipe(&pending_);
  Wipe(&stored_);
}

HRESULT MailMessage::Assign(std::u16string* field, std::u16string_view value) noexcept {
  try {
    field->assign(value);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT MailMessage::SetField(std::u16string_view name, MailFieldValue value) noexcept {
  if (name.empty()) return E_INVALIDARG;
  try {
    MailFieldValue& field = pending_[FoldUpper(name)];
    if (auto* text = std::get_if<std::u16string>(&field)) Wipe(text);
    field = std::move(value);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT MailMessage::GetField(std::u16string_view name, MailFieldValue* value) const noexcept {
  if (value == nullptr) return E_POINTER;
  try {
    const auto it = pending_.find(FoldUpper(name));
    *value = it == pending_.end() ? MailFieldValue() : it->second;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT MailMessage::Update() noexcept {
  try {
    auto copy = pending_;
    Wipe(&stored_);
    stored_.swap(copy);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT MailMessage::Send(std::u16string* description) noexcept {
  try {
    std::string why;
    SmtpSettings settings;
    Composed message;
    HRESULT hr = Prepare(stored_, *this, &settings, &message, &why);
    if (SUCCEEDED(hr)) hr = Transmit(settings, message, &why);
    if (description != nullptr) *description = ToUtf16(why);
    return hr;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT MailMessage::SendOrKeep(std::u16string_view owner, DWORD retryHours, std::u16string* description,
                                MailKept* kept, std::u16string* keepError, MailOutboxHold* hold) noexcept {
  *kept = MailKept::kNo;
  if (keepError != nullptr) keepError->clear();
  if (retryHours == 0) return Send(description);
  try {
    UniqueFd unheld;  // without a hold asked for, the kept message is let go on return
    UniqueFd* held = hold != nullptr ? &hold->fd_ : &unheld;
    std::string why;
    SmtpSettings settings;
    Composed message;
    HRESULT hr = Prepare(stored_, *this, &settings, &message, &why);
    const std::int64_t keepFor = static_cast<std::int64_t>(retryHours) * 3600 * 1000;
    std::string notKept;
    if (SUCCEEDED(hr) && mail::OutboxHoldsEnvelope(message)) {
      // Mail to these recipients goes in the order it was made: behind what already waits.
      why = "Earlier mail to the same recipients waits in the outbox; this message waits behind it.";
      notKept = mail::KeepInOutbox(message, owner, subject_, ToUtf16(why), keepFor, held);
      if (notKept.empty()) {
        *kept = MailKept::kKept;
        if (description != nullptr) *description = ToUtf16(why);
        return MAIL_E_WAITING;
      }
    }
    if (SUCCEEDED(hr)) hr = Transmit(settings, message, &why);
    const std::u16string text = ToUtf16(why);
    if (FAILED(hr) && MailFailureMayPass(hr, text)) {
      notKept = mail::KeepInOutbox(message, owner, subject_, text, keepFor, held);
      *kept = notKept.empty() ? MailKept::kKept : MailKept::kNotKept;
      if (keepError != nullptr) *keepError = ToUtf16(notKept);
    }
    if (description != nullptr) *description = text;
    return hr;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT MailMessage::SendKept(const mail::Composed& message, std::u16string* description) const noexcept {
  try {
    std::string why;
    SmtpSettings settings;
    HRESULT hr = MAIL_E_CONFIGURATION;
    if (why = ReadSettings(stored_, &settings); why.empty()) hr = Transmit(settings, message, &why);
    if (description != nullptr) *description = ToUtf16(why);
    return hr;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

bool MailFailureMayPass(HRESULT hr, std::u16string_view description) {
  switch (hr) {
    case MAIL_E_CONNECT:
    case MAIL_E_TIMEOUT:
    case MAIL_E_TRANSPORT: return true;
    case MAIL_E_REFUSED: return ReplyCode(description) / 100 == 4;
    default: return false;
  }
}
