/*
 * Writes, removes and looks up the registry entries of type libraries below HKEY_CLASSES_ROOT.
 * RegisterTypeLib recovers the parsed description from a library object made by LoadTypeLibEx, has
 * RegistrationOf build the complete list of value writes, and applies them in order, stopping at
 * the first failure. UnRegisterTypeLib reads the registered file, reloads it to find the Interface
 * keys that still name this library, and then deletes keys from the platform level upward while
 * each level is empty. QueryPathOfRegTypeLib chooses a version and falls back across locales and
 * platforms; LoadRegTypeLib loads the file it finds and checks the library identifier.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "platform/com/comptr.h"
#include "platform/com/type_view.h"
#include "platform/com/typelib.h"
#include "platform/core/text.h"
#include "platform/registry/key.h"
#include "platform/registry/registry.h"

namespace {

// The marshaler that carries calls of interfaces described by a registered type library.
constexpr char16_t kTypeLibMarshaler[] = u"{00020424-0000-0000-C000-000000000046}";

// An open registry key, closed on every path.
std::u16string Hex(unsigned value) {
  // Sixteen bytes hold the at most eight hex digits of an unsigned value; the output is lowercase
  // with no leading zeros, so 1033 gives 409.
  char text[16];
  std::snprintf(text, sizeof text, "%x", value);
  return ToUtf16(text);
}

// Both parts are in hex: version 1.10 is named 1.a.
std::u16string VersionName(WORD major, WORD minor) { return Hex(major) + u"." + Hex(minor); }
std::u16string LibraryKey(const GUID& libId) { return u"TypeLib\\" + GuidToString(libId); }
// Every kind except SYS_WIN64 is named win32.
std::u16string PlatformName(SYSKIND kind) { return kind == SYS_WIN64 ? u"win64" : u"win32"; }

// Creates root\path and sets one string value (nullptr name: the default value).
LONG WriteString(const std::u16string& path, const char16_t* name, std::u16string_view value) {
  UniqueKey key;
  // Creates any missing keys along the path, or opens an existing one, so registering again
  // overwrites the values.
  LONG status = RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                nullptr, key.out(), nullptr);
  if (status != ERROR_SUCCESS) return status;
  return reg::SetString(key.get(), name, value);
}

// Reads a string value of HKEY_CLASSES_ROOT\path, up to its first terminator.
bool ReadString(const std::u16string& path, const char16_t* name, std::u16string* value) {
  UniqueKey key;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, key.out()) != ERROR_SUCCESS) return false;
  DWORD type = 0;
  std::u16string text;
  // Only REG_SZ counts; a value of any other type is treated as missing.
  if (reg::ReadString(key.get(), name, &text, &type) != ERROR_SUCCESS || type != REG_SZ) return false;
  *value = std::move(text);
  return true;
}

// The names of the subkeys of HKEY_CLASSES_ROOT\path (empty when it does not exist).
std::vector<std::u16string> SubKeys(const std::u16string& path) {
  std::vector<std::u16string> names;
  UniqueKey key;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, key.out()) != ERROR_SUCCESS) return names;
  // Enumeration stops at the first failure, which includes running out of subkeys.
  for (DWORD i = 0;; ++i) {
    WCHAR name[kMaxKeyNameLength + 1];
    DWORD length = kMaxKeyNameLength + 1;
    if (RegEnumKeyExW(key.get(), i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    // On success `length` holds the characters written, without the terminator.
    names.emplace_back(name, length);
  }
  return names;
}

std::u16string DirectoryOf(std::u16string_view path) {
  const auto slash = path.find_last_of(u"\\/");
  // With no separator the directory is empty; for C:\a\b.exe it is C:\a.
  return std::u16string(slash == std::u16string_view::npos ? std::u16string_view() : path.substr(0, slash));
}

// One string value to set; a nullptr name selects the key's default value.
struct Write {
  std::u16string path;
  const char16_t* name;
  std::u16string value;
};

std::vector<Write> RegistrationOf(const tlb::Library& lib, std::u16string_view fullPath, std::u16string_view helpDir) {
  const std::u16string libId = GuidToString(lib.guid), version = VersionName(lib.major, lib.minor);
  const std::u16string base = LibraryKey(lib.guid) + u"\\" + version;
  // HELPDIR is written even when the directory is empty.
  std::vector<Write> writes = {
      {base, nullptr, lib.help.empty() ? lib.name : lib.help},
      {base + u"\\FLAGS", nullptr, u"0"},
      {base + u"\\HELPDIR", nullptr, std::u16string(helpDir)},
      {base + u"\\" + Hex(lib.lcid) + u"\\" + PlatformName(static_cast<SYSKIND>(lib.syskind)), nullptr,
       std::u16string(fullPath)},
  };
  // Only interfaces get Interface keys; an existing registration for that IID is overwritten to
  // point at this library and version.
  for (const auto& t : lib.types) {
    if (t.kind != tlb::Kind::kInterface) continue;
    const std::u16string key = u"Interface\\" + GuidToString(t.guid);
    writes.push_back({key, nullptr, t.name});
    writes.push_back({key + u"\\ProxyStubClsid32", nullptr, kTypeLibMarshaler});
    writes.push_back({key + u"\\ProxyStubClsid", nullptr, kTypeLibMarshaler});
    writes.push_back({key + u"\\TypeLib", nullptr, libId});
    writes.push_back({key + u"\\TypeLib", u"Version", version});
  }
  return writes;
}

// Deletes the Interface keys of the library's interfaces that still name this library.
void RemoveInterfaceKeys(const GUID& libId, const std::u16string& file) {
  ComPtr<ITypeLib> loaded;
  std::shared_ptr<const tlb::Library> lib;
  // The file is reloaded without registering it; if it cannot be loaded, no Interface key is
  // removed.
  if (FAILED(LoadTypeLibEx(file.c_str(), REGKIND_NONE, loaded.put())) || !com::ViewOf(loaded.get(), &lib)) return;
  for (const auto& t : lib->types) {
    if (t.kind != tlb::Kind::kInterface) continue;
    const std::u16string key = u"Interface\\" + GuidToString(t.guid);
    std::u16string owner;
    // The key goes only when its TypeLib default names this library (compared case-insensitively),
    // so an interface since claimed by another library keeps its key.
    if (ReadString(key + u"\\TypeLib", nullptr, &owner) && EqualNoCase(owner, GuidToString(libId)))
      SHDeleteKeyW(HKEY_CLASSES_ROOT, key.c_str());
  }
}

}  // namespace

HRESULT RegisterTypeLib(ITypeLib* lib, LPCOLESTR fullPath, LPCOLESTR helpDir) {
  std::shared_ptr<const tlb::Library> library;
  if (fullPath == nullptr || *fullPath == 0 || !com::ViewOf(lib, &library)) return E_INVALIDARG;
  const std::u16string dir = helpDir != nullptr ? std::u16string(WideView(helpDir)) : DirectoryOf(WideView(fullPath));
  for (const Write& w : RegistrationOf(*library, WideView(fullPath), dir))
    if (WriteString(w.path, w.name, w.value) != ERROR_SUCCESS) return TYPE_E_REGISTRYACCESS;
  return S_OK;
}

HRESULT UnRegisterTypeLib(REFGUID libId, WORD major, WORD minor, LCID lcid, SYSKIND syskind) {
  const std::u16string library = LibraryKey(libId), version = library + u"\\" + VersionName(major, minor);
  const std::u16string locale = version + u"\\" + Hex(lcid), platform = locale + u"\\" + PlatformName(syskind);
  std::u16string file;
  // Nothing is deleted when this exact version, locale and platform is not registered.
  if (!ReadString(platform, nullptr, &file)) return TYPE_E_REGISTRYACCESS;
  RemoveInterfaceKeys(libId, file);
  if (RegDeleteKeyW(HKEY_CLASSES_ROOT, platform.c_str()) != ERROR_SUCCESS) return TYPE_E_REGISTRYACCESS;
  // Each level goes once nothing else is registered under it; a key with subkeys stays.
  RegDeleteKeyW(HKEY_CLASSES_ROOT, locale.c_str());
  // The version key, together with its FLAGS and HELPDIR, is deleted only when no locale key
  // remains under it; a locale that kept another platform leaves it in place.
  bool othersRemain = false;
  for (const auto& name : SubKeys(version))
    othersRemain |= !EqualNoCase(name, u"FLAGS") && !EqualNoCase(name, u"HELPDIR");
  if (!othersRemain) SHDeleteKeyW(HKEY_CLASSES_ROOT, version.c_str());
  // RegDeleteKeyW leaves a key that has subkeys, so the library key goes only when no version
  // remains.
  RegDeleteKeyW(HKEY_CLASSES_ROOT, library.c_str());
  return S_OK;
}

HRESULT QueryPathOfRegTypeLib(REFGUID libId, WORD major, WORD minor, LCID lcid, BSTR* path) {
  if (path == nullptr) return E_INVALIDARG;
  *path = nullptr;
  // The version of this major number with the highest minor number that is at least `minor`.
  int best = -1;
  for (const auto& name : SubKeys(LibraryKey(libId))) {
    unsigned a = 0, b = 0;
    char tail = 0;
    // Accepts only names of the form major.minor in hex; the %c catches trailing text, which makes
    // the count 3 and skips the name. Asking for 1.2 with subkeys 1.0, 1.3 and 1.a selects minor
    // 10.
    if (std::sscanf(ToUtf8(name).c_str(), "%x.%x%c", &a, &b, &tail) == 2 && a == major && b >= minor &&
        static_cast<int>(b) > best)
      best = static_cast<int>(b);
  }
  if (best < 0) return TYPE_E_LIBNOTREGISTERED;
  const std::u16string version = LibraryKey(libId) + u"\\" + VersionName(major, static_cast<WORD>(best));
  // Locale fallback: the exact lcid, then its low ten bits, then 0; for 0x409 that is 0x409, 0x9,
  // then 0.
  for (const LCID locale : {lcid, lcid & 0x3FF, LCID{0}}) {
    // At each locale a win64 entry is preferred over win32.
    for (const SYSKIND kind : {SYS_WIN64, SYS_WIN32}) {
      std::u16string file;
      if (!ReadString(version + u"\\" + Hex(locale) + u"\\" + PlatformName(kind), nullptr, &file)) continue;
      *path = SysAllocStringLen(file.data(), static_cast<UINT>(file.size()));
      return *path != nullptr ? S_OK : E_OUTOFMEMORY;
    }
  }
  return TYPE_E_LIBNOTREGISTERED;
}

HRESULT LoadRegTypeLib(REFGUID libId, WORD major, WORD minor, LCID lcid, ITypeLib** lib) {
  if (lib == nullptr) return E_INVALIDARG;
  *lib = nullptr;
  UniqueBstr path;
  // UniqueBstr frees the path on every return.
  if (const HRESULT hr = QueryPathOfRegTypeLib(libId, major, minor, lcid, path.put()); FAILED(hr)) return hr;
  ComPtr<ITypeLib> loaded;
  // REGKIND_NONE keeps loading from rewriting the registration.
  if (const HRESULT hr = LoadTypeLibEx(path.get(), REGKIND_NONE, loaded.put()); FAILED(hr)) return hr;
  std::shared_ptr<const tlb::Library> library;
  // The file must hold the requested library; a file registered under this identifier that holds
  // another library gives TYPE_E_CANTLOADLIBRARY, and `loaded` is released.
  if (!com::ViewOf(loaded.get(), &library) || !(library->guid == libId)) return TYPE_E_CANTLOADLIBRARY;
  *lib = loaded.release();
  return S_OK;
}
