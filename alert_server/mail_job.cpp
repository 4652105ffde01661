/*
 * Turns a filled MailJob into a mail. Configure copies the SMTP and TLS settings into a
 * MailMessage, and Deliver addresses and composes it, then hands it to SendOrKeep, which sends it
 * or keeps it in the outbox for retries. ConfigureRetry rebuilds that configuration from the
 * stored settings for a kept mail. Each copy of the SMTP record is wiped because it holds the
 * password in clear.
 */
#include "alert_server/mail_job.h"

#include <algorithm>
#include <cstdio>

#include "alert_server/log_event.h"
#include "alert_server/outbox_worker.h"
#include "alert_server/settings_key.h"
#include "alert_server/settings_paths.h"
#include "alert_server/settings_records.h"
#include "platform/core/module.h"
#include "platform/core/root.h"
#include "platform/core/text.h"
#include "platform/core/time.h"
#include "platform/mail/mail.h"
#include "platform/resources/resources.h"

namespace {

constexpr UINT kTextNotice = 1, kTextResource = 2, kTextServer = 3, kTextHint = 4;
constexpr int kTextBuffer = 260;

// An id with no string yields empty text; LoadStringW's count excludes the terminator, so the
// length comes from n.
std::u16string LoadText(UINT id) {
  WCHAR buffer[kTextBuffer] = {};
  const int n = LoadStringW(GetModuleHandleW(nullptr), id, buffer, kTextBuffer);
  return std::u16string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::u16string ComputerName() {
  WCHAR name[kTextBuffer] = {};
  DWORD size = kTextBuffer;
  return GetComputerNameW(name, &size) ? std::u16string(name, size) : std::u16string();
}

// Slots 1 to 3 that receive mail, each address followed by ";" and a tab.
std::u16string ToLine(const tagProfile& profile) {
  // Example: with bIsActive[0] and [2] set, the line is the first address, ";\t", the third
  // address, ";\t". Slots 4 and 5 go to CC and BCC in Deliver.
  std::u16string line;
  for (int i = 0; i < 3; ++i)
    if (profile.bIsActive[i] != 0) {
      line += FieldText(profile.arrDstEmail[i]);
      line += u";\t";
    }
  return line;
}

// The mail component's settings from the SMTP record, in the order the component takes them.
// The TLS settings follow the six fields of the record, and only when stored.
HRESULT Configure(MailMessage& message, const tagSMTPSetting& smtp, const SmtpTls& tls) {
  HRESULT hr = message.SetField(MailFieldName(kMailSmtpServer), std::u16string(FieldText(smtp.szServer)));
  if (SUCCEEDED(hr)) hr = message.SetField(MailFieldName(kMailSmtpServerPort), std::int32_t{smtp.nPort});
  // User name and password are passed only when the record asks for authentication.
  if (SUCCEEDED(hr) && smtp.bIsServAthn != 0) {
    hr = message.SetField(MailFieldName(kMailSmtpAuthenticate), std::int32_t{-1});
    if (SUCCEEDED(hr))
      hr = message.SetField(MailFieldName(kMailSendUserName), std::u16string(FieldText(smtp.szUserName)));
    if (SUCCEEDED(hr)) hr = message.SetField(MailFieldName(kMailSendPassword), std::u16string(FieldText(smtp.szPass)));
  }
  if (SUCCEEDED(hr)) hr = message.SetField(MailFieldName(kMailSendUsing), std::int32_t{2});
  if (SUCCEEDED(hr) && !tls.policy.empty()) hr = message.SetField(MailFieldName(kMailTlsPolicy), tls.policy);
  if (SUCCEEDED(hr) && !tls.caFile.empty()) hr = message.SetField(MailFieldName(kMailTlsCaFile), tls.caFile);
  return hr;
}

void Wipe(tagSMTPSetting* smtp) {
  // volatile keeps the compiler from dropping these stores as dead writes to memory about to be
  // freed or left.
  volatile WCHAR* pass = smtp->szPass;
  for (int i = 0; i < kTextField; ++i) pass[i] = 0;
}

}  // namespace

HRESULT ConfigureRetry(std::u16string_view product, MailMessage* message) {
  std::u16string path;
  if (!SmtpPath(product, &path)) return E_INVALIDARG;
  SettingsKey key;
  // A missing SMTP key is a failure here, unlike in SendMail, where the job then goes out with its
  // zero-filled record.
  if (const LONG r = key.Open(HKEY_LOCAL_MACHINE, path); r != ERROR_SUCCESS) return HRESULT_FROM_WIN32(r);
  tagSMTPSetting smtp{};
  SmtpTls tls;
  ReadSmtp(key, &smtp);
  ReadSmtpTls(key, &tls);
  HRESULT hr = Configure(*message, smtp, tls);
  // The record is wiped right after configuring, whether or not that succeeded, so the stack copy
  // of the password does not outlive its use.
  Wipe(&smtp);
  if (SUCCEEDED(hr)) hr = message->Update();
  return hr;
}

MailJob::MailJob(const tagAlertParam& alert)
    : profile_(std::make_unique<tagProfile>()), smtp_(std::make_unique<tagSMTPSetting>()), alert_(alert) {}

MailJob::~MailJob() { Wipe(smtp_.get()); }

HRESULT MailJob::Deliver(const std::u16string& description, bool* endsCall) {
  *endsCall = false;
  auto message = std::make_unique<MailMessage>();
  HRESULT hr = Configure(*message, *smtp_, tls_);
  if (SUCCEEDED(hr)) {
    hr = message->Update();
    // Only this failure sets *endsCall, so SendMail returns it; any other failure of Deliver
    // becomes S_OK in SendMail.
    if (FAILED(hr)) *endsCall = true;
  }
  if (SUCCEEDED(hr)) hr = message->SetTo(ToLine(*profile_));
  if (SUCCEEDED(hr) && profile_->bIsActive[3] != 0) hr = message->SetCC(FieldText(profile_->arrDstEmail[3]));
  if (SUCCEEDED(hr) && profile_->bIsActive[4] != 0) hr = message->SetBCC(FieldText(profile_->arrDstEmail[4]));
  if (SUCCEEDED(hr)) hr = message->SetFrom(FieldText(smtp_->szTeskaccID));
  if (SUCCEEDED(hr)) hr = message->SetSubject(description);
  if (SUCCEEDED(hr)) hr = message->SetTextBody(ComposeBody(description));
  if (FAILED(hr)) {
    lastResult_ = hr;
    return hr;
  }
  std::u16string error, keepError;
  MailKept kept = MailKept::kNo;
  // The outbox's thread may not report a retry of the kept mail before this attempt's entry.
  MailOutboxHold hold;
  hr = message->SendOrKeep(FieldText(alert_.szProdID), retryHours_, &error, &kept, &keepError, &hold);
  if (FAILED(hr)) {
    std::string entry = ToUtf8(error);
    if (kept == MailKept::kNotKept) entry += " The message could not be kept for a later attempt: " + ToUtf8(keepError);
    LogEvent(1, kMsgMailError, entry);
    // The hold is released before NoteOutboxMail, so the outbox thread acts on the kept mail only
    // after this entry is logged.
    hold.Release();
    if (kept == MailKept::kKept) NoteOutboxMail();
    // A sending failure is logged rather than returned, so SendMail counts the alert as handled.
    return S_OK;
  }
  return hr;
}

std::u16string MailJob::ComposeBody(const std::u16string& description) const {
  std::u16string body = description;
  body += LoadText(kTextResource);
  body += FieldText(alert_.szResName);
  body += LoadText(kTextServer);
  body += ComputerName();
  // Only the computer name gets a newline here; BodyTimeLine ends its own line.
  body += u'\n';
  body += BodyTimeLine();
  body += LoadText(kTextHint);
  body += LoadText(kTextNotice);
  return body;
}

std::u16string BodyTimeLine() {
  static constexpr char kDays[] = "SunMonTueWedThuFriSat";
  static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  SYSTEMTIME t;
  GetLocalTime(&t);
  char line[40];
  // Example: wDayOfWeek 0 and wMonth 1 give offsets 0 and ((1+11)%12)*3 = 0, so "Sun" and "Jan";
  // wMonth 12 gives 33, "Dec". %.3s takes three letters from each offset.
  std::snprintf(line, sizeof line, "%.3s %.3s %02u %02u:%02u:%02u %04u\n", kDays + 3 * (t.wDayOfWeek % 7),
                kMonths + 3 * ((t.wMonth + 11) % 12), t.wDay, t.wHour, t.wMinute, t.wSecond, t.wYear);
  return ToUtf16(line);
}
