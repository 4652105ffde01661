// SendMail: from a reported event to a mail, when the product's active profile wants it.
#include <string>

#include "alert_server/event_notify_object.h"
#include "alert_server/events_file.h"
#include "alert_server/mail_job.h"
#include "alert_server/settings_paths.h"
#include "alert_server/settings_records.h"

namespace {

// The first event of the list whose number is `code`, with its `No` text. *event stays null
// when none has it. E_POINTER for an event before the match that is no element or has no `No`.
HRESULT FindEvent(const XmlNodeList& events, LONG code, XmlNode* event, std::u16string* no) {
  // The length once: the list counts its nodes at every call.
  const std::size_t n = events.Length();
  for (std::size_t i = 0; i < n; ++i) {
    const XmlNode candidate = events.Item(i);
    const HRESULT hr = EventNumberText(candidate, no);
    if (FAILED(hr)) return hr;
    LONG number = 0;
    if (ParseEventNumber(*no, &number) && number == code) {
      *event = candidate;
      return S_OK;
    }
  }
  return S_OK;
}

}  // namespace

HRESULT EventNotify::SendMail(tagAlertParam* pAParam) {
  return Guarded([&]() -> HRESULT {
    if (pAParam == nullptr) return E_POINTER;
    const std::u16string product(FieldText(pAParam->szProdID));
    std::u16string productPath, profilesPath;
    if (!ProductPath(product, &productPath) || !ProfilePath(product, u"", &profilesPath)) return E_INVALIDARG;

    SettingsKey key;
    LONG r = key.Open(HKEY_LOCAL_MACHINE, productPath);
    if (r == ERROR_FILE_NOT_FOUND) return kResultNoKey;
    if (r != ERROR_SUCCESS) return HRESULT_FROM_WIN32(r);
    XmlDocument doc;
    HRESULT hr = LoadEventsFile(key, &doc);
    if (FAILED(hr)) return hr;
    const XmlNode root = doc.DocumentElement(u"ProductID");
    if (!root || !root.Attribute(u"ID")) return E_POINTER;
    const XmlNodeList events = root.ChildNodes();

    r = key.Open(HKEY_LOCAL_MACHINE, profilesPath);
    if (r == ERROR_FILE_NOT_FOUND) return kResultNoKey;
    if (r != ERROR_SUCCESS) return HRESULT_FROM_WIN32(r);
    XmlNode event;
    std::u16string no;
    hr = FindEvent(events, pAParam->nEventCode, &event, &no);
    if (FAILED(hr) || !event) return hr;

    // The active profile's key serves both its selection and its recipients, and the SMTP
    // key both the record and the TLS settings: each key is read once.
    std::u16string active;
    if (OpenActiveProfile(key, profilesPath, &active) != S_OK) return S_OK;
    std::u16string selection;
    key.ReadWholeString(u"Event codes", &selection);
    if (!IsSelected(selection, no)) return S_OK;

    MailJob job(*pAParam);
    SetField(job.Profile().szProfName, active);
    ReadRecipients(key, &job.Profile());
    const XmlNode descriptionNode = event.ChildNodes().Item(1);
    if (!descriptionNode) return E_POINTER;
    std::u16string description;
    hr = descriptionNode.Text(&description);
    if (FAILED(hr)) return hr;
    std::u16string smtpPath;
    if (SmtpPath(product, &smtpPath) && key.Open(HKEY_LOCAL_MACHINE, smtpPath) == ERROR_SUCCESS) {
      ReadSmtp(key, &job.Smtp());
      ReadSmtpTls(key, &job.Tls());
      job.RetryHours() = ReadRetryHours(key);
    }
    bool endsCall = false;
    hr = job.Deliver(description, &endsCall);
    return endsCall ? hr : S_OK;
  });
}
