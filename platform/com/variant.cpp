/*
 * Implements the VARIANT lifetime functions and the type checks declared in vartype.h. Each public
 * entry point checks the tag with IsValidVariantType before it reads any union member, so an
 * unknown vt is refused untouched. VariantCopy makes a bitwise image of the source, then has
 * Duplicate turn the borrowed pointers in that image into owned ones before it is stored in dest.
 * VariantCopyInd builds a non-owning VARIANT from the value a VT_BYREF points at and passes it
 * through VariantCopy. Destinations are cleared before they are overwritten, so they must be
 * initialised.
 */
#include "platform/com/variant.h"

#include <cstring>

#include "platform/com/dispatch.h"
#include "platform/com/safearray.h"
#include "platform/com/typelib.h"
#include "platform/com/vartype.h"

// Pins the layout to the tag and three reserved words (8 bytes) followed by two pointers, the
// record pair being the widest member; VarTypeSize and the byte copies below rely on it.
static_assert(sizeof(VARIANT) == 8 + 2 * sizeof(void*), "VARIANT must keep the platform's layout");

namespace com {

// VariantCopyInd copies exactly this many bytes out of a reference, so a base type that returns 0
// here has no value that can be copied that way.
std::size_t VarTypeSize(VARTYPE base) {
  switch (base) {
    case VT_I1:
    case VT_UI1: return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL: return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR: return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_CY:
    case VT_DATE: return 8;
    case VT_BSTR:
    case VT_UNKNOWN:
    case VT_DISPATCH: return sizeof(void*);
    case VT_VARIANT: return sizeof(VARIANT);
    default: return 0;
  }
}

bool IsValidVariantType(VARTYPE vt) {
  // Any bit outside the type mask, VT_ARRAY and VT_BYREF makes the type unknown; for example,
  // 0x8003 fails here.
  if ((vt & ~(VT_TYPEMASK | VT_ARRAY | VT_BYREF)) != 0) return false;
  const VARTYPE base = vt & VT_TYPEMASK;
  const bool wrapped = (vt & (VT_ARRAY | VT_BYREF)) != 0;
  if (base == VT_EMPTY || base == VT_NULL) return !wrapped;
  // A bare VT_VARIANT has no meaning, while VT_VARIANT|VT_BYREF and arrays of VARIANTs pass.
  if (base == VT_VARIANT) return wrapped;
  // Records may be held or referenced, but arrays of records are refused.
  if (base == VT_RECORD) return (vt & VT_ARRAY) == 0;
  // Remaining bases count only when they have a fixed size, so VT_VOID (24) and VT_HRESULT (25),
  // which return 0, are refused.
  return VarTypeSize(base) != 0;
}

}  // namespace com

void VariantInit(VARIANTARG* v) {
  if (v == nullptr) return;
  v->vt = VT_EMPTY;
  v->wReserved1 = v->wReserved2 = v->wReserved3 = 0;
  v->llVal = 0;
}

HRESULT VariantClear(VARIANTARG* v) {
  if (v == nullptr) return E_INVALIDARG;
  // An unknown type returns before anything is touched, so v keeps its content.
  if (!com::IsValidVariantType(v->vt)) return DISP_E_BADVARTYPE;
  // A reference owns nothing, so for VT_BYREF only the tag and value are reset.
  if ((v->vt & VT_BYREF) == 0) {
    if (v->vt & VT_ARRAY) {
      // A failing destroy, such as one on a locked array, returns with v unchanged and still
      // owning the array.
      if (const HRESULT hr = SafeArrayDestroy(v->parray); FAILED(hr)) return hr;
    } else if (v->vt == VT_BSTR) {
      SysFreeString(v->bstrVal);
    } else if ((v->vt == VT_UNKNOWN || v->vt == VT_DISPATCH) && v->punkVal != nullptr) {
      v->punkVal->Release();
    } else if (v->vt == VT_RECORD && v->pRecInfo != nullptr) {
      // The record data is destroyed through its record info before that info's reference is
      // dropped, because RecordDestroy needs the info.
      if (v->pvRecord != nullptr) v->pRecInfo->RecordDestroy(v->pvRecord);
      v->pRecInfo->Release();
    }
  }
  VariantInit(v);
  return S_OK;
}

namespace {

// Makes `copy` (a bitwise copy of an owning, non-reference VARIANT) own duplicates of what the
// source holds.
HRESULT Duplicate(const VARIANT& src, VARIANT* copy) {
  // The deep copy overwrites the borrowed array pointer in copy->parray.
  if (src.vt & VT_ARRAY) return SafeArrayCopy(src.parray, &copy->parray);
  switch (src.vt) {
    case VT_BSTR:
      if (src.bstrVal == nullptr) return S_OK;
      // A byte-length copy keeps the exact contents, including embedded zeros and odd byte counts;
      // a null BSTR stays null because copy is already a bitwise image.
      copy->bstrVal = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(src.bstrVal), SysStringByteLen(src.bstrVal));
      return copy->bstrVal != nullptr ? S_OK : E_OUTOFMEMORY;
    case VT_UNKNOWN:
    case VT_DISPATCH:
      // copy already holds the source's pointer, and one added reference turns it into an owner.
      if (copy->punkVal != nullptr) copy->punkVal->AddRef();
      return S_OK;
    case VT_RECORD: {
      // A record without type information can only be empty.
      if (src.pRecInfo == nullptr) return src.pvRecord == nullptr ? S_OK : E_INVALIDARG;
      // Reset so that copy never keeps the source's record pointer when RecordCreateCopy fails.
      copy->pvRecord = nullptr;
      if (src.pvRecord != nullptr) {
        if (const HRESULT hr = src.pRecInfo->RecordCreateCopy(src.pvRecord, &copy->pvRecord); FAILED(hr)) return hr;
      }
      // The info reference is taken only after the data copy succeeded, so a failure leaves
      // nothing to release.
      src.pRecInfo->AddRef();
      return S_OK;
    }
    default: return S_OK;
  }
}

}  // namespace

HRESULT VariantCopy(VARIANTARG* dest, const VARIANTARG* src) {
  if (dest == nullptr || src == nullptr) return E_INVALIDARG;
  // Returning before the clear matters, because clearing dest would destroy the very value to be
  // copied.
  if (dest == src) return S_OK;
  if (!com::IsValidVariantType(src->vt)) return DISP_E_BADVARTYPE;
  // dest is cleared first, so if Duplicate then fails dest is left VT_EMPTY, as the header states.
  if (const HRESULT hr = VariantClear(dest); FAILED(hr)) return hr;
  // copy starts as a borrowed image, and dest receives it only after it has become owning.
  VARIANT copy = *src;
  if ((src->vt & VT_BYREF) == 0) {
    if (const HRESULT hr = Duplicate(*src, &copy); FAILED(hr)) return hr;
  }
  *dest = copy;
  return S_OK;
}

HRESULT VariantCopyInd(VARIANT* dest, const VARIANTARG* src) {
  if (dest == nullptr || src == nullptr) return E_INVALIDARG;
  // A non-reference source is a plain copy.
  if ((src->vt & VT_BYREF) == 0) return VariantCopy(dest, src);
  if (!com::IsValidVariantType(src->vt)) return DISP_E_BADVARTYPE;
  if (src->byref == nullptr) return E_INVALIDARG;
  // The value the reference points at, as a (non-owning) VARIANT of its own.
  VARIANT value;
  VariantInit(&value);
  const VARTYPE vt = src->vt & ~VT_BYREF;
  if (vt == VT_VARIANT) {
    // A reference to a VARIANT that is itself a reference is refused rather than followed.
    if (src->pvarVal->vt & VT_BYREF) return E_INVALIDARG;
    value = *src->pvarVal;
  } else if (vt == VT_RECORD) {
    // With VT_RECORD|VT_BYREF the record pair sits in the source itself, so the pair is taken as
    // it stands and only the flag is dropped.
    value = *src;
    value.vt = VT_RECORD;
  } else if (vt & VT_ARRAY) {
    value.vt = vt;
    // VT_ARRAY|VT_BYREF points at an array pointer; value borrows that array, which VariantCopy
    // then copies deeply.
    value.parray = *src->pparray;
  } else {
    value.vt = vt;
    // Scalars, BSTRs and interface pointers are read as VarTypeSize bytes from the referent, for
    // example 2 bytes for VT_I2|VT_BYREF.
    std::memcpy(&value.llVal, src->byref, com::VarTypeSize(vt));
  }
  VARIANT copy;
  VariantInit(&copy);
  // The copy goes into a temporary so that dest is cleared only after the copy succeeded; if
  // clearing dest fails, the copy is released and dest keeps its old value.
  if (const HRESULT hr = VariantCopy(&copy, &value); FAILED(hr)) return hr;
  if (const HRESULT hr = VariantClear(dest); FAILED(hr)) {
    VariantClear(&copy);
    return hr;
  }
  *dest = copy;
  return S_OK;
}
