// Keeps exceptions inside: COM methods and platform functions answer with codes, and an
// exception escaping a libffi closure could not even be unwound.
#pragma once

#include <new>

#include "platform/core/errors.h"

namespace com::remote {

// Runs `body`, which returns an HRESULT; a failure to allocate becomes E_OUTOFMEMORY and any
// other exception E_UNEXPECTED.
template <class F>
HRESULT NoThrow(F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

}  // namespace com::remote
