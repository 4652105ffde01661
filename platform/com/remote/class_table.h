// The class objects this process registered, and its server count (activation.h has the
// public side). The table decides which activations a class object admits: a suspended one
// admits none, and while admitted activations run, the count cannot be seen to fall to zero by
// another thread (CoReleaseServerProcess waits for them).
#pragma once

#include "platform/com/comptr.h"

namespace com::remote {

// CO_E_NOTINITIALIZED unless the calling thread is in an apartment (also implicitly).
HRESULT CheckApartment();

// One activation of a class object registered in this process for a context in `context`.
// While it exists the activation counts as under way. Not copyable.
class Admission {
 public:
  Admission(REFCLSID clsid, DWORD context);
  ~Admission();
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // S_OK with object() the class object (a reference the admission holds);
  // REGDB_E_CLASSNOTREG when no registration matches; CO_E_SERVER_STOPPING when the matching
  // ones are suspended (or used up).
  HRESULT result() const { return result_; }
  IUnknown* object() const { return object_.get(); }

 private:
  HRESULT result_;
  ComPtr<IUnknown> object_;
  bool counted_ = false;
};

}  // namespace com::remote
