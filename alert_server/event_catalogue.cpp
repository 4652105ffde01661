// The event-selection methods of EventNotify: a product's events with one profile's choice, and
// storing a new choice.
#include <cstdint>
#include <string>

#include "alert_server/event_notify_object.h"
#include "alert_server/events_file.h"
#include "alert_server/settings_paths.h"
#include "platform/com/safearray.h"

namespace {

// Holds an array's data locked for direct access.
class DataAccess {
 public:
  explicit DataAccess(SAFEARRAY* array) : array_(array) {
    hr_ = SafeArrayAccessData(array, &data_);
    locked_ = SUCCEEDED(hr_);
  }
  ~DataAccess() { Finish(); }
  DataAccess(const DataAccess&) = delete;
  DataAccess& operator=(const DataAccess&) = delete;
  HRESULT result() const { return hr_; }
  VARIANT* elements() const { return static_cast<VARIANT*>(data_); }
  // Unlocks now; returns the result of unlocking.
  HRESULT Finish() {
    if (!locked_) return hr_;
    locked_ = false;  // an empty array has no data, but is locked all the same
    return SafeArrayUnaccessData(array_);
  }

 private:
  SAFEARRAY* array_;
  void* data_ = nullptr;
  HRESULT hr_;
  bool locked_ = false;
};

// The product identifier of the document element; E_POINTER without the element or its `ID`.
HRESULT RootProductId(const XmlNode& root, std::u16string* id) {
  const XmlNode attribute = root.Attribute(u"ID");
  if (!attribute) return E_POINTER;
  return attribute.Text(id);
}

// Fills the two arrays for the events of `root`.
HRESULT FillLists(const XmlNode& root, bool profileExists, const std::u16string& selection, VARIANT* names,
                  VARIANT* flags) {
  const XmlNodeList events = root.ChildNodes();
  const auto n = static_cast<ULONG>(events.Length());
  UniqueSafeArray nameArray(SafeArrayCreateVector(VT_VARIANT, 0, n));
  UniqueSafeArray flagArray(SafeArrayCreateVector(VT_VARIANT, 0, n));
  if (!nameArray || !flagArray) return E_OUTOFMEMORY;
  {
    DataAccess nameData(nameArray.get());
    if (FAILED(nameData.result())) return nameData.result();
    DataAccess flagData(flagArray.get());
    if (FAILED(flagData.result())) return flagData.result();
    for (ULONG i = 0; i < n; ++i) {
      const XmlNode event = events.Item(i);
      if (event.Type() != XmlNodeType::Element) return E_POINTER;
      const XmlNode first = event.FirstChild();
      std::u16string text, no;
      if (!first) return E_POINTER;
      HRESULT hr = first.Text(&text);
      if (FAILED(hr)) return hr;
      VARIANT& name = nameData.elements()[i];
      name.vt = VT_BSTR;
      name.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
      if (name.bstrVal == nullptr) return E_OUTOFMEMORY;
      VARIANT& flag = flagData.elements()[i];
      flag.vt = VT_I2;
      flag.iVal = 0;
      if (profileExists) {
        hr = EventNumberText(event, &no);
        if (FAILED(hr)) return hr;
        flag.iVal = IsSelected(selection, no) ? 1 : 0;
      }
    }
    HRESULT hr = nameData.Finish();
    if (SUCCEEDED(hr)) hr = flagData.Finish();
    if (FAILED(hr)) return hr;
  }
  names->vt = VT_ARRAY | VT_VARIANT;
  names->parray = nameArray.release();
  flags->vt = VT_ARRAY | VT_VARIANT;
  flags->parray = flagArray.release();
  return S_OK;
}

// The array a selection VARIANT holds, or nullptr when it holds none of one dimension.
SAFEARRAY* SelectionArray(const VARIANT* selection) {
  if (selection == nullptr) return nullptr;
  SAFEARRAY* array = nullptr;
  if (selection->vt == (VT_ARRAY | VT_VARIANT)) array = selection->parray;
  else if (selection->vt == (VT_BYREF | VT_ARRAY | VT_VARIANT) && selection->pparray) array = *selection->pparray;
  return array != nullptr && SafeArrayGetDim(array) == 1 ? array : nullptr;
}

// Whether element `index` is a VT_I2 that is not 0; an element that cannot be fetched is not.
bool Flagged(SAFEARRAY* array, LONG index) {
  VARIANT element;
  VariantInit(&element);
  if (FAILED(SafeArrayGetElement(array, &index, &element))) return false;
  const bool flagged = element.vt == VT_I2 && element.iVal != 0;
  VariantClear(&element);
  return flagged;
}

// The start of both methods: the profile's key path, and the product's events file loaded
// into *doc. S_OK; kResultNoKey when the product has no key; otherwise the failure.
HRESULT OpenProductEvents(std::u16string_view product, std::u16string_view profile, std::u16string* profilePath,
                          XmlDocument* doc) {
  std::u16string productPath;
  if (!ProductPath(product, &productPath) || !ProfilePath(product, profile, profilePath)) return E_INVALIDARG;
  SettingsKey key;
  const LONG r = key.Open(HKEY_LOCAL_MACHINE, productPath);
  if (r == ERROR_FILE_NOT_FOUND) return kResultNoKey;
  if (r != ERROR_SUCCESS) return HRESULT_FROM_WIN32(r);
  return LoadEventsFile(key, doc);
}

}  // namespace

HRESULT EventNotify::GetEventsList(BSTR bstProdID, BSTR bsProfName, VARIANT* pEvnLst, VARIANT* pActLst) {
  return Guarded([&]() -> HRESULT {
    if (pEvnLst == nullptr || pActLst == nullptr) return E_POINTER;
    const std::u16string_view product = ArgText(bstProdID);
    std::u16string profilePath;
    XmlDocument doc;
    HRESULT hr = OpenProductEvents(product, ArgText(bsProfName), &profilePath, &doc);
    if (hr != S_OK) return hr;

    std::u16string selection;
    SettingsKey profile;
    const LONG r = profile.Open(HKEY_LOCAL_MACHINE, profilePath);
    const bool profileExists = r != ERROR_FILE_NOT_FOUND;
    if (profileExists) profile.ReadWholeString(u"Event codes", &selection);

    const XmlNode root = doc.DocumentElement(u"ProductID");
    if (!root) return kResultNoKey;
    std::u16string id;
    hr = RootProductId(root, &id);
    if (FAILED(hr)) return hr;
    if (id != product) return S_OK;  // another product's file: nothing to report
    return FillLists(root, profileExists, selection, pEvnLst, pActLst);
  });
}

HRESULT EventNotify::SetEvntProfValues(BSTR bstProdID, BSTR bsProfName, VARIANT* pActLst) {
  return Guarded([&]() -> HRESULT {
    const std::u16string_view product = ArgText(bstProdID);
    std::u16string profilePath;
    XmlDocument doc;
    HRESULT hr = OpenProductEvents(product, ArgText(bsProfName), &profilePath, &doc);
    if (hr != S_OK) return hr;
    const XmlNode root = doc.DocumentElement(u"ProductID");
    std::u16string id;
    hr = RootProductId(root, &id);
    if (FAILED(hr)) return hr;
    if (id != product) return S_OK;

    const XmlNodeList events = root.ChildNodes();
    const auto n = static_cast<LONG>(events.Length());
    SAFEARRAY* array = SelectionArray(pActLst);
    LONG lower = 0, upper = -1;
    // The array's own bounds, whatever its lower bound; counted in 64 bits, as a lower bound
    // near the end of the 32-bit range would overflow the count.
    if (array == nullptr || FAILED(SafeArrayGetLBound(array, 1, &lower)) ||
        FAILED(SafeArrayGetUBound(array, 1, &upper)) ||
        static_cast<std::int64_t>(upper) - lower + 1 != static_cast<std::int64_t>(n))
      return E_INVALIDARG;

    std::u16string selection;
    for (LONG i = 0; i < n; ++i) {
      // Within [lower, upper]: no overflow.
      if (!Flagged(array, static_cast<LONG>(static_cast<std::int64_t>(lower) + i))) continue;
      std::u16string no;
      hr = EventNumberText(events.Item(static_cast<std::size_t>(i)), &no);
      if (FAILED(hr)) return hr;
      selection += u';';
      selection += no;
    }
    SettingsKey profile;
    const LONG r = profile.Open(HKEY_LOCAL_MACHINE, profilePath);
    if (r == ERROR_FILE_NOT_FOUND) return kResultNoKey;
    if (r != ERROR_SUCCESS) return HRESULT_FROM_WIN32(r);
    if (selection.empty()) selection.assign(1, u' ');  // the stored form of "nothing selected"
    return HRESULT_FROM_WIN32(profile.WriteString(u"Event codes", selection.c_str(), StoredBytes(selection)));
  });
}
