/*
 * Writes the bench product's settings in order: the product key naming the sample events file,
 * then the "Ops" profile stored and made active through `notify`, then that profile's event
 * selection, then the SMTP settings. A failed key create or open, or a failed `notify` call,
 * returns false before any later step.
 */
#include "bench/alert_product.h"

#include <string>

#include "alert_server/settings_key.h"
#include "alert_server/settings_paths.h"
#include "platform/com/bstr.h"
#include "platform/core/text.h"

bool ConfigureBenchProduct(EventNotify* notify, int port) {
  const UniqueBstr product = UniqueBstr::Copy(kBenchProduct), ops = UniqueBstr::Copy(u"Ops");
  std::u16string productPath, opsPath;
  ProductPath(kBenchProduct, &productPath);
  ProfilePath(kBenchProduct, u"Ops", &opsPath);
  {
    SettingsKey key;
    if (key.Create(HKEY_LOCAL_MACHINE, productPath) != ERROR_SUCCESS) return false;
    const std::u16string events = ToUtf16(SAMPLE_EVENTS);
    key.WriteString(u"xml Path", events.c_str(), StoredBytes(events));
  }
  tagProfile profile{};
  SetField(profile.szProfName, u"Ops");
  SetField(profile.arrDstEmail[0], u"ops@storage.test");
  profile.bIsActive[0] = 1;
  if (notify->SetProfile(product.get(), &profile) != S_OK || notify->SetActiveProfile(product.get(), ops.get()) != S_OK)
    return false;
  {
    SettingsKey key;
    // The key is opened rather than created, so this step must follow SetProfile, and it returns
    // false if the profile's key is not there.
    if (key.Open(HKEY_LOCAL_MACHINE, opsPath) != ERROR_SUCCESS) return false;
    // With kBenchSelectedEvent at 101, the stored selection is ";101".
    const std::u16string selection = u";" + ToUtf16(std::to_string(kBenchSelectedEvent));
    key.WriteString(u"Event codes", selection.c_str(), StoredBytes(selection));
  }
  tagSMTPSetting smtp{};
  smtp.nPort = port;
  SetField(smtp.szServer, u"127.0.0.1");
  SetField(smtp.szTeskaccID, u"alerts@storage.test");
  return notify->SetSMTP(product.get(), &smtp) == S_OK;
}
