#include "alert_server/settings_paths.h"

#include <initializer_list>

#include "alert_server/identifiers.h"

namespace {

bool Join(std::initializer_list<std::u16string_view> parts, std::u16string* path) {
  std::u16string out;
  for (auto p : parts) out += p;
  if (out.size() > kMaxKeyPath) return false;
  *path = std::move(out);
  return true;
}

}  // namespace

std::u16string_view ArgText(BSTR text) {
  if (text == nullptr) return u"";
  // Up to the first 0, as the registry reads a name: a BSTR with a 0 inside must not name one
  // key here and another there.
  const std::u16string_view whole(text, SysStringLen(text));
  return whole.substr(0, whole.find(u'\0'));
}

bool ProductPath(std::u16string_view product, std::u16string* path) {
  return Join({kSettingsRoot, u"Products\\", product}, path);
}

bool ProfilePath(std::u16string_view product, std::u16string_view profile, std::u16string* path) {
  if (profile.find(u'\\') != std::u16string_view::npos) return false;
  return Join({kSettingsRoot, u"Products\\", product, u"\\Profiles\\", profile}, path);
}

bool SmtpPath(std::u16string_view product, std::u16string* path) {
  return Join({kSettingsRoot, u"Products\\", product, u"\\SMTP\\"}, path);
}
