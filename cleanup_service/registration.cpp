/*
 * Registers the program under its AppID in the classes root, installs or removes it as an
 * automatic-start service, and registers or unregisters its type library. RegServer and Service
 * both go through Register. Register initialises COM, may uninstall an earlier service, writes the
 * AppID keys and service values, installs when asked, then registers the executable's type library
 * and leaves COM. UnregServer undoes each step and also removes the event source. Register and
 * UnregServer ignore the results of Install and Uninstall, which report failures only in message
 * boxes.
 */
#include "cleanup_service/registration.h"

#include <string>
#include <vector>

#include "cleanup_service/identifiers.h"
#include "cleanup_service/service_module.h"
#include "platform/com/apartment.h"
#include "platform/com/typelib.h"
#include "platform/core/message_box.h"
#include "platform/core/module.h"
#include "platform/registry/key.h"
#include "platform/services/sc_handle.h"

namespace {

// The registration script: AppID\{AppID} named "Hivekeep", and AppID\Hivekeep.EXE naming it.
void ApplyRegistrationScript() {
  UniqueKey key;
  // Each key is written only if it could be created. A failure of either leaves the other in
  // place, and nothing is reported.
  if (RegCreateKeyExW(HKEY_CLASSES_ROOT, (std::u16string(u"AppID\\") + kAppId).c_str(), 0, nullptr,
                      REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, key.out(), nullptr) == ERROR_SUCCESS)
    reg::SetString(key.get(), nullptr, u"Hivekeep");
  if (RegCreateKeyExW(HKEY_CLASSES_ROOT, u"AppID\\Hivekeep.EXE", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                      nullptr, key.out(), nullptr) == ERROR_SUCCESS)
    reg::SetString(key.get(), u"AppID", kAppId);
}

HRESULT RegisterTypeLibrary(const std::u16string& path) {
  // An empty path, meaning ExecutablePath failed, gives E_FAIL without calling COM.
  if (path.empty()) return E_FAIL;
  ITypeLib* lib = nullptr;
  const HRESULT hr = LoadTypeLibEx(path.c_str(), REGKIND_REGISTER, &lib);
  // Only the registration is wanted, so the loaded library is released at once.
  if (SUCCEEDED(hr)) lib->Release();
  return hr;
}

std::u16string ExecutablePath() {
  WCHAR path[1024];
  const DWORD n = GetModuleFileNameW(nullptr, path, 1024);
  // A result of 1024 means the name was cut short, so it is treated like a failure and yields the
  // empty path.
  return n > 0 && n < 1024 ? std::u16string(path, n) : std::u16string();
}

// True unless an installed service of our name runs another executable.
bool InstalledServiceIsThisProgram() {
  const UniqueScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  // Any failure to reach the service counts as a match, so Register then keeps the existing
  // service rather than uninstalling it.
  if (!manager) return true;
  const UniqueScHandle service(OpenServiceW(manager.get(), serviceModule.serviceName, SERVICE_QUERY_CONFIG));
  if (!service) return true;
  DWORD needed = 0;
  // The first call only learns the needed size. If it reports none, the buffer still holds the
  // fixed structure, so the second call has a real buffer.
  QueryServiceConfigW(service.get(), nullptr, 0, &needed);
  std::vector<BYTE> buffer(needed > 0 ? needed : sizeof(QUERY_SERVICE_CONFIGW));
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!QueryServiceConfigW(service.get(), config, static_cast<DWORD>(buffer.size()), &needed) ||
      config->lpBinaryPathName == nullptr)
    return true;
  // The path text must match exactly, case included. Install passes the unquoted executable path,
  // so a service it created matches. An empty ExecutablePath never matches.
  return std::u16string_view(config->lpBinaryPathName) == ExecutablePath();
}

// The AppID's LocalService (removed, or naming the service with `asService`) and
// ServiceParameters: 0, or the error of opening the AppID.
LSTATUS WriteServiceValues(bool asService) {
  UniqueKey appId;
  if (const LSTATUS r = OpenAppIdKey(KEY_WRITE, &appId); r != ERROR_SUCCESS) return r;
  // LocalService is deleted first, so a plain RegServer drops any earlier service association.
  RegDeleteValueW(appId.get(), u"LocalService");
  if (asService) {
    reg::SetString(appId.get(), u"LocalService", serviceModule.serviceName);
    reg::SetString(appId.get(), u"ServiceParameters", u"-Service");
  }
  // The values' write results are ignored; only opening the AppID decides the result.
  return ERROR_SUCCESS;
}

// RegServer and Service: `asService` adds the service's AppID values and installs it.
HRESULT Register(bool asService) {
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(com)) return com;
  // A previous service may name another executable. Installing again over our own leaves it
  // alone: removing it would mark a running service for deletion and the new one could then
  // not be created.
  if (!asService || !InstalledServiceIsThisProgram()) Uninstall();
  ApplyRegistrationScript();
  // Failing to open the AppID stops here after COM is left, so the service is not installed and
  // the type library is not registered.
  if (const LSTATUS r = WriteServiceValues(asService); r != ERROR_SUCCESS) {
    CoUninitialize();
    return r;
  }
  if (asService) Install();
  const HRESULT hr = RegisterTypeLibrary(ExecutablePath());
  CoUninitialize();
  return hr;
}

bool ServiceInstalled() {
  const UniqueScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return false;
  // The handle is closed as soon as existence has been tested.
  return static_cast<bool>(
      UniqueScHandle(OpenServiceW(manager.get(), serviceModule.serviceName, SERVICE_QUERY_CONFIG)));
}

void Tell(const char16_t* text) { MessageBoxW(nullptr, text, serviceModule.serviceName, MB_OK); }

}  // namespace

LSTATUS OpenAppIdKey(REGSAM access, UniqueKey* key) {
  UniqueKey appIds;
  const LSTATUS r = RegOpenKeyExW(HKEY_CLASSES_ROOT, u"AppID", 0, access, appIds.out());
  return r == ERROR_SUCCESS ? RegOpenKeyExW(appIds.get(), kAppId, 0, access, key->out()) : r;
}

HRESULT RegServer() { return Register(false); }

HRESULT Service() {
  // Install runs between writing the AppID values and registering the type library.
  return Register(true);
}

HRESULT UnregServer() {
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(com)) return com;
  // Both keys are deleted with their subkeys. The results are ignored, so S_OK comes back even
  // when nothing was there.
  SHDeleteKeyW(HKEY_CLASSES_ROOT, (std::u16string(u"AppID\\") + kAppId).c_str());
  SHDeleteKeyW(HKEY_CLASSES_ROOT, u"AppID\\Hivekeep.EXE");
  Uninstall();
  UnRegisterTypeLib(LIBID_HIVEKEEPLib, 1, 0, 0, SYS_WIN32);
  CoUninitialize();
  UnregisterEventSourceKey();
  return S_OK;
}

bool Install() {
  // An existing service counts as success, and its configuration is left unchanged.
  if (ServiceInstalled()) return true;
  const UniqueScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) {
    Tell(u"Couldn't open service manager");
    return false;
  }
  const std::u16string path = ExecutablePath();
  // The service starts automatically in its own process and depends on RPCSS, given as a
  // double-null-terminated list. No account is given, so it runs as LocalSystem.
  const UniqueScHandle service(
      !path.empty() ? CreateServiceW(manager.get(), serviceModule.serviceName, serviceModule.displayName,
                                     SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                     SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr, u"RPCSS\0", nullptr, nullptr)
                    : nullptr);
  if (!service) {
    Tell(u"Couldn't create service");
    return false;
  }
  SERVICE_DESCRIPTIONW description = {serviceModule.description};
  // Install returns true even when the description cannot be set; only success is reported to the
  // event log.
  if (ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &description))
    ReportServiceEvent(u"The Service Description was added");
  return true;
}

bool Uninstall() {
  if (!ServiceInstalled()) return true;
  const UniqueScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) {
    Tell(u"Couldn't open service manager");
    return false;
  }
  const UniqueScHandle service(OpenServiceW(manager.get(), serviceModule.serviceName, SERVICE_STOP | SERVICE_DELETE));
  if (!service) {
    Tell(u"Couldn't open service");
    return false;
  }
  SERVICE_STATUS status;
  // Stop is requested without waiting. DeleteService then marks the service for deletion, which
  // completes once it has stopped and its handles are closed.
  ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
  const bool deleted = DeleteService(service.get());
  if (!deleted) Tell(u"Service could not be deleted");
  return deleted;
}
