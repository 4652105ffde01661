/*
 * Opens one library with dlopen when constructed and looks up symbols in it on request; whichever
 * comes first, a failed open or a missing symbol, is the failure text kept.
 */
#include "platform/core/on_demand.h"

#include <dlfcn.h>

OnDemandLibrary::OnDemandLibrary(const char* soname, const char* neededFor) : soname_(soname) {
  handle_ = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = dlerror();
    failure_ =
        std::string(soname) + " could not be loaded (" + neededFor + " need it): " + (why ? why : "unknown reason");
  }
}

void* OnDemandLibrary::Find(const char* symbol) {
  if (handle_ == nullptr) return nullptr;
  void* found = dlsym(handle_, symbol);
  if (found == nullptr && failure_.empty()) failure_ = std::string(soname_) + " lacks " + symbol;
  return found;
}
