// Activation: finding classes by ProgID, creating objects of registered classes in process
// (InprocServer32: a shared object exporting DllGetClassObject) or in a local server
// (LocalServer32: an executable started on demand with the argument "-Embedding"), and the
// server side of local servers: class object registration and the process's server count.
//
// Objects of a local server are reached through proxies: objects with the same C++ interface
// whose calls travel over a Unix socket to the server, where they run concurrently on the
// platform's threads. Any interface can be carried that is built in (IUnknown, IClassFactory,
// IDispatch) or described by a registered type library (HKEY_CLASSES_ROOT\Interface\{iid}\TypeLib),
// also when the library marks it neither dual nor automation-compatible. A failed call brings
// the server's error information with it. When the server process has gone, calls on its
// proxies fail with RPC_E_DISCONNECTED; when a client process ends, the server releases
// everything that client held.
//
// All functions here are safe from any thread. The calling thread must have initialised COM
// (CoInitializeEx), or belong to the multithreaded apartment implicitly: CO_E_NOTINITIALIZED
// otherwise.
#pragma once

#include "platform/com/unknown.h"

inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
inline constexpr DWORD CLSCTX_SERVER = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
inline constexpr DWORD CLSCTX_ALL = CLSCTX_SERVER | CLSCTX_INPROC_HANDLER;

inline constexpr DWORD REGCLS_SINGLEUSE = 0;
inline constexpr DWORD REGCLS_MULTIPLEUSE = 1;
inline constexpr DWORD REGCLS_MULTI_SEPARATE = 2;
inline constexpr DWORD REGCLS_SUSPENDED = 4;

// A class object registration that does not exist (CoRevokeClassObject).
inline constexpr HRESULT CO_E_OBJNOTREG = static_cast<HRESULT>(0x800401FB);

// Other machines are not reached: activation functions refuse a non-null COSERVERINFO.
struct COSERVERINFO;

// The entry point an in-process server exports under the name "DllGetClassObject".
using LPFNGETCLASSOBJECT = HRESULT (*)(REFCLSID clsid, REFIID iid, LPVOID* object);

// The class of a ProgID: HKEY_CLASSES_ROOT\<progId>\CLSID, or, when the ProgID has no CLSID
// key, that of the ProgID its CurVer names. CO_E_CLASSSTRING for an unknown ProgID (or a
// malformed class), E_INVALIDARG for null arguments.
HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid);

// The ProgID of a class (HKEY_CLASSES_ROOT\CLSID\{clsid}\ProgID) as a new string the caller
// frees with CoTaskMemFree. REGDB_E_CLASSNOTREG when the class or its ProgID is not registered;
// E_OUTOFMEMORY; E_INVALIDARG for a null `progId`.
HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* progId);

// The class object of `clsid`, queried for `iid`, into *object (the caller's reference).
// Tried in this order, as `context` allows:
//  1. a class object this process registered (CoRegisterClassObject) for a matching context
//     and has not suspended;
//  2. CLSCTX_INPROC_SERVER: the shared object InprocServer32 names, through its
//     DllGetClassObject; the shared object stays loaded for the life of the process;
//  3. CLSCTX_LOCAL_SERVER: the running local server of the class, or the executable that
//     LocalServer32 names, started detached with "-Embedding" appended to its command line;
//     the caller waits (at most about 30 s) until it has registered the class. Concurrent
//     activations, also from other processes, start one server. A server whose class objects
//     are suspended (its count fell to zero and it is ending) refuses, and a new one is
//     started.
// Results: REGDB_E_CLASSNOTREG (no server of an allowed context is registered),
// CO_E_DLLNOTFOUND and CO_E_ERRORINDLL (the shared object cannot be loaded or lacks the entry
// point), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) (LocalServer32 names no executable),
// CO_E_SERVER_EXEC_FAILURE (the server did not start or did not register the class in time),
// E_NOINTERFACE (also for an interface no registered library describes, which cannot be
// carried across processes), the class object's own failures, E_INVALIDARG, E_POINTER.
// When one context fails, the next allowed one is tried; the first failure other than
// REGDB_E_CLASSNOTREG is returned if none succeeds.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, COSERVERINFO* serverInfo, REFIID iid, LPVOID* object);

// Creates an object of `clsid` through its class object (found as CoGetClassObject finds it)
// and queries it for `iid`. A local server creates it in one round trip. `outer` is passed to
// in-process class objects; local servers cannot aggregate (CLASS_E_NOAGGREGATION). Results as
// CoGetClassObject, and the class object's CreateInstance failures.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, LPVOID* object);

// Registers `object` (a class object; the registration holds a reference) for activations of
// `clsid` in `context` (CLSCTX_LOCAL_SERVER: from other processes, through this process's
// endpoint; CLSCTX_INPROC_SERVER: from this process). REGCLS_SINGLEUSE hides it after one
// activation; REGCLS_MULTIPLEUSE and REGCLS_MULTI_SEPARATE serve any number.
// REGCLS_SUSPENDED keeps it from activations until CoResumeClassObjects; otherwise a local
// server class is announced at once. *cookie names the registration.
// E_INVALIDARG (null object or cookie, unknown flags or context), CO_E_NOTINITIALIZED, and
// for local servers a failure to create the endpoint (E_ACCESSDENIED, E_FAIL).
HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* object, DWORD context, DWORD flags, DWORD* cookie);

// Ends a registration and releases its reference. Activations already under way finish;
// objects already made are not affected. CO_E_OBJNOTREG for an unknown cookie.
HRESULT CoRevokeClassObject(DWORD cookie);

// Lets activations reach every registered class object: those registered suspended and those
// that CoSuspendClassObjects or CoReleaseServerProcess suspended. S_OK, or the failure to
// create the endpoint.
HRESULT CoResumeClassObjects();

// Keeps every registered class object from further activations.
HRESULT CoSuspendClassObjects();

// The process's server count: objects and server locks that keep a local server running.
// CoAddRefServerProcess returns the new count. CoReleaseServerProcess returns the new count;
// when it reaches 0 every class object is suspended first, so an activation arriving after
// that is refused and starts a new server while this one ends. An activation that had already
// been admitted when the count fell is allowed to finish first: if its object takes a
// reference, the count returned is no longer 0 and the process keeps serving.
ULONG CoAddRefServerProcess();
ULONG CoReleaseServerProcess();
