// VARIANT: a value of one of the Automation types, tagged with its VARTYPE.
//
// A VARIANT owns what it holds (a BSTR, an array, an interface reference, a record), except
// with VT_BYREF, where it points at a value someone else owns. VariantClear releases the owned
// value. A VARIANT must be initialised (VariantInit) before any function here is given it as a
// destination. All functions are safe from any thread for distinct VARIANTs.
#pragma once

#include "platform/com/bstr.h"

struct IDispatch;
struct IRecordInfo;
struct SAFEARRAY;

enum VARENUM : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_CY = 6,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_VOID = 24,
  VT_HRESULT = 25,
  VT_USERDEFINED = 29,
  VT_RECORD = 36,
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000,
  VT_TYPEMASK = 0x0FFF,
};

struct VARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONGLONG llVal;
    LONG lVal;
    BYTE bVal;
    SHORT iVal;
    FLOAT fltVal;
    DOUBLE dblVal;
    VARIANT_BOOL boolVal;
    SCODE scode;
    DATE date;
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
    SAFEARRAY* parray;
    BYTE* pbVal;
    SHORT* piVal;
    LONG* plVal;
    LONGLONG* pllVal;
    FLOAT* pfltVal;
    DOUBLE* pdblVal;
    VARIANT_BOOL* pboolVal;
    SCODE* pscode;
    DATE* pdate;
    BSTR* pbstrVal;
    IUnknown** ppunkVal;
    IDispatch** ppdispVal;
    SAFEARRAY** pparray;
    VARIANT* pvarVal;
    PVOID byref;
    CHAR cVal;
    USHORT uiVal;
    ULONG ulVal;
    ULONGLONG ullVal;
    INT intVal;
    UINT uintVal;
    CHAR* pcVal;
    USHORT* puiVal;
    ULONG* pulVal;
    ULONGLONG* pullVal;
    INT* pintVal;
    UINT* puintVal;
    struct {
      PVOID pvRecord;
      IRecordInfo* pRecInfo;
    };
  };
};
using VARIANTARG = VARIANT;

#define V_VT(v) ((v)->vt)
#define V_ISBYREF(v) (((v)->vt & VT_BYREF) != 0)
#define V_ISARRAY(v) (((v)->vt & VT_ARRAY) != 0)
#define V_I2(v) ((v)->iVal)
#define V_I4(v) ((v)->lVal)
#define V_BOOL(v) ((v)->boolVal)
#define V_BSTR(v) ((v)->bstrVal)
#define V_UNKNOWN(v) ((v)->punkVal)
#define V_DISPATCH(v) ((v)->pdispVal)
#define V_ARRAY(v) ((v)->parray)
#define V_BYREF(v) ((v)->byref)
#define V_VARIANTREF(v) ((v)->pvarVal)

// Sets the type to VT_EMPTY without looking at the old content.
void VariantInit(VARIANTARG* v);

// Releases what `v` owns and leaves VT_EMPTY. DISP_E_BADVARTYPE (v unchanged) for a type this
// platform does not know; DISP_E_ARRAYISLOCKED when its array is locked; E_INVALIDARG for null.
HRESULT VariantClear(VARIANTARG* v);

// Clears `dest` and makes it an independent copy of `src`: strings, arrays (deeply) and records
// are duplicated, interfaces get a reference; a VT_BYREF value is copied as the pointer.
// DISP_E_BADVARTYPE, E_OUTOFMEMORY (dest then VT_EMPTY). dest == src does nothing.
HRESULT VariantCopy(VARIANTARG* dest, const VARIANTARG* src);

// As VariantCopy, but a VT_BYREF source is copied as the value it points at.
HRESULT VariantCopyInd(VARIANT* dest, const VARIANTARG* src);

inline constexpr USHORT VARIANT_NOVALUEPROP = 0x01;
inline constexpr USHORT VARIANT_ALPHABOOL = 0x02;

// Converts `src` (a VT_BYREF one as the value it points at) to type `vt` into `dest` (which may
// be `src`): between numbers, VARIANT_BOOL (non-zero becomes VARIANT_TRUE), BSTR (decimal text;
// booleans as "-1"/"0", with VARIANT_ALPHABOOL as "True"/"False", which are also read back),
// VT_EMPTY (0 or ""), and between IUnknown and IDispatch through QueryInterface. Fractions
// round to even. DISP_E_OVERFLOW when the value does not fit, DISP_E_TYPEMISMATCH when no
// conversion exists; dest is unchanged on failure.
HRESULT VariantChangeType(VARIANTARG* dest, const VARIANTARG* src, USHORT flags, VARTYPE vt);
HRESULT VariantChangeTypeEx(VARIANTARG* dest, const VARIANTARG* src, LCID lcid, USHORT flags, VARTYPE vt);

// Owns one VARIANT and clears it. Not copyable.
class UniqueVariant {
 public:
  UniqueVariant() { VariantInit(&v_); }
  ~UniqueVariant() { VariantClear(&v_); }
  UniqueVariant(const UniqueVariant&) = delete;
  UniqueVariant& operator=(const UniqueVariant&) = delete;
  UniqueVariant(UniqueVariant&& o) noexcept : v_(o.v_) { VariantInit(&o.v_); }
  UniqueVariant& operator=(UniqueVariant&& o) noexcept {
    if (this != &o) {
      VariantClear(&v_);
      v_ = o.v_;
      VariantInit(&o.v_);
    }
    return *this;
  }

  VARIANT* get() { return &v_; }
  const VARIANT* get() const { return &v_; }
  VARIANT* operator->() { return &v_; }
  const VARIANT* operator->() const { return &v_; }
  // Clears the held value and returns the place for an out parameter to fill.
  VARIANT* put() {
    VariantClear(&v_);
    return &v_;
  }
  // Hands the value over to *out (which must hold nothing) and leaves VT_EMPTY.
  void release(VARIANT* out) {
    *out = v_;
    VariantInit(&v_);
  }

 private:
  VARIANT v_;
};
