// In-process servers: shared objects named by InprocServer32 that export DllGetClassObject.
#pragma once

#include "platform/com/unknown.h"

namespace com::remote {

// The class object of `clsid` from its in-process server, queried for `iid`. The shared
// object is loaded once and stays loaded for the life of the process. REGDB_E_CLASSNOTREG (no
// InprocServer32), CO_E_DLLNOTFOUND (no such file), CO_E_ERRORINDLL (it does not load or has
// no DllGetClassObject), or the entry point's result. Safe from any thread.
HRESULT GetInprocClassObject(REFCLSID clsid, REFIID iid, void** object);

}  // namespace com::remote
