// ProgIDs: the names classes are created by, and their current versions.
#include <cstring>

#include "platform/com/apartment.h"
#include "platform/com/remote/activation.h"
#include "platform/com/remote/no_throw.h"
#include "platform/com/remote/registration.h"
#include "platform/core/text.h"

using com::remote::ReadClassesString;

namespace {
// CurVer names another ProgID; a chain that long is a loop.
constexpr int kMaxCurVer = 8;
}  // namespace

HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid) {
  return com::remote::NoThrow([&] {
    if (progId == nullptr || clsid == nullptr) return E_INVALIDARG;
    std::u16string name(WideView(progId));
    for (int hop = 0; hop <= kMaxCurVer; ++hop) {
      // A name that is no single key below HKEY_CLASSES_ROOT is no ProgID.
      if (name.empty() || name.find(u'\\') != std::u16string::npos) break;
      std::u16string text;
      if (ReadClassesString(name + u"\\CLSID", nullptr, &text) == ERROR_SUCCESS)
        return GuidFromString(text, clsid) ? S_OK : CO_E_CLASSSTRING;
      if (ReadClassesString(name + u"\\CurVer", nullptr, &text) != ERROR_SUCCESS) break;
      name = std::move(text);
    }
    return CO_E_CLASSSTRING;
  });
}

HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* progId) {
  return com::remote::NoThrow([&] {
    if (progId == nullptr) return E_INVALIDARG;
    *progId = nullptr;
    std::u16string text;
    if (com::remote::ReadClassServer(clsid, u"ProgID", &text) != ERROR_SUCCESS || text.empty())
      return REGDB_E_CLASSNOTREG;
    auto* copy = static_cast<LPOLESTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(OLECHAR)));
    if (copy == nullptr) return E_OUTOFMEMORY;
    std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(OLECHAR));
    *progId = copy;
    return S_OK;
  });
}
