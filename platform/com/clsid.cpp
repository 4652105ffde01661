/*
 * Converts GUIDs to and from their braced text through GuidToString and GuidFromString, and adds
 * COM's conventions for memory and errors: a caller's buffer for StringFromGUID2, CoTaskMemAlloc
 * memory for StringFromCLSID, and a caller-chosen error code when parsing fails.
 */
#include "platform/com/clsid.h"

#include <cstring>

#include "platform/com/apartment.h"
#include "platform/core/text.h"

namespace {

HRESULT GuidText(REFGUID guid, LPOLESTR* text) {
  if (text == nullptr) return E_INVALIDARG;
  const std::u16string form = GuidToString(guid);
  *text = static_cast<LPOLESTR>(CoTaskMemAlloc((form.size() + 1) * sizeof(OLECHAR)));
  if (*text == nullptr) return E_OUTOFMEMORY;
  // Copies size + 1 characters so that the terminator from c_str() comes along.
  std::memcpy(*text, form.c_str(), (form.size() + 1) * sizeof(OLECHAR));
  return S_OK;
}

HRESULT ParseGuid(LPCOLESTR text, GUID* guid, HRESULT malformed) {
  if (guid == nullptr) return E_INVALIDARG;
  if (text == nullptr) {
    *guid = GUID_NULL;
    return S_OK;
  }
  // The caller supplies the error code, so CLSIDFromString and IIDFromString share one parser and
  // differ only in what they report.
  return GuidFromString(WideView(text), guid) ? S_OK : malformed;
}

}  // namespace

int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int capacity) {
  const std::u16string form = GuidToString(guid);
  if (buffer == nullptr || capacity < static_cast<int>(form.size()) + 1) return 0;
  CopyWide(form, buffer, static_cast<std::size_t>(capacity));
  return static_cast<int>(form.size()) + 1;
}

HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text) { return GuidText(clsid, text); }

HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid) { return ParseGuid(text, clsid, CO_E_CLASSSTRING); }
HRESULT IIDFromString(LPCOLESTR text, IID* iid) { return ParseGuid(text, iid, CO_E_IIDSTRING); }
