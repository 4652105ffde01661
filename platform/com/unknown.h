// The base types of COM: interface identifiers, IUnknown and IClassFactory.
//
// An interface is a struct of pure virtual functions without a virtual destructor, so its
// method table holds exactly its methods in declaration order, after those of its base: the
// slot numbers that type libraries, DispInvoke and the marshaler count with. Objects are
// freed by their own Release, never deleted through an interface pointer.
#pragma once

#include "platform/com/hresults.h"
#include "platform/core/guid.h"
#include "platform/core/types.h"

using OLECHAR = WCHAR;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
using LCID = DWORD;
using DISPID = LONG;
using MEMBERID = DISPID;
using SCODE = LONG;
using VARTYPE = unsigned short;
using VARIANT_BOOL = short;
using INT = int;
using PVOID = void*;
using FLOAT = float;
using DOUBLE = double;
using DATE = double;

inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// The identifiers of the platform's standard interfaces.
inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_ITypeInfo = {0x00020401, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_ITypeLib = {0x00020402, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IRecordInfo = {0x0000002F, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IErrorInfo = {0x1CF2B120, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
inline constexpr IID IID_ICreateErrorInfo = {
    0x22F03340, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
inline constexpr IID IID_ISupportErrorInfo = {
    0xDF0B3D60, 0x548F, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
inline constexpr CLSID CLSID_NULL{};

struct IUnknown {
  // For `iid` this object implements: stores the interface pointer in *object, adds a
  // reference and returns S_OK. Otherwise stores nullptr and returns E_NOINTERFACE
  // (E_POINTER for a null `object`).
  virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
  // Return the new reference count (informational only).
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
};

struct IClassFactory : IUnknown {
  // Creates an object and queries it for `iid`. CLASS_E_NOAGGREGATION when `outer` is given
  // and the class cannot be aggregated.
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) = 0;
  // TRUE keeps the server running without objects; FALSE undoes one such lock.
  virtual HRESULT LockServer(BOOL lock) = 0;
};
