// The service database: one key per service below SYSTEM\CurrentControlSet\Services. A key is
// a service when it holds ImagePath, which is written last, so a half-created service is
// never seen. A service deleted while it runs keeps its key with DeleteFlag = 1 until it stops.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/services/services.h"

namespace svc {

inline constexpr char16_t kServicesKey[] = u"SYSTEM\\CurrentControlSet\\Services";
// The platform's own RPC service: always running, never configured in the registry.
inline constexpr char16_t kBuiltInService[] = u"RPCSS";

struct ServiceConfig {
  std::u16string name;  // as the key is spelled
  DWORD type = SERVICE_WIN32_OWN_PROCESS;
  DWORD start = SERVICE_DEMAND_START;
  DWORD errorControl = SERVICE_ERROR_NORMAL;
  std::u16string imagePath;  // as stored, not expanded
  std::u16string displayName;
  std::u16string description;
  std::u16string objectName;
  std::vector<std::u16string> dependencies;
  bool markedForDelete = false;
};

// A valid service name: 1 to 256 characters, no slash, backslash or control character, not
// "." or "..".
bool ValidServiceName(std::u16string_view name);
bool IsBuiltIn(std::u16string_view name);

// Reads a service's configuration. ERROR_SERVICE_DOES_NOT_EXIST when there is no such service,
// the registry's error when the database cannot be read; values of the wrong type or size read
// as absent.
LONG ReadConfig(std::u16string_view name, ServiceConfig* config);

// Creates the service's key and values. ERROR_SERVICE_EXISTS, ERROR_SERVICE_MARKED_FOR_DELETE,
// or a registry error.
LONG WriteNewService(const ServiceConfig& config);

// Sets (or, when empty, removes) the description.
LONG WriteDescription(std::u16string_view name, std::u16string_view description);

LONG MarkForDelete(std::u16string_view name);

// Removes the service's key with everything below it, and its status file.
LONG RemoveService(std::u16string_view name);

// Removes a service marked for deletion that no longer runs. True when it did.
bool ReapIfMarked(std::u16string_view name);

// The names of all configured services, in name order, in *names. ERROR_SUCCESS, or the
// registry's error when the database cannot be read (*names then empty or partial).
LONG ServiceNames(std::vector<std::u16string>* names);

// %SystemRoot%, %windir% (the platform root), %SystemDrive% ("C:") and other variables of the
// environment expanded; unknown ones stay as written.
std::u16string ExpandStrings(std::u16string_view text);

}  // namespace svc
