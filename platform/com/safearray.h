// SAFEARRAY: an array of Automation values with its bounds and element type.
//
// Dimensions: SafeArrayCreate takes them first to last; the array keeps them in reverse order
// in rgsabound, and an index vector (rgIndices) is given in that stored order, so
// rgIndices[0] indexes the LAST dimension, which varies fastest in memory. SafeArrayGetLBound
// and SafeArrayGetUBound number dimensions from 1 in creation order. For one dimension none
// of this matters.
//
// Elements are owned by the array: BSTRs, VARIANTs and interface references are freed with
// it. An array that is locked (SafeArrayLock, SafeArrayAccessData) cannot be destroyed.
// Distinct arrays may be used from any threads; one array needs external synchronisation
// except for its lock count.
#pragma once

#include "platform/com/variant.h"

struct SAFEARRAYBOUND {
  ULONG cElements;
  LONG lLbound;
};

struct SAFEARRAY {
  USHORT cDims;
  USHORT fFeatures;
  ULONG cbElements;
  ULONG cLocks;
  PVOID pvData;
  SAFEARRAYBOUND rgsabound[1];
};

inline constexpr USHORT FADF_AUTO = 0x0001;
inline constexpr USHORT FADF_STATIC = 0x0002;
inline constexpr USHORT FADF_EMBEDDED = 0x0004;
inline constexpr USHORT FADF_FIXEDSIZE = 0x0010;
inline constexpr USHORT FADF_RECORD = 0x0020;
inline constexpr USHORT FADF_HAVEIID = 0x0040;
inline constexpr USHORT FADF_HAVEVARTYPE = 0x0080;
inline constexpr USHORT FADF_BSTR = 0x0100;
inline constexpr USHORT FADF_UNKNOWN = 0x0200;
inline constexpr USHORT FADF_DISPATCH = 0x0400;
inline constexpr USHORT FADF_VARIANT = 0x0800;

// A new array of `dims` dimensions with zeroed elements (VARIANTs VT_EMPTY, BSTRs null), of a
// number type, VT_BOOL, VT_ERROR, VT_DATE, VT_CY, VT_BSTR, VT_VARIANT, VT_UNKNOWN or
// VT_DISPATCH. nullptr for another type, no dimensions, too many elements or no memory.
SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, const SAFEARRAYBOUND* bounds);
// One dimension: `count` elements from index `lowerBound`.
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG count);

// Frees the array and its elements. nullptr is S_OK; DISP_E_ARRAYISLOCKED (nothing freed)
// while it is locked.
HRESULT SafeArrayDestroy(SAFEARRAY* array);

// Lock count: E_UNEXPECTED when unlocking an unlocked array or locking past 65535 locks.
HRESULT SafeArrayLock(SAFEARRAY* array);
HRESULT SafeArrayUnlock(SAFEARRAY* array);
// Locks the array and gives its element storage; undone by SafeArrayUnaccessData.
HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data);
HRESULT SafeArrayUnaccessData(SAFEARRAY* array);

// Copies element `indices` (see above) into *value: a BSTR element as a new BSTR (stored at
// value as BSTR), a VARIANT into an initialised-or-garbage VARIANT (it is overwritten, not
// cleared), an interface with a reference added, other types by their bytes. The caller owns
// the copy. DISP_E_BADINDEX outside the bounds; E_OUTOFMEMORY.
HRESULT SafeArrayGetElement(SAFEARRAY* array, const LONG* indices, void* value);
// Stores a copy of `value` at `indices`, releasing what was there. For VT_BSTR, VT_UNKNOWN and
// VT_DISPATCH arrays `value` IS the BSTR or interface pointer; for others it points at the
// value (a VARIANT*, a SHORT*, ...). DISP_E_BADINDEX, E_OUTOFMEMORY, DISP_E_BADVARTYPE.
HRESULT SafeArrayPutElement(SAFEARRAY* array, const LONG* indices, void* value);
// The address of element `indices` in the array's storage.
HRESULT SafeArrayPtrOfIndex(SAFEARRAY* array, const LONG* indices, void** element);

// Bounds of dimension `dim` (1 = first at creation). DISP_E_BADINDEX for no such dimension,
// E_INVALIDARG for a null array.
HRESULT SafeArrayGetLBound(SAFEARRAY* array, UINT dim, LONG* bound);
HRESULT SafeArrayGetUBound(SAFEARRAY* array, UINT dim, LONG* bound);
UINT SafeArrayGetDim(SAFEARRAY* array);
UINT SafeArrayGetElemsize(SAFEARRAY* array);
HRESULT SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* vt);

// A new array of the same type and bounds with copies of every element (deep, as VariantCopy).
// A null source gives S_OK and nullptr.
HRESULT SafeArrayCopy(SAFEARRAY* source, SAFEARRAY** copy);

// Owns one SAFEARRAY and destroys it. Not copyable.
class UniqueSafeArray {
 public:
  UniqueSafeArray() = default;
  explicit UniqueSafeArray(SAFEARRAY* array) : a_(array) {}
  ~UniqueSafeArray() { SafeArrayDestroy(a_); }
  UniqueSafeArray(const UniqueSafeArray&) = delete;
  UniqueSafeArray& operator=(const UniqueSafeArray&) = delete;
  UniqueSafeArray(UniqueSafeArray&& o) noexcept : a_(o.release()) {}
  UniqueSafeArray& operator=(UniqueSafeArray&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }

  SAFEARRAY* get() const { return a_; }
  explicit operator bool() const { return a_ != nullptr; }
  SAFEARRAY* release() {
    SAFEARRAY* a = a_;
    a_ = nullptr;
    return a;
  }
  void reset(SAFEARRAY* array = nullptr) {
    if (array != a_) SafeArrayDestroy(a_);
    a_ = array;
  }
  SAFEARRAY** put() {
    reset();
    return &a_;
  }

 private:
  SAFEARRAY* a_ = nullptr;
};
