// Readers of the records from a settings key that is already open, shared by the interface's
// methods and SendMail: one call reads each key of the tree once (on a cluster node every key
// opened is a round trip to the cluster).
#pragma once

#include <string>

#include "alert_server/event_notify.h"
#include "alert_server/mail_job.h"
#include "alert_server/settings_key.h"

// The five recipients and their flags from a profile's key; missing values leave their fields.
void ReadRecipients(SettingsKey& profileKey, tagProfile* profile);

// The SMTP record from a product's SMTP key, the password opened (empty when it cannot be).
// Missing values leave their fields.
void ReadSmtp(SettingsKey& smtpKey, tagSMTPSetting* smtp);

// The TLS settings from the same key; what is missing stays empty, what cannot be read
// becomes a policy the mail component refuses.
void ReadSmtpTls(SettingsKey& smtpKey, SmtpTls* tls);

// "RetryHours" from the same key: how long a mail that fails for a reason that may pass is
// tried again; kDefaultRetryHours when missing or unreadable.
DWORD ReadRetryHours(SettingsKey& smtpKey);

// From `key` open at a product's Profiles key (`profilesPath`): the active profile's name into
// *name, and `key` then holds that profile's key. E_FAIL when no profile is active or the
// active one is gone (then the name is forgotten, and `key` holds the Profiles key again);
// another error of opening the profile as an HRESULT.
HRESULT OpenActiveProfile(SettingsKey& key, const std::u16string& profilesPath, std::u16string* name);
