/*
 * Resolves in-process class objects. The class's InprocServer32 path is read, the shared object at
 * that path is loaded once, and its DllGetClassObject entry point is cached by path and called.
 * The module mutex is held across the load, so two threads asking for the same path load it only
 * once.
 */
#include "platform/com/remote/inproc.h"

#include <map>
#include <mutex>
#include <string>

#include "platform/com/remote/activation.h"
#include "platform/com/remote/registration.h"
#include "platform/resources/resources.h"

namespace com::remote {

namespace {

// Entry points of the shared objects loaded so far, by the path InprocServer32 gave. Never
// destroyed: objects made by these modules may outlive any static destructor.
struct Modules {
  std::mutex mutex;
  std::map<std::u16string, LPFNGETCLASSOBJECT> entries;
};

Modules& TheModules() {
  static Modules* modules = new Modules;
  return *modules;
}

HRESULT EntryPoint(const std::u16string& path, LPFNGETCLASSOBJECT* entry) {
  Modules& modules = TheModules();
  std::lock_guard lock(modules.mutex);
  if (const auto it = modules.entries.find(path); it != modules.entries.end()) {
    *entry = it->second;
    return S_OK;
  }
  const HMODULE module = LoadLibraryExW(path.c_str(), nullptr, 0);
  if (module == nullptr)
    return GetLastError() == static_cast<DWORD>(ERROR_MOD_NOT_FOUND) ? CO_E_DLLNOTFOUND : CO_E_ERRORINDLL;
  *entry = reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(module, "DllGetClassObject"));
  if (*entry == nullptr) {
    // The module is freed only when it lacks the entry point. A module that has one is never
    // freed, since its pointer stays in the map.
    FreeLibrary(module);
    return CO_E_ERRORINDLL;
  }
  modules.entries.emplace(path, *entry);
  return S_OK;
}

}  // namespace

HRESULT GetInprocClassObject(REFCLSID clsid, REFIID iid, void** object) {
  std::u16string path;
  if (ReadClassServer(clsid, u"InprocServer32", &path) != ERROR_SUCCESS || path.empty()) return REGDB_E_CLASSNOTREG;
  LPFNGETCLASSOBJECT entry = nullptr;
  if (const HRESULT hr = EntryPoint(path, &entry); FAILED(hr)) return hr;
  // This call comes after EntryPoint has released the module lock. A DllGetClassObject that loads
  // another in-process class on this thread therefore does not block on it.
  return entry(clsid, iid, object);
}

}  // namespace com::remote
