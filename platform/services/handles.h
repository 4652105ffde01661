// Manager and service handles: entries of the process's handle table that carry the access
// they were opened with.
#pragma once

#include <memory>
#include <string>

#include "platform/core/handles.h"
#include "platform/services/services.h"

namespace svc {

class ScObject : public HandleObject {
 public:
  ScObject(bool manager, DWORD access, std::u16string name) : manager(manager), access(access), name(std::move(name)) {}
  const bool manager;
  const DWORD access;
  const std::u16string name;  // services only
};

// The object of a manager (manager true) or service handle that holds every right of
// `needed`. nullptr with the last error set (ERROR_INVALID_HANDLE, ERROR_ACCESS_DENIED).
std::shared_ptr<ScObject> Resolve(SC_HANDLE handle, bool manager, DWORD needed);

}  // namespace svc
