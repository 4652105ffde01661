/*
 * Encodes and decodes call values in the wire format marshal.h sets out, and carries a failed
 * call's error information beside them. VARIANTs, typed values and arrays are handled by four
 * mutually recursive functions that pass one depth counter, which every public entry point starts
 * at 0. A number's wire size comes from NumberSize, and decoders use ElementWireMinimum to check
 * counts against the bytes left before they allocate. Interface pointers go through the caller's
 * ObjectCodec, so only that step differs between proxies and stubs.
 */
#include "platform/com/remote/marshal.h"

#include <cstring>
#include <utility>
#include <vector>

#include "platform/com/safearray.h"
#include "platform/com/vartype.h"

namespace com::remote {

namespace {

// Nesting of VARIANTs inside arrays inside VARIANTs; deeper values are refused, so a crafted
// message cannot exhaust the stack.
constexpr int kMaxDepth = 8;
// Elements of one array: bounds what a small message can make the receiver allocate.
constexpr std::uint64_t kMaxElements = 1u << 20;
// DecodeArray refuses a count of dimensions above this, which keeps the bounds vector it allocates
// small.
constexpr std::uint16_t kMaxDimensions = 32;

bool IsObjectType(VARTYPE vt) { return vt == VT_UNKNOWN || vt == VT_DISPATCH; }

// The size of a number type, which travels as its bytes; 0 for every other type.
std::size_t NumberSize(VARTYPE vt) {
  return vt == VT_BSTR || vt == VT_VARIANT || IsObjectType(vt) ? 0 : VarTypeSize(vt);
}

// Element types of arrays that travel, and the least number of bytes one element takes on
// the wire.
std::size_t ElementWireMinimum(VARTYPE vt) {
  if (const std::size_t size = NumberSize(vt)) return size;
  // These minimums are each type's fixed prefix: a BSTR's u32 length, a VARIANT's u16 vt and an
  // interface's u8 tag.
  if (vt == VT_BSTR) return 4;
  if (vt == VT_VARIANT) return 2;
  if (IsObjectType(vt)) return 1;
  return 0;
}

// The one rule for the type of a VARIANT, sent or received: empty, null, or a type that
// travels; an array only of an element type that travels, whether or not it holds an array
// (a null array of VT_EMPTY or VT_RECORD elements is refused both ways).
bool CanTravelInAVariant(VARTYPE vt) {
  if (vt & VT_ARRAY) return ElementWireMinimum(vt & ~VT_ARRAY) != 0;
  return vt == VT_EMPTY || vt == VT_NULL || ElementWireMinimum(vt) != 0;
}

HRESULT EncodeTypedAt(Writer& w, VARTYPE vt, const void* value, ObjectCodec& objects, int depth);
bool DecodeTypedAt(Reader& r, VARTYPE vt, void* value, ObjectCodec& objects, int depth);
HRESULT EncodeVariantAt(Writer& w, const VARIANT& v, ObjectCodec& objects, int depth);
bool DecodeVariantAt(Reader& r, VARIANT* v, ObjectCodec& objects, int depth);

// A null array travels as a single 0 byte, and DecodeArray turns that back into a null pointer.
HRESULT EncodeArray(Writer& w, VARTYPE expected, const SAFEARRAY* array, ObjectCodec& objects, int depth) {
  if (array == nullptr) {
    w.U8(0);
    return S_OK;
  }
  VARTYPE vt = VT_EMPTY;
  // The element size must equal VarTypeSize(vt), so that stepping by cbElements here matches the
  // layout SafeArrayCreate gives the receiver. A zero-dimension array is refused because
  // DecodeArray refuses one.
  if (FAILED(SafeArrayGetVartype(const_cast<SAFEARRAY*>(array), &vt)) || vt != expected ||
      ElementWireMinimum(vt) == 0 || array->cbElements != VarTypeSize(vt) || array->cDims == 0)
    return DISP_E_BADVARTYPE;
  w.U8(1);
  w.U16(vt);
  w.U16(array->cDims);
  // The element count is the product of the counts: bounds of 3 and 4 give 12 elements, sent in
  // storage order.
  std::uint64_t total = 1;
  // Bounds are stored last dimension first; they travel in creation order.
  for (int d = array->cDims - 1; d >= 0; --d) {
    w.U32(array->rgsabound[d].cElements);
    w.I32(array->rgsabound[d].lLbound);
    total *= array->rgsabound[d].cElements;
  }
  const auto* data = static_cast<const unsigned char*>(array->pvData);
  // Each element is one level deeper, so nested arrays of VARIANTs reach kMaxDepth.
  for (std::uint64_t i = 0; i < total; ++i)
    if (const HRESULT hr = EncodeTypedAt(w, vt, data + i * array->cbElements, objects, depth + 1); FAILED(hr))
      return hr;
  return S_OK;
}

// `expected`: the element type the VARIANT (or parameter) holding the array names; an array of
// any other type would be read with the wrong element size by whoever receives it.
bool DecodeArray(Reader& r, VARTYPE expected, SAFEARRAY** out, ObjectCodec& objects, int depth) {
  *out = nullptr;
  const auto present = r.Take<std::uint8_t>();
  if (!r.ok() || present > 1) return r.Fail();
  if (present == 0) return true;
  const auto vt = r.Take<std::uint16_t>();
  const auto dims = r.Take<std::uint16_t>();
  // The element type must be the one the holder named, as EncodeArray also requires.
  if (!r.ok() || vt != expected || dims == 0 || dims > kMaxDimensions || ElementWireMinimum(vt) == 0) return r.Fail();
  std::vector<SAFEARRAYBOUND> bounds(dims);
  std::uint64_t total = 1;
  for (auto& bound : bounds) {
    r.Get(&bound.cElements);
    r.Get(&bound.lLbound);
    total *= bound.cElements;
    // The check runs after each multiplication, so the running total stays at most 2^20 before the
    // next u32 count, and the product stays below 2^52 without overflowing.
    if (total > kMaxElements) return r.Fail();
  }
  // r.ok() here also catches bounds that failed to read. Each element needs at least
  // ElementWireMinimum bytes: 1000 BSTRs need at least 4000 bytes left, or the message is refused
  // before anything is allocated.
  if (!r.ok() || total > r.Remaining() / ElementWireMinimum(vt)) return r.Fail();
  // If an element fails, UniqueSafeArray destroys the array along with the elements already
  // decoded, and *out stays null.
  UniqueSafeArray array(SafeArrayCreate(vt, dims, bounds.data()));
  if (!array) return r.Fail();
  auto* data = static_cast<unsigned char*>(array.get()->pvData);
  for (std::uint64_t i = 0; i < total; ++i)
    if (!DecodeTypedAt(r, vt, data + i * array.get()->cbElements, objects, depth + 1)) return false;
  *out = array.release();
  return true;
}

HRESULT EncodeTypedAt(Writer& w, VARTYPE vt, const void* value, ObjectCodec& objects, int depth) {
  if (depth > kMaxDepth) return DISP_E_BADVARTYPE;
  if (vt & VT_ARRAY) {
    // Under VT_ARRAY the value is a SAFEARRAY pointer, which is what VT_BYREF|VT_ARRAY points at.
    return EncodeArray(w, vt & ~VT_ARRAY, *static_cast<SAFEARRAY* const*>(value), objects, depth);
  }
  if (const std::size_t size = NumberSize(vt)) {
    w.Bytes(value, size);
    return S_OK;
  }
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL: return S_OK;
    case VT_BSTR: w.Bstr(*static_cast<const BSTR*>(value)); return S_OK;
    case VT_UNKNOWN:
    case VT_DISPATCH:
      return objects.EncodeObject(w, *static_cast<IUnknown* const*>(value),
                                  vt == VT_UNKNOWN ? IID_IUnknown : IID_IDispatch);
    // As a typed value, VT_VARIANT means `value` points to a whole VARIANT, which carries its own
    // vt.
    case VT_VARIANT: return EncodeVariantAt(w, *static_cast<const VARIANT*>(value), objects, depth + 1);
    default: return DISP_E_BADVARTYPE;
  }
}

bool DecodeTypedAt(Reader& r, VARTYPE vt, void* value, ObjectCodec& objects, int depth) {
  if (depth > kMaxDepth) return r.Fail();
  if (vt & VT_ARRAY) return DecodeArray(r, vt & ~VT_ARRAY, static_cast<SAFEARRAY**>(value), objects, depth);
  if (const std::size_t size = NumberSize(vt)) return r.Bytes(value, size);
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL: return true;
    case VT_BSTR: return r.Bstr(static_cast<BSTR*>(value));
    case VT_UNKNOWN:
    case VT_DISPATCH:
      return objects.DecodeObject(r, vt == VT_UNKNOWN ? IID_IUnknown : IID_IDispatch, static_cast<void**>(value));
    case VT_VARIANT: return DecodeVariantAt(r, static_cast<VARIANT*>(value), objects, depth + 1);
    default: return r.Fail();
  }
}

HRESULT EncodeVariantAt(Writer& w, const VARIANT& v, ObjectCodec& objects, int depth) {
  if (depth > kMaxDepth) return DISP_E_BADVARTYPE;
  // A reference travels as the value it points at, under its base vt, so the receiver always gets
  // a by-value VARIANT. VT_BYREF|VT_VARIANT unwraps to the inner VARIANT, which writes its own vt.
  if (v.vt & VT_BYREF) {
    const VARTYPE base = v.vt & ~VT_BYREF;
    if (v.byref == nullptr) return E_POINTER;
    if (base == VT_VARIANT) return EncodeVariantAt(w, *v.pvarVal, objects, depth + 1);
    if (base == VT_EMPTY || base == VT_NULL) return DISP_E_BADVARTYPE;
    w.U16(base);
    return EncodeTypedAt(w, base, v.byref, objects, depth);
  }
  // A by-value VARIANT's data begins at the union, so &v.llVal addresses it for every type.
  if (v.vt == VT_VARIANT || !CanTravelInAVariant(v.vt)) return DISP_E_BADVARTYPE;
  w.U16(v.vt);
  return EncodeTypedAt(w, v.vt, &v.llVal, objects, depth);
}

bool DecodeVariantAt(Reader& r, VARIANT* v, ObjectCodec& objects, int depth) {
  // vt is set only after the value has decoded, so a failure leaves the VARIANT VT_EMPTY. VT_BYREF
  // and VT_VARIANT are refused because the encoder never writes them.
  VariantInit(v);
  const auto vt = r.Take<VARTYPE>();
  if (!r.ok() || (vt & VT_BYREF) || vt == VT_VARIANT || !CanTravelInAVariant(vt)) return r.Fail();
  if (!DecodeTypedAt(r, vt, &v->llVal, objects, depth)) return false;
  v->vt = vt;
  return true;
}

}  // namespace

// Unlike CanTravelInAVariant, this makes no exception for VT_EMPTY or VT_NULL; only
// ElementWireMinimum decides.
bool CanCarry(VARTYPE vt) {
  if (vt & VT_ARRAY) return ElementWireMinimum(vt & ~VT_ARRAY) != 0;
  return ElementWireMinimum(vt) != 0;
}

// BSTRs, arrays and interfaces are held as one pointer, and a VARIANT whole.
std::size_t TypedSize(VARTYPE vt) {
  if (vt == VT_VARIANT) return sizeof(VARIANT);
  if (const std::size_t size = NumberSize(vt)) return size;
  return vt == VT_EMPTY || vt == VT_NULL ? 0 : sizeof(void*);
}

HRESULT EncodeTyped(Writer& w, VARTYPE vt, const void* value, ObjectCodec& objects) {
  return EncodeTypedAt(w, vt, value, objects, 0);
}

bool DecodeTyped(Reader& r, VARTYPE vt, void* value, ObjectCodec& objects) {
  return DecodeTypedAt(r, vt, value, objects, 0);
}

HRESULT EncodeVariant(Writer& w, const VARIANT& value, ObjectCodec& objects) {
  return EncodeVariantAt(w, value, objects, 0);
}

bool DecodeVariant(Reader& r, VARIANT* value, ObjectCodec& objects) { return DecodeVariantAt(r, value, objects, 0); }

// Records travel as their raw bytes, just like numbers.
HRESULT EncodeValue(Writer& w, const ValueType& type, const void* value, ObjectCodec& objects) {
  switch (type.kind) {
    case ValueType::kNumber:
    case ValueType::kRecord: w.Bytes(value, type.size); return S_OK;
    case ValueType::kBstr: w.Bstr(*static_cast<const BSTR*>(value)); return S_OK;
    case ValueType::kVariant: return EncodeVariant(w, *static_cast<const VARIANT*>(value), objects);
    case ValueType::kInterface: return objects.EncodeObject(w, *static_cast<IUnknown* const*>(value), type.iid);
  }
  return E_UNEXPECTED;
}

bool DecodeValue(Reader& r, const ValueType& type, void* value, ObjectCodec& objects) {
  switch (type.kind) {
    case ValueType::kNumber:
    case ValueType::kRecord: return r.Bytes(value, type.size);
    case ValueType::kBstr: return r.Bstr(static_cast<BSTR*>(value));
    case ValueType::kVariant: return DecodeVariant(r, static_cast<VARIANT*>(value), objects);
    case ValueType::kInterface: return objects.DecodeObject(r, type.iid, static_cast<void**>(value));
  }
  return r.Fail();
}

// Numbers and records own nothing, so they are left as they are. VariantClear leaves the VARIANT
// VT_EMPTY.
void ClearValue(const ValueType& type, void* value) {
  switch (type.kind) {
    case ValueType::kBstr: SysFreeString(std::exchange(*static_cast<BSTR*>(value), nullptr)); break;
    case ValueType::kVariant: VariantClear(static_cast<VARIANT*>(value)); break;
    case ValueType::kInterface:
      if (IUnknown* object = std::exchange(*static_cast<IUnknown**>(value), nullptr)) object->Release();
      break;
    default: break;
  }
}

// A record's storage is rounded up to whole 8-byte words: a 10-byte record gets 2 words, or 16
// bytes, aligned for 8. Every other kind fits in inline_.
ValueCell::ValueCell(const ValueType& type) : type_(type) {
  if (type_.kind == ValueType::kRecord) record_ = std::make_unique<std::uint64_t[]>((type_.size + 7) / 8);
}

// Zeroing the bytes leaves null pointers, or VT_EMPTY, for the destructor's ClearValue, so what
// moved is released only by its new owner.
void ValueCell::MoveTo(void* target) {
  std::memcpy(target, data(), type_.size);
  std::memset(data(), 0, type_.size);
}

// GetErrorInfo hands over the thread's error object and clears it. Nothing is read for a
// successful hr. A getter that fails leaves its field at its initial value, which is then sent.
void EncodeErrorInfo(Writer& w, HRESULT hr) {
  IErrorInfo* info = nullptr;
  if (FAILED(hr) && GetErrorInfo(0, &info) == S_OK && info != nullptr) {
    GUID guid{};
    UniqueBstr source, description, helpFile;
    DWORD helpContext = 0;
    info->GetGUID(&guid);
    info->GetSource(source.put());
    info->GetDescription(description.put());
    info->GetHelpFile(helpFile.put());
    info->GetHelpContext(&helpContext);
    info->Release();
    w.U8(1);
    w.Guid(guid);
    w.Bstr(source.get());
    w.Bstr(description.get());
    w.Bstr(helpFile.get());
    w.U32(helpContext);
    return;
  }
  w.U8(0);
}

bool ReadErrorInfo(Reader& r, ErrorInfoData* info) {
  const auto present = r.Take<std::uint8_t>();
  // A present byte other than 0 or 1 counts as malformed.
  if (!r.ok() || present > 1) return r.Fail();
  info->present = present == 1;
  if (!info->present) return true;
  r.Get(&info->guid);
  return r.Bstr(info->source.put()) && r.Bstr(info->description.put()) && r.Bstr(info->helpFile.put()) &&
         r.Get(&info->helpContext);
}

// On success the thread's error object is left as it is.
void ApplyErrorInfo(const ErrorInfoData& info, HRESULT hr) {
  if (!FAILED(hr)) return;
  if (!info.present) {
    SetErrorInfo(0, nullptr);
    return;
  }
  ICreateErrorInfo* create = nullptr;
  if (FAILED(CreateErrorInfo(&create))) return;
  create->SetGUID(info.guid);
  create->SetSource(info.source.get());
  create->SetDescription(info.description.get());
  create->SetHelpFile(info.helpFile.get());
  create->SetHelpContext(info.helpContext);
  IErrorInfo* error = nullptr;
  // SetErrorInfo keeps its own reference, so this one and `create` are both released.
  if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&error)))) {
    SetErrorInfo(0, error);
    error->Release();
  }
  create->Release();
}

}  // namespace com::remote
