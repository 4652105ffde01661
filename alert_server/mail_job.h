// MailJob: one alert's mail, filled by SendMail and sent once by Deliver.
#pragma once

#include <memory>
#include <string>

#include "alert_server/event_notify.h"

// A product's TLS settings for its mail, stored beside its SMTP values ("TlsPolicy" and
// "TlsCaFile"): the mail component's policy name and CA file, empty when not stored (then
// opportunistic TLS and the system's CA store).
struct SmtpTls {
  std::u16string policy, caFile;
};

class MailMessage;

// Configures `message` for a retry from the outbox of mail kept for `product`, with the
// product's SMTP settings as they are now (the same fields as a first attempt). S_OK, or the
// failure to read them. For MailOutboxPass.
HRESULT ConfigureRetry(std::u16string_view product, MailMessage* message);

class MailJob {
 public:
  // Keeps a reference to `alert`, which the caller keeps alive while the job exists.
  explicit MailJob(const tagAlertParam& alert);
  virtual ~MailJob();
  MailJob(const MailJob&) = delete;
  MailJob& operator=(const MailJob&) = delete;

  // The records the builder fills (both start zero-filled).
  tagProfile& Profile() { return *profile_; }
  tagSMTPSetting& Smtp() { return *smtp_; }
  SmtpTls& Tls() { return tls_; }
  // How long a mail whose sending fails for a reason that may pass is kept and tried again
  // (the product's "RetryHours"); 0: never, the failure is only logged.
  DWORD& RetryHours() { return retryHours_; }

  // Configures, addresses, composes and sends the mail. Returns 0 when it was sent and also when
  // the sending itself failed (that failure goes to the event log as one error entry; a mail
  // kept in the outbox for later attempts is mentioned only when it could not be kept);
  // otherwise the error of the step that failed. *endsCall is set when the error must end the caller's whole call: the
  // mail component could not be made, or its configuration not stored.
  HRESULT Deliver(const std::u16string& description, bool* endsCall);

  // The body text: the description, the resource, the server, the time and the fixed texts.
  std::u16string ComposeBody(const std::u16string& description) const;

 private:
  std::unique_ptr<tagProfile> profile_;
  std::unique_ptr<tagSMTPSetting> smtp_;  // holds the password in clear; wiped on destruction
  SmtpTls tls_;
  DWORD retryHours_ = 0;
  const tagAlertParam& alert_;
  HRESULT lastResult_ = S_OK;
};

// The time line of the body: "Www Mmm DD hh:mm:ss YYYY\n" in local time.
std::u16string BodyTimeLine();
