// The SMTP methods of EventNotify: a product's mail server, sender and credentials. The
// password is kept only in protected form, sealed under the machine key, or on a cluster node
// under the cluster's shared key so that every node can open it. It is bound to the server,
// port and user name it was stored with: whoever can rewrite the settings (on a cluster, anyone
// who can write to the cluster's store) cannot point the password at a server of their own, as
// it no longer opens there. Passwords stored before were sealed unbound; they open until the
// next write seals them bound.
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "alert_server/event_notify_object.h"
#include "alert_server/mail_job.h"
#include "alert_server/outbox_worker.h"
#include "alert_server/settings_key.h"
#include "alert_server/settings_paths.h"
#include "alert_server/settings_records.h"
#include "platform/cluster/membership.h"
#include "platform/core/base64.h"
#include "platform/core/text.h"
#include "platform/mail/mail.h"
#include "platform/security/protect.h"

namespace {

std::string KeyFileFor(const SettingsKey& key) { return key.IsCluster() ? ClusterSharedKeyPath() : std::string(); }

// What a password is for, as the context it is sealed with: the settings it goes with.
std::u16string Destination(const tagSMTPSetting& settings) {
  std::u16string text = u"smtp";
  for (const std::u16string_view part : {FieldText(settings.szServer), FieldText(settings.szUserName)}) {
    text += u'\0';
    text += part;
  }
  return text + u'\0' + ToUtf16(std::to_string(settings.nPort));
}

std::span<const BYTE> Bytes(std::u16string_view text) {
  return {reinterpret_cast<const BYTE*>(text.data()), text.size() * sizeof(char16_t)};
}

// The stored form of a password: its protected blob as Base64 text. ERROR_SUCCESS or the
// error of protecting it.
LONG ProtectPassword(std::u16string_view password, const std::string& keyFile, std::u16string_view destination,
                     std::u16string* stored) {
  std::vector<BYTE> blob;
  if (const LONG r = ProtectData(Bytes(password), &blob, keyFile, Bytes(destination)); r != ERROR_SUCCESS) return r;
  const std::string text = Base64Encode({reinterpret_cast<const char*>(blob.data()), blob.size()});
  *stored = std::u16string(text.begin(), text.end());
  return ERROR_SUCCESS;
}

// An error number, or an HRESULT some of the protection errors already are.
HRESULT AsHresult(LONG r) { return r < 0 ? static_cast<HRESULT>(r) : HRESULT_FROM_WIN32(r); }

bool UnprotectPassword(const std::u16string& stored, const std::string& keyFile, std::u16string_view destination,
                       std::u16string* password) {
  std::string text, blob;
  for (char16_t c : stored) {
    if (c > 0x7F) return false;
    text += static_cast<char>(c);
  }
  if (!Base64Decode(text, &blob)) return false;
  std::vector<BYTE> data;
  if (UnprotectData({reinterpret_cast<const BYTE*>(blob.data()), blob.size()}, &data, keyFile, Bytes(destination)) !=
          ERROR_SUCCESS ||
      data.size() % sizeof(WCHAR) != 0)
    return false;
  password->assign(data.size() / sizeof(WCHAR), u'\0');
  if (!data.empty()) std::memcpy(password->data(), data.data(), data.size());
  return true;
}

}  // namespace

void ReadSmtpTls(SettingsKey& key, SmtpTls* tls) {
  // The mail component refuses a policy it does not know, so a damaged or unreadable policy
  // fails the sending instead of weakening it; only a missing one means the default.
  if (const LONG r = key.ReadWholeString(u"TlsPolicy", &tls->policy); r != ERROR_SUCCESS)
    tls->policy = r == ERROR_FILE_NOT_FOUND ? u"" : u"(unreadable)";
  if (const LONG r = key.ReadWholeString(u"TlsCaFile", &tls->caFile); r != ERROR_SUCCESS)
    tls->caFile = r == ERROR_FILE_NOT_FOUND ? u"" : u"(unreadable)";
}

DWORD ReadRetryHours(SettingsKey& key) {
  DWORD hours = 0;
  return key.ReadNumber(u"RetryHours", &hours) == ERROR_SUCCESS ? hours : kDefaultRetryHours;
}

void ReadSmtp(SettingsKey& key, tagSMTPSetting* pVar) {
  key.ReadNumber(u"Port", reinterpret_cast<DWORD*>(&pVar->nPort));
  key.ReadString(u"Server", pVar->szServer, sizeof pVar->szServer);
  key.ReadString(u"TeskAcID", pVar->szTeskaccID, sizeof pVar->szTeskaccID);
  key.ReadNumber(u"IsAuth", reinterpret_cast<DWORD*>(&pVar->bIsServAthn));
  if (pVar->bIsServAthn == 0) return;
  key.ReadString(u"User", pVar->szUserName, sizeof pVar->szUserName);
  std::u16string stored, password;
  if (key.ReadWholeString(u"Pass", &stored) == ERROR_SUCCESS) {
    // A password that cannot be opened (another machine's, damaged, stored for another
    // server, port or user) is no password.
    if (!UnprotectPassword(stored, KeyFileFor(key), Destination(*pVar), &password)) password.clear();
    SetField(pVar->szPass, password.substr(0, password.find(u'\0')));
  }
}

HRESULT EventNotify::GetSMTP(BSTR bstProdID, tagSMTPSetting* pVar) {
  return Guarded([&]() -> HRESULT {
    if (pVar == nullptr) return E_POINTER;
    std::u16string path;
    if (!SmtpPath(ArgText(bstProdID), &path)) return E_INVALIDARG;
    SettingsKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, path) != ERROR_SUCCESS) return kResultNoKey;
    ReadSmtp(key, pVar);
    return S_OK;
  });
}

HRESULT EventNotify::SetSMTP(BSTR bstProdID, tagSMTPSetting* pVar) {
  return Guarded([&]() -> HRESULT {
    if (pVar == nullptr) return E_POINTER;
    std::u16string path;
    if (!SmtpPath(ArgText(bstProdID), &path)) return E_INVALIDARG;
    // Every result is examined: a caller told "done" must find the settings stored. The
    // password is sealed first, so that a password that cannot be protected (no key) fails
    // the call before anything is written; it is never stored in clear.
    SettingsKey key;
    LONG r = key.Create(HKEY_LOCAL_MACHINE, path);
    std::u16string stored;
    if (r == ERROR_SUCCESS && pVar->bIsServAthn != 0)
      r = ProtectPassword(FieldText(pVar->szPass), KeyFileFor(key), Destination(*pVar), &stored);
    if (r == ERROR_SUCCESS) r = key.WriteNumber(u"IsAuth", static_cast<DWORD>(pVar->bIsServAthn));
    if (r == ERROR_SUCCESS) r = key.WriteNumber(u"Port", static_cast<DWORD>(pVar->nPort));
    const std::u16string server(FieldText(pVar->szServer));
    if (r == ERROR_SUCCESS) r = key.WriteString(u"Server", server.c_str(), StoredBytes(server));
    if (r == ERROR_SUCCESS && pVar->bIsServAthn != 0) {
      const std::u16string user(FieldText(pVar->szUserName));
      r = key.WriteString(u"User", user.c_str(), StoredBytes(user));
      if (r == ERROR_SUCCESS) r = key.WriteString(u"Pass", stored.c_str(), StoredBytes(stored));
    }
    const std::u16string sender(FieldText(pVar->szTeskaccID));
    if (r == ERROR_SUCCESS) r = key.WriteString(u"TeskAcID", sender.c_str(), StoredBytes(sender));
    // Connections kept from earlier alerts hold the old credentials: they go, wiped, at once
    // rather than when they would time out. Written in part or not, the settings changed.
    MailDropKeptConnections();
    return AsHresult(r);
  });
}
