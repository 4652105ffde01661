// IDispatch: calling an object's methods by name and dispatch id, with VARIANT arguments; and
// the platform's implementation of it over type information (DispGetIDsOfNames, DispInvoke).
#pragma once

#include "platform/com/variant.h"

struct ITypeInfo;

inline constexpr WORD DISPATCH_METHOD = 0x1;
inline constexpr WORD DISPATCH_PROPERTYGET = 0x2;
inline constexpr WORD DISPATCH_PROPERTYPUT = 0x4;
inline constexpr WORD DISPATCH_PROPERTYPUTREF = 0x8;

inline constexpr DISPID DISPID_UNKNOWN = -1;
inline constexpr DISPID DISPID_VALUE = 0;
inline constexpr DISPID DISPID_PROPERTYPUT = -3;

// Arguments of a call. rgvarg holds the named arguments first (their parameter positions in
// rgdispidNamedArgs), then the positional ones in REVERSE order: the last element is the
// first parameter.
struct DISPPARAMS {
  VARIANTARG* rgvarg;
  DISPID* rgdispidNamedArgs;
  UINT cArgs;
  UINT cNamedArgs;
};

// What a method that failed with DISP_E_EXCEPTION reports. The BSTRs belong to the caller.
struct EXCEPINFO {
  WORD wCode;
  WORD wReserved;
  BSTR bstrSource;
  BSTR bstrDescription;
  BSTR bstrHelpFile;
  DWORD dwHelpContext;
  PVOID pvReserved;
  HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
  SCODE scode;
};

struct IDispatch : IUnknown {
  virtual HRESULT GetTypeInfoCount(UINT* count) = 0;
  virtual HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) = 0;
  virtual HRESULT GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) = 0;
  virtual HRESULT Invoke(DISPID id, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                         EXCEPINFO* excepInfo, UINT* argErr) = 0;
};

// names[0] is a member of the interface `info` describes (or of its bases), names[1..] its
// parameters; each is found without regard to case. Stores the member's dispatch id and the
// parameters' positions in ids[]. DISP_E_UNKNOWNNAME when any is unknown (its id then
// DISPID_UNKNOWN); E_INVALIDARG for null arguments or a count of 0.
HRESULT DispGetIDsOfNames(ITypeInfo* info, LPOLESTR* names, UINT count, DISPID* ids);

// Calls member `id` of `instance` (a pointer to the interface `info` describes) through its
// method table, converting the arguments as the type information says:
// - by-value parameters take their argument converted as VariantChangeType does (a VT_BYREF
//   argument as the value it points at); pointer parameters that are out or in-and-out need a
//   VT_BYREF argument of exactly their type (VARIANT*: VT_BYREF|VT_VARIANT); in-only VARIANT*
//   parameters also take the argument VARIANT itself; record pointers take VT_RECORD (or
//   VT_RECORD|VT_BYREF) with a record of the parameter's type; the method writes out-values
//   straight into the caller's storage;
// - a retval parameter is not passed by the caller: its value is stored in *result (which
//   otherwise is set to VT_EMPTY); optional parameters that are left out receive VT_ERROR
//   DISP_E_PARAMNOTFOUND.
// Returns the method's own result when it succeeds (success codes such as S_FALSE come back
// unchanged). When it fails and `excepInfo` is given, fills it (scode = the failure; source,
// description and help from the thread's error object when the instance supports error
// information for the interface) and returns DISP_E_EXCEPTION; without `excepInfo` returns the
// failure itself. Before the call: DISP_E_MEMBERNOTFOUND (no member of that id and kind),
// DISP_E_BADPARAMCOUNT, DISP_E_PARAMNOTOPTIONAL, DISP_E_PARAMNOTFOUND (a bad named argument),
// DISP_E_TYPEMISMATCH or DISP_E_OVERFLOW (an argument that does not convert; *argErr is its
// index in rgvarg), E_INVALIDARG. Safe from any thread.
HRESULT DispInvoke(void* instance, ITypeInfo* info, DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* excepInfo, UINT* argErr);
