// The in-process server of RemoteTest: a shared object that InprocServer32 names. Its objects
// keep nothing alive but themselves.
#include "platform/com/remote/tests/remote_object.h"
#include "platform/com/remote/tests/remote_test.h"

void RemoteTestServerAddRef() {}
void RemoteTestServerRelease() {}

extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (clsid != CLSID_RemoteTest) return CLASS_E_CLASSNOTAVAILABLE;
  IClassFactory* factory = NewRemoteTestFactory();
  const HRESULT hr = factory->QueryInterface(iid, object);
  factory->Release();
  return hr;
}
