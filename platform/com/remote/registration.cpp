/*
 * Reads string values below HKEY_CLASSES_ROOT. ReadClassesString opens one key with query access
 * only and reads one value from it. ReadClassServer and ReadInterfaceTypeLib build their key paths
 * from a GUID and read through it. ReadInterfaceTypeLib then splits the "Version" value at its
 * first dot into two hexadecimal words.
 */
#include "platform/com/remote/registration.h"

#include <charconv>

#include "platform/core/text.h"
#include "platform/registry/key.h"
#include "platform/registry/registry.h"

namespace com::remote {

namespace {

// A hexadecimal number of at most four digits.
bool ParseHexWord(std::string_view text, WORD* out) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  // For example, "1.0a" yields 1 and 10. "0x1" fails because parsing stops at 'x' before the end.
  // An empty half or "10000", above 0xFFFF, also fails.
  if (error != std::errc() || end != text.data() + text.size() || text.empty() || value > 0xFFFF) return false;
  *out = static_cast<WORD>(value);
  return true;
}

}  // namespace

LONG ReadClassesString(std::u16string_view path, const WCHAR* valueName, std::u16string* value) {
  UniqueKey key;
  // A copy gives the path the terminating zero RegOpenKeyExW needs.
  const std::u16string subKey(path);
  if (const LONG rc = RegOpenKeyExW(HKEY_CLASSES_ROOT, subKey.c_str(), 0, KEY_QUERY_VALUE, key.out());
      rc != ERROR_SUCCESS)
    return rc;
  return reg::ReadString(key.get(), valueName, value);
}

LONG ReadClassServer(const GUID& clsid, std::u16string_view server, std::u16string* value) {
  // For example, server "LocalServer32" reads the default value of CLSID\{clsid}\LocalServer32.
  std::u16string path = u"CLSID\\" + GuidToString(clsid);
  path += u'\\';
  path += server;
  return ReadClassesString(path, nullptr, value);
}

bool ReadInterfaceTypeLib(const GUID& iid, GUID* libId, WORD* major, WORD* minor) {
  const std::u16string path = u"Interface\\" + GuidToString(iid) + u"\\TypeLib";
  std::u16string lib, version;
  if (ReadClassesString(path, nullptr, &lib) != ERROR_SUCCESS || !GuidFromString(lib, libId)) return false;
  if (ReadClassesString(path, u"Version", &version) != ERROR_SUCCESS) return false;
  const std::string text = ToUtf8(version);
  // The split is at the first dot, so "1.2.3" fails on its minor part "2.3".
  const auto dot = text.find('.');
  if (dot == std::string::npos) return false;
  return ParseHexWord(std::string_view(text).substr(0, dot), major) &&
         ParseHexWord(std::string_view(text).substr(dot + 1), minor);
}

}  // namespace com::remote
