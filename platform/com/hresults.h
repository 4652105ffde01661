// The HRESULT values of COM and OLE Automation, with their usual names. The general ones
// (S_OK, E_FAIL, E_NOINTERFACE, ...) are in platform/core/errors.h.
#pragma once

#include "platform/core/errors.h"

// The cast turns a value with the top bit set into a negative HRESULT. Every constant below has
// that bit set, which is what makes FAILED true for each of them.
constexpr HRESULT MakeComError(std::uint32_t value) { return static_cast<HRESULT>(value); }

// Dispatch (IDispatch::Invoke, DispInvoke, VARIANT and SAFEARRAY functions).
inline constexpr HRESULT DISP_E_UNKNOWNINTERFACE = MakeComError(0x80020001);
// InvokeByType returns this when no function matches the member id and flags.
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = MakeComError(0x80020003);
// Bind returns this, with the argument's index in argErr, for a named argument that names no
// parameter or one already filled. Convert also uses it as the scode of the VT_ERROR VARIANT it
// passes for a left-out optional argument.
inline constexpr HRESULT DISP_E_PARAMNOTFOUND = MakeComError(0x80020004);
// Convert reports this for an argument that cannot become the parameter's type, for a null
// by-reference pointer, or for an interface the object does not answer for.
inline constexpr HRESULT DISP_E_TYPEMISMATCH = MakeComError(0x80020005);
inline constexpr HRESULT DISP_E_UNKNOWNNAME = MakeComError(0x80020006);
inline constexpr HRESULT DISP_E_NONAMEDARGS = MakeComError(0x80020007);
inline constexpr HRESULT DISP_E_BADVARTYPE = MakeComError(0x80020008);
// Run returns this in place of the method's failure when the caller passed an EXCEPINFO, which
// then carries the failure code and any error information.
inline constexpr HRESULT DISP_E_EXCEPTION = MakeComError(0x80020009);
// A VariantChangeType overflow is passed through unchanged, while every other conversion failure
// becomes DISP_E_TYPEMISMATCH.
inline constexpr HRESULT DISP_E_OVERFLOW = MakeComError(0x8002000A);
inline constexpr HRESULT DISP_E_BADINDEX = MakeComError(0x8002000B);
inline constexpr HRESULT DISP_E_UNKNOWNLCID = MakeComError(0x8002000C);
inline constexpr HRESULT DISP_E_ARRAYISLOCKED = MakeComError(0x8002000D);
// Bind returns this for more positional arguments than parameters. It also returns it when a
// required parameter is missing and fewer arguments came than there are required parameters: with
// 3 required and 2 given, the result is this.
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = MakeComError(0x8002000E);
// This is returned when a required parameter is missing although enough arguments came, for
// example 3 given for 3 required, with one of them named twice away from its place. Convert also
// returns it for a "parameter not found" VARIANT passed to a required parameter.
inline constexpr HRESULT DISP_E_PARAMNOTOPTIONAL = MakeComError(0x8002000F);
inline constexpr HRESULT DISP_E_BADCALLEE = MakeComError(0x80020010);

// Type libraries.
inline constexpr HRESULT TYPE_E_INVDATAREAD = MakeComError(0x80028018);
inline constexpr HRESULT TYPE_E_UNSUPFORMAT = MakeComError(0x80028019);
inline constexpr HRESULT TYPE_E_REGISTRYACCESS = MakeComError(0x8002801C);
inline constexpr HRESULT TYPE_E_LIBNOTREGISTERED = MakeComError(0x8002801D);
inline constexpr HRESULT TYPE_E_INVALIDSTATE = MakeComError(0x80028029);
// InvokeByType returns this for a type that is not an interface.
inline constexpr HRESULT TYPE_E_WRONGTYPEKIND = MakeComError(0x8002802A);
inline constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = MakeComError(0x8002802B);
inline constexpr HRESULT TYPE_E_TYPEMISMATCH = MakeComError(0x80028CA0);
inline constexpr HRESULT TYPE_E_OUTOFBOUNDS = MakeComError(0x80028CA1);
inline constexpr HRESULT TYPE_E_IOERROR = MakeComError(0x80028CA2);
inline constexpr HRESULT TYPE_E_CANTLOADLIBRARY = MakeComError(0x80029C4A);

// Class objects and the class registration.
inline constexpr HRESULT CLASS_E_NOAGGREGATION = MakeComError(0x80040110);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MakeComError(0x80040111);
inline constexpr HRESULT REGDB_E_READREGDB = MakeComError(0x80040150);
inline constexpr HRESULT REGDB_E_WRITEREGDB = MakeComError(0x80040151);
inline constexpr HRESULT REGDB_E_KEYMISSING = MakeComError(0x80040152);
// Activation starts from this value, and Keep replaces it with the first other failure, so it is
// returned only when every context tried reported it.
inline constexpr HRESULT REGDB_E_CLASSNOTREG = MakeComError(0x80040154);
inline constexpr HRESULT REGDB_E_IIDNOTREG = MakeComError(0x80040155);

// The COM run time.
inline constexpr HRESULT CO_E_NOTINITIALIZED = MakeComError(0x800401F0);
inline constexpr HRESULT CO_E_ALREADYINITIALIZED = MakeComError(0x800401F1);
inline constexpr HRESULT CO_E_CLASSSTRING = MakeComError(0x800401F3);
inline constexpr HRESULT CO_E_IIDSTRING = MakeComError(0x800401F4);
inline constexpr HRESULT CO_E_APPNOTFOUND = MakeComError(0x800401F5);
inline constexpr HRESULT CO_E_DLLNOTFOUND = MakeComError(0x800401F8);
inline constexpr HRESULT CO_E_ERRORINDLL = MakeComError(0x800401F9);
inline constexpr HRESULT CO_E_OBJNOTCONNECTED = MakeComError(0x800401FD);
inline constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = MakeComError(0x80080005);
inline constexpr HRESULT CO_E_SERVER_STOPPING = MakeComError(0x80080008);
inline constexpr HRESULT RPC_E_CALL_REJECTED = MakeComError(0x80010001);
inline constexpr HRESULT RPC_E_SERVERFAULT = MakeComError(0x80010105);
inline constexpr HRESULT RPC_E_CHANGED_MODE = MakeComError(0x80010106);
inline constexpr HRESULT RPC_E_DISCONNECTED = MakeComError(0x80010108);
inline constexpr HRESULT RPC_E_SERVER_DIED = MakeComError(0x80010007);
// The platform's own: a call's results were larger than one message may be (kMaxMessage); the
// call failed, the server and the connection are fine.
inline constexpr HRESULT RPC_E_REPLY_TOO_LARGE = MakeComError(0x80010200);
