// Type libraries: descriptions of interfaces, records and classes, embedded in a module as the
// resource TYPELIB <n> (format in platform/resources/typedesc.h), registered under
// HKEY_CLASSES_ROOT\TypeLib, and read back as ITypeLib and ITypeInfo objects. Type information
// drives IDispatch (DispGetIDsOfNames, DispInvoke) and the marshaling of calls.
//
// The interfaces declare what this platform offers, in that order. Objects are immutable and
// may be used from any thread.
#pragma once

#include "platform/com/dispatch.h"
#include "platform/com/variant.h"

struct ITypeLib;
using HREFTYPE = DWORD;

enum TYPEKIND {
  TKIND_ENUM,
  TKIND_RECORD,
  TKIND_MODULE,
  TKIND_INTERFACE,
  TKIND_DISPATCH,
  TKIND_COCLASS,
  TKIND_ALIAS,
  TKIND_UNION
};
enum SYSKIND { SYS_WIN16 = 0, SYS_WIN32 = 1, SYS_MAC = 2, SYS_WIN64 = 3 };
enum REGKIND { REGKIND_DEFAULT = 0, REGKIND_REGISTER = 1, REGKIND_NONE = 2 };

inline constexpr WORD TYPEFLAG_FCANCREATE = 0x2;
inline constexpr WORD TYPEFLAG_FHIDDEN = 0x10;
inline constexpr WORD TYPEFLAG_FDUAL = 0x40;
inline constexpr WORD TYPEFLAG_FNONEXTENSIBLE = 0x80;
inline constexpr WORD TYPEFLAG_FOLEAUTOMATION = 0x100;
inline constexpr WORD TYPEFLAG_FDISPATCHABLE = 0x1000;

struct TYPEATTR {
  GUID guid;
  LCID lcid;
  ULONG cbSizeInstance;  // records: their size in bytes
  TYPEKIND typekind;
  WORD cFuncs;      // interfaces: own methods
  WORD cVars;       // records: fields
  WORD cImplTypes;  // interfaces: 1 base (0 for IUnknown itself); classes: interfaces
  WORD cbSizeVft;   // interfaces: bytes of the method table, bases included
  WORD cbAlignment;
  WORD wTypeFlags;
  WORD wMajorVerNum;
  WORD wMinorVerNum;
};

struct TLIBATTR {
  GUID guid;
  LCID lcid;
  SYSKIND syskind;
  WORD wMajorVerNum;
  WORD wMinorVerNum;
  WORD wLibFlags;
};

struct ITypeInfo : IUnknown {
  // A description of the type; free it with ReleaseTypeAttr.
  virtual HRESULT GetTypeAttr(TYPEATTR** attr) = 0;
  // The name of member `id` and its parameters' names (new BSTRs, at most maxNames).
  // TYPE_E_ELEMENTNOTFOUND for no such member.
  virtual HRESULT GetNames(MEMBERID id, BSTR* names, UINT maxNames, UINT* count) = 0;
  // Interfaces: index 0 is the base; classes: the interfaces, the default first.
  // TYPE_E_ELEMENTNOTFOUND past the end or for IUnknown and IDispatch, which this library
  // does not describe.
  virtual HRESULT GetRefTypeOfImplType(UINT index, HREFTYPE* ref) = 0;
  // As DispGetIDsOfNames.
  virtual HRESULT GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) = 0;
  // As DispInvoke.
  virtual HRESULT Invoke(PVOID instance, MEMBERID id, WORD flags, DISPPARAMS* params, VARIANT* result,
                         EXCEPINFO* excepInfo, UINT* argErr) = 0;
  // Of the type itself with id DISPID_UNKNOWN (-1), else of member `id`. Each output is optional.
  virtual HRESULT GetDocumentation(MEMBERID id, BSTR* name, BSTR* docString, DWORD* helpContext, BSTR* helpFile) = 0;
  virtual HRESULT GetRefTypeInfo(HREFTYPE ref, ITypeInfo** info) = 0;
  virtual HRESULT GetContainingTypeLib(ITypeLib** lib, UINT* index) = 0;
  virtual void ReleaseTypeAttr(TYPEATTR* attr) = 0;
};

struct ITypeLib : IUnknown {
  virtual UINT GetTypeInfoCount() = 0;
  // TYPE_E_ELEMENTNOTFOUND past the end.
  virtual HRESULT GetTypeInfo(UINT index, ITypeInfo** info) = 0;
  virtual HRESULT GetTypeInfoType(UINT index, TYPEKIND* kind) = 0;
  // The interface or class of that GUID; TYPE_E_ELEMENTNOTFOUND when the library has none.
  virtual HRESULT GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** info) = 0;
  virtual HRESULT GetLibAttr(TLIBATTR** attr) = 0;
  // Of the library with index -1, else of type `index`. Each output is optional.
  virtual HRESULT GetDocumentation(INT index, BSTR* name, BSTR* docString, DWORD* helpContext, BSTR* helpFile) = 0;
  virtual void ReleaseTLibAttr(TLIBATTR* attr) = 0;
};

// A record type of a library: makes, copies and frees records of its layout. Records hold
// plain data, so clearing one zeroes it.
struct IRecordInfo : IUnknown {
  virtual HRESULT RecordInit(PVOID record) = 0;
  virtual HRESULT RecordClear(PVOID record) = 0;
  virtual HRESULT RecordCopy(PVOID existing, PVOID target) = 0;
  virtual HRESULT GetGuid(GUID* guid) = 0;
  virtual HRESULT GetName(BSTR* name) = 0;
  virtual HRESULT GetSize(ULONG* size) = 0;
  virtual HRESULT GetTypeInfo(ITypeInfo** info) = 0;
  // TRUE when `other` describes a record of the same name and size.
  virtual BOOL IsMatchingType(IRecordInfo* other) = 0;
  // A new zeroed record from CoTaskMemAlloc; nullptr when memory runs out.
  virtual PVOID RecordCreate() = 0;
  virtual HRESULT RecordCreateCopy(PVOID source, PVOID* target) = 0;
  virtual HRESULT RecordDestroy(PVOID record) = 0;
};

// Loads type library 1 from the resources of a module file (a path, or a bare file name found
// as LoadLibraryExW finds it; "Postwarden.exe" finds the program Postwarden).
// REGKIND_REGISTER registers it (RegisterTypeLib with the file's full path), REGKIND_DEFAULT
// does so when `file` is a bare name, REGKIND_NONE never. On success *lib is the caller's.
// TYPE_E_CANTLOADLIBRARY (no such file, or no type library in it), TYPE_E_UNSUPFORMAT (a
// damaged description), the registration's error (nothing is then returned), E_INVALIDARG.
HRESULT LoadTypeLibEx(LPCOLESTR file, REGKIND kind, ITypeLib** lib);
HRESULT LoadTypeLib(LPCOLESTR file, ITypeLib** lib);

// Writes below HKEY_CLASSES_ROOT what the platform writes for a library:
//   TypeLib\{LIBID}\<major>.<minor>               default: the help string (else the name)
//   TypeLib\{LIBID}\<major>.<minor>\FLAGS         default: "0"
//   TypeLib\{LIBID}\<major>.<minor>\HELPDIR       default: helpDir, else the file's directory
//   TypeLib\{LIBID}\<major>.<minor>\<lcid>\win32  default: fullPath (win64 for such libraries)
//   Interface\{IID}                               default: the interface name, for EVERY
//       \ProxyStubClsid32, \ProxyStubClsid          interface of the library, since the
//       \TypeLib (default {LIBID}, Version)         platform marshals any described interface
// Versions and lcids are hexadecimal. `lib` must come from LoadTypeLibEx (E_INVALIDARG
// otherwise). TYPE_E_REGISTRYACCESS when a key cannot be written.
HRESULT RegisterTypeLib(ITypeLib* lib, LPCOLESTR fullPath, LPCOLESTR helpDir);

// Removes the registration of that version, locale and system kind, and the Interface keys
// of its interfaces that still name this library; the library's keys go when nothing else is
// registered under them. TYPE_E_REGISTRYACCESS when it is not registered.
HRESULT UnRegisterTypeLib(REFGUID libId, WORD major, WORD minor, LCID lcid, SYSKIND syskind);

// The registered file of a library: the version of that major number with the highest minor
// number at least `minor`; the locale `lcid`, else its primary language, else 0. *path is a
// new BSTR. TYPE_E_LIBNOTREGISTERED when there is none.
HRESULT QueryPathOfRegTypeLib(REFGUID libId, WORD major, WORD minor, LCID lcid, BSTR* path);

// Loads the registered library (found as QueryPathOfRegTypeLib finds it).
// TYPE_E_LIBNOTREGISTERED, or the error of loading its file.
HRESULT LoadRegTypeLib(REFGUID libId, WORD major, WORD minor, LCID lcid, ITypeLib** lib);

// The record type that `info` describes. E_INVALIDARG for anything but a record of a library
// loaded here.
HRESULT GetRecordInfoFromTypeInfo(ITypeInfo* info, IRecordInfo** recordInfo);
