// CoGetClassObject and CoCreateInstance: the contexts tried in order.
#include "platform/com/remote/activation.h"

#include "platform/com/comptr.h"
#include "platform/com/remote/class_table.h"
#include "platform/com/remote/inproc.h"
#include "platform/com/remote/local_client.h"
#include "platform/com/remote/no_throw.h"

namespace {

// Only these two bits are acted on. A context with neither, such as CLSCTX_REMOTE_SERVER alone, is
// E_INVALIDARG.
constexpr DWORD kServerContexts = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER;

// Clears *object first, then checks the context, then the calling thread's apartment.
HRESULT CheckArguments(DWORD context, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if ((context & kServerContexts) == 0) return E_INVALIDARG;
  return com::remote::CheckApartment();
}

// Remembers the first failure that says more than "not registered".
void Keep(HRESULT* first, HRESULT hr) {
  // Only the first replacement sticks. Example: in process gives CO_E_DLLNOTFOUND and local gives
  // CO_E_SERVER_EXEC_FAILURE, so the result is CO_E_DLLNOTFOUND. If in process gives
  // REGDB_E_CLASSNOTREG, the local failure is kept instead.
  if (*first == REGDB_E_CLASSNOTREG) *first = hr;
}

HRESULT CreateFrom(IUnknown* classObject, IUnknown* outer, REFIID iid, void** object) {
  ComPtr<IClassFactory> factory;
  if (const HRESULT hr = classObject->QueryInterface(IID_IClassFactory, factory.put_void()); FAILED(hr)) return hr;
  return factory->CreateInstance(outer, iid, object);
}

}  // namespace

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, COSERVERINFO* serverInfo, REFIID iid, LPVOID* object) {
  return com::remote::NoThrow([&] {
    if (const HRESULT hr = CheckArguments(context, object); FAILED(hr)) return hr;
    // This is checked after CheckArguments, so *object is already null when this fails.
    if (serverInfo != nullptr) return E_INVALIDARG;
    {
      // A class object registered in this process is tried first, and its QueryInterface result
      // decides. The scope ends the admission before the fallbacks run.
      com::remote::Admission admission(clsid, context & kServerContexts);
      if (SUCCEEDED(admission.result())) return admission.object()->QueryInterface(iid, object);
    }
    HRESULT first = REGDB_E_CLASSNOTREG;
    if (context & CLSCTX_INPROC_SERVER) {
      const HRESULT hr = com::remote::GetInprocClassObject(clsid, iid, object);
      if (SUCCEEDED(hr)) return hr;
      Keep(&first, hr);
    }
    if (context & CLSCTX_LOCAL_SERVER) {
      const HRESULT hr = com::remote::ActivateLocalServer(clsid, iid, true, object);
      if (SUCCEEDED(hr)) return hr;
      Keep(&first, hr);
    }
    return first;
  });
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, LPVOID* object) {
  return com::remote::NoThrow([&] {
    if (const HRESULT hr = CheckArguments(context, object); FAILED(hr)) return hr;
    {
      com::remote::Admission admission(clsid, context & kServerContexts);
      // The admitted class object is used while the admission is still held.
      if (SUCCEEDED(admission.result())) return CreateFrom(admission.object(), outer, iid, object);
    }
    HRESULT first = REGDB_E_CLASSNOTREG;
    if (context & CLSCTX_INPROC_SERVER) {
      ComPtr<IUnknown> classObject;
      const HRESULT hr = com::remote::GetInprocClassObject(clsid, IID_IUnknown, classObject.put_void());
      // A class object that was found decides: its CreateInstance failures are the result.
      if (SUCCEEDED(hr)) return CreateFrom(classObject.get(), outer, iid, object);
      Keep(&first, hr);
    }
    if (context & CLSCTX_LOCAL_SERVER) {
      // Aggregation is refused before any local server is looked for or started.
      const HRESULT hr =
          outer != nullptr ? CLASS_E_NOAGGREGATION : com::remote::ActivateLocalServer(clsid, iid, false, object);
      if (SUCCEEDED(hr)) return hr;
      Keep(&first, hr);
    }
    return first;
  });
}
