// The one owner of a service control manager handle (the manager's or a service's).
#pragma once

#include "platform/core/unique_resource.h"
#include "platform/services/services.h"

// Owns a handle from OpenSCManagerW, OpenServiceW or CreateServiceW and closes it.
struct ScHandleTraits {
  using Value = SC_HANDLE;
  static constexpr SC_HANDLE kNone = nullptr;
  static bool Valid(SC_HANDLE handle) { return handle != nullptr; }
  static void Close(SC_HANDLE handle) { CloseServiceHandle(handle); }
};
using UniqueScHandle = UniqueResource<ScHandleTraits>;
