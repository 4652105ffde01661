// The client's side of activation in a local server: reaching the class's running server, or
// starting one and waiting for it.
#pragma once

#include "platform/com/unknown.h"

namespace com::remote {

// Activates `clsid` in its local server: its class object queried for `iid` (classObject) or a
// new object of the class, as a proxy in *object. Results as CoGetClassObject describes for
// CLSCTX_LOCAL_SERVER. Safe from any thread.
HRESULT ActivateLocalServer(REFCLSID clsid, REFIID iid, bool classObject, void** object);

}  // namespace com::remote
