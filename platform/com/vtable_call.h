// Calling a method of an object through its method table with arguments described at run time.
#pragma once

#include <ffi.h>

#include <vector>

#include "platform/com/unknown.h"

namespace com {

// The libffi description of a VARIANT passed by value.
ffi_type* FfiVariantType();

// Calls method table slot `slot` of `object` with `object` as the first argument, then the
// values at `values` of libffi types `types`, and stores the HRESULT the method returns in
// *result. E_UNEXPECTED (nothing called) when libffi cannot prepare the call.
HRESULT CallSlot(void* object, int slot, std::vector<ffi_type*> types, std::vector<void*> values, HRESULT* result);

}  // namespace com
