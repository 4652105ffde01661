// What the COM call targets share: a temporary platform root with the class RemoteTest of the
// remote tests registered (its type library is embedded in the target), so that its interface
// is described and its calls travel as the alert server's do.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "fuzz/temp_root.h"
#include "platform/com/apartment.h"
#include "platform/com/remote/tests/remote_object.h"
#include "platform/com/remote/tests/remote_test.h"
#include "platform/com/typelib.h"
#include "platform/core/module.h"

// The class's objects need not keep a server alive here.
void RemoteTestServerAddRef() {}
void RemoteTestServerRelease() {}

namespace fuzz {

inline void RegisterRemoteTest() {
  UseTempRoot();
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) std::abort();
  WCHAR self[1024];
  ITypeLib* lib = nullptr;
  if (GetModuleFileNameW(nullptr, self, 1024) == 0 || FAILED(LoadTypeLibEx(self, REGKIND_REGISTER, &lib))) std::abort();
  lib->Release();
}

}  // namespace fuzz
