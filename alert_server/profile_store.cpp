// The profile methods of EventNotify: profiles with their five recipients, and the product's
// active profile.
#include <string>

#include "alert_server/event_notify_object.h"
#include "alert_server/settings_key.h"
#include "alert_server/settings_paths.h"
#include "alert_server/settings_records.h"

namespace {

// Builds a slot's value name from a stem and one digit: Slot(u"DstEmail", 3) gives "DstEmail3".
// Only n from 0 to 9 yields a digit, and the callers pass 1 to kRecipientSlots.
std::u16string Slot(const char16_t* stem, int n) { return stem + std::u16string(1, static_cast<char16_t>(u'0' + n)); }

// An open failure other than a missing key is a failure of the store, not an answer.
HRESULT OpenFailure(LONG r) { return r == ERROR_FILE_NOT_FOUND ? kResultNoKey : HRESULT_FROM_WIN32(r); }

}  // namespace

// Slot n goes to array index n - 1. Results are not examined. A missing address leaves its field
// as the caller passed it, and a missing flag follows ReadNumber: unchanged locally, 0 on a
// cluster node.
void ReadRecipients(SettingsKey& key, tagProfile* profile) {
  for (int n = 1; n <= kRecipientSlots; ++n) {
    key.ReadString(Slot(u"DstEmail", n), profile->arrDstEmail[n - 1], sizeof profile->arrDstEmail[n - 1]);
    // The flag is read as a 32-bit number written straight into the element's storage.
    key.ReadNumber(Slot(u"IsActEmail", n), reinterpret_cast<DWORD*>(&profile->bIsActive[n - 1]));
  }
}

// On S_OK `key` is left on the active profile's own key and *name holds its name. When the named
// profile is gone, `key` ends on the profiles key instead.
HRESULT OpenActiveProfile(SettingsKey& key, const std::u16string& profilesPath, std::u16string* name) {
  WCHAR stored[kTextField] = {};
  DWORD size = 0;
  // `size` receives the stored byte count, which may exceed the buffer; ReadString then cuts the
  // text.
  key.ReadString(u"Active Profile", stored, sizeof stored, &size);
  // A stored name longer than the buffer would come out cut, naming another profile.
  if (size == 0 || stored[0] == 0 || size > sizeof stored) return E_FAIL;
  const LONG r = key.OpenChild(stored);
  if (r == ERROR_FILE_NOT_FOUND) {
    // The profile was removed: forget it.
    key.Open(HKEY_LOCAL_MACHINE, profilesPath);
    key.WriteString(u"Active Profile", u"", sizeof(WCHAR));
    return E_FAIL;
  }
  // Other open failures are store failures, returned as such rather than as no active profile.
  if (r != ERROR_SUCCESS) return HRESULT_FROM_WIN32(r);
  *name = stored;
  return S_OK;
}

HRESULT EventNotify::GetProfileByName(BSTR bstProdID, tagProfile* pVar) {
  return Guarded([&]() -> HRESULT {
    if (pVar == nullptr) return E_POINTER;
    std::u16string path;
    // The profile is named by the caller's own szProfName field. A product or name that
    // ProfilePath refuses gives E_INVALIDARG.
    if (!ProfilePath(ArgText(bstProdID), FieldText(pVar->szProfName), &path)) return E_INVALIDARG;
    SettingsKey key;
    const LONG r = key.Open(HKEY_LOCAL_MACHINE, path);
    if (r != ERROR_SUCCESS) return OpenFailure(r);
    ReadRecipients(key, pVar);
    return S_OK;
  });
}

HRESULT EventNotify::GetProfileByPos(BSTR bstProdID, LONG IdxProf, tagProfile* pVar) {
  return Guarded([&]() -> HRESULT {
    if (pVar == nullptr) return E_POINTER;
    // A negative position is answered as past the end instead of being cast to a huge DWORD.
    if (IdxProf < 0) return kResultNoMoreProfiles;
    std::u16string profiles;
    if (!ProfilePath(ArgText(bstProdID), u"", &profiles)) return E_INVALIDARG;
    SettingsKey key;
    LONG r = key.Open(HKEY_LOCAL_MACHINE, profiles);
    if (r != ERROR_SUCCESS) return OpenFailure(r);
    // The enumerated name is written into szProfName and then names the key to read. A name longer
    // than kTextField characters fails with ERROR_MORE_DATA.
    r = key.EnumChild(static_cast<DWORD>(IdxProf), pVar->szProfName, kTextField);
    if (r == ERROR_NO_MORE_ITEMS) return kResultNoMoreProfiles;
    if (r != ERROR_SUCCESS) return HRESULT_FROM_WIN32(r);
    // The profiles key is let go before `key` is reopened on the chosen profile.
    key.Close();
    std::u16string path;
    if (!ProfilePath(ArgText(bstProdID), FieldText(pVar->szProfName), &path)) return E_INVALIDARG;
    r = key.Open(HKEY_LOCAL_MACHINE, path);
    if (r != ERROR_SUCCESS) return OpenFailure(r);
    ReadRecipients(key, pVar);
    return S_OK;
  });
}

HRESULT EventNotify::SetProfile(BSTR bstProdID, tagProfile* pVar) {
  return Guarded([&]() -> HRESULT {
    if (pVar == nullptr) return E_POINTER;
    std::u16string path;
    if (!ProfilePath(ArgText(bstProdID), FieldText(pVar->szProfName), &path)) return E_INVALIDARG;
    // Every result is examined: a caller told "done" must find the profile stored.
    SettingsKey key;
    // Create makes the profile key and any missing keys above it. The loop stops at the first
    // failing write, and ERROR_SUCCESS maps to S_OK.
    LONG r = key.Create(HKEY_LOCAL_MACHINE, path);
    for (int n = 1; n <= kRecipientSlots && r == ERROR_SUCCESS; ++n) {
      const std::u16string address(FieldText(pVar->arrDstEmail[n - 1]));
      r = key.WriteString(Slot(u"DstEmail", n), address.c_str(), StoredBytes(address));
      if (r == ERROR_SUCCESS) r = key.WriteNumber(Slot(u"IsActEmail", n), static_cast<DWORD>(pVar->bIsActive[n - 1]));
    }
    return HRESULT_FROM_WIN32(r);
  });
}

HRESULT EventNotify::RemoveProfile(BSTR bstProdID, BSTR bsProfile) {
  return Guarded([&]() -> HRESULT {
    std::u16string path;
    if (!ProfilePath(ArgText(bstProdID), ArgText(bsProfile), &path)) return E_INVALIDARG;
    // An empty name would name the profiles key itself, which holds every profile.
    if (ArgText(bsProfile).empty()) return S_OK;
    SettingsKey key;
    const LONG r = key.DeleteKey(path);
    // A missing profile counts as removed, so removing twice succeeds.
    return r == ERROR_FILE_NOT_FOUND ? S_OK : HRESULT_FROM_WIN32(r);
  });
}

HRESULT EventNotify::GetActiveProfile(BSTR bstProdID, BSTR* bsProfName) {
  return Guarded([&]() -> HRESULT {
    if (bsProfName == nullptr) return E_POINTER;
    std::u16string profiles;
    if (!ProfilePath(ArgText(bstProdID), u"", &profiles)) return E_INVALIDARG;
    SettingsKey key;
    const LONG r = key.Open(HKEY_LOCAL_MACHINE, profiles);
    if (r != ERROR_SUCCESS) return OpenFailure(r);
    std::u16string name;
    // Any result other than S_OK, such as E_FAIL for no active profile, goes back unchanged.
    if (const HRESULT hr = OpenActiveProfile(key, profiles, &name); hr != S_OK) return hr;
    *bsProfName = SysAllocString(name.c_str());
    // SysAllocString returns null when it cannot allocate.
    return *bsProfName ? S_OK : E_OUTOFMEMORY;
  });
}

HRESULT EventNotify::SetActiveProfile(BSTR bstProdID, BSTR bsProfName) {
  return Guarded([&]() -> HRESULT {
    const std::u16string name(ArgText(bsProfName));
    // A name GetActiveProfile could not give back whole would name no profile for SendMail.
    if (name.size() >= static_cast<std::size_t>(kTextField)) return E_INVALIDARG;
    std::u16string profile, profiles;
    if (!ProfilePath(ArgText(bstProdID), name, &profile) || !ProfilePath(ArgText(bstProdID), u"", &profiles))
      return E_INVALIDARG;
    SettingsKey key;
    // The profile must exist: a missing one gives kResultNoKey and the stored name is left as it
    // was.
    LONG r = key.Open(HKEY_LOCAL_MACHINE, profile);
    if (r != ERROR_SUCCESS) return OpenFailure(r);
    // The active name is stored on the profiles key, so `key` is reopened there.
    r = key.Open(HKEY_LOCAL_MACHINE, profiles);
    if (r == ERROR_SUCCESS) r = key.WriteString(u"Active Profile", name.c_str(), StoredBytes(name));
    return HRESULT_FROM_WIN32(r);
  });
}
