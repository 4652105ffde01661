/*
 * Writes and removes the registry entries the server needs. These are the COM class and ProgID
 * keys under HKEY_CLASSES_ROOT, an Application event-log source, and the default product's
 * settings key with its events-file path and an empty profiles key. RegisterServer runs its
 * writing steps from a table, tries each one, and keeps the first failure. Inside a step, Note
 * keeps the first failure the same way. UnregisterServer deletes the same trees and ignores every
 * result. When a cluster can be opened, the settings tree is deleted from the cluster database.
 */
#include "alert_server/registration.h"

#include <string>

#include "alert_server/event_notify.h"
#include "alert_server/settings_key.h"
#include "alert_server/settings_paths.h"
#include "platform/cluster/cluster.h"
#include "platform/com/typelib.h"
#include "platform/core/module.h"
#include "platform/core/text.h"
#include "platform/registry/key.h"
#include "platform/registry/registry.h"

namespace {

constexpr const char16_t* kEventLogApplication = u"SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application";

// GetModuleFileNameW returns `capacity` when it had to cut the path. So a result of 260 with
// capacity 260, or 0 on failure, both give an empty string rather than a cut path.
std::u16string ExecutablePath(DWORD capacity) {
  std::u16string path(capacity, u'\0');
  const DWORD n = GetModuleFileNameW(GetModuleHandleW(kExecutableName), path.data(), capacity);
  path.resize(n < capacity ? n : 0);
  return path;
}

// Keeps the first failure of a sequence whose steps are all attempted.
void Note(LONG* first, LONG r) {
  // Results ERROR_SUCCESS, 5, 2 in turn leave *first at 5.
  if (*first == ERROR_SUCCESS) *first = r;
}

// Creates HKEY_CLASSES_ROOT\path and sets its default value; a key that cannot be made gets none.
LONG WriteClassKey(const std::u16string& path, const std::u16string& value) {
  UniqueKey key;
  const LONG r = RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                 nullptr, key.out(), nullptr);
  if (r != ERROR_SUCCESS) return r;
  // A null value name sets the key's default value.
  return reg::SetString(key.get(), nullptr, value);
}

LONG RegisterClass() {
  const std::u16string exe = ExecutablePath(512);
  // `clsid` is the key path below HKEY_CLASSES_ROOT, while `classId` is the bare GUID text stored
  // as a value.
  const std::u16string clsid = u"CLSID\\" + GuidToString(CLSID_EventNotify);
  const std::u16string classId = GuidToString(CLSID_EventNotify);
  const struct {
    std::u16string key, value;
  } table[] = {
      {clsid, kClassDescription},
      {clsid + u"\\LocalServer32", exe},
      {clsid + u"\\ProgID", kProgIdVersioned},
      {clsid + u"\\VersionIndependentProgID", kProgId},
      {kProgId, kClassDescription},
      {std::u16string(kProgId) + u"\\CLSID", classId},
      {std::u16string(kProgId) + u"\\CurVer", kProgIdVersioned},
      {kProgIdVersioned, kClassDescription},
      {std::u16string(kProgIdVersioned) + u"\\CLSID", classId},
  };
  LONG first = ERROR_SUCCESS;
  // Every row is written even after one fails.
  for (const auto& row : table) Note(&first, WriteClassKey(row.key, row.value));
  return first;
}

LONG RegisterEventSource() {
  UniqueKey application, source;
  // The Application log key must already exist; it is only opened, never created.
  LONG r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kEventLogApplication, 0, KEY_ALL_ACCESS, application.out());
  if (r != ERROR_SUCCESS) return r;
  r = RegCreateKeyExW(application.get(), kEventSource, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                      source.out(), nullptr);
  if (r == ERROR_SUCCESS) {
    r = reg::SetString(source.get(), u"EventMessageFile", ExecutablePath(260));
    // Both values are attempted; Note keeps the string write's failure when there is one.
    Note(&r, reg::SetDword(source.get(), u"TypesSupported", 7));
  }
  return r;
}

LONG WriteDefaultProduct() {
  std::u16string product, profiles;
  ProductPath(kDefaultProductId, &product);
  ProfilePath(kDefaultProductId, u"", &profiles);
  SettingsKey key;
  LONG r = key.Create(HKEY_LOCAL_MACHINE, product);
  std::u16string events = ExecutablePath(260);
  // The events file lies beside the executable (whichever separator its path uses).
  events = events.substr(0, events.find_last_of(u"\\/") + 1) + kEventsFileName;
  if (r == ERROR_SUCCESS) r = key.WriteString(u"xml Path", events.c_str(), StoredBytes(events));
  // The profiles key is created even when the product step failed; r keeps the first failure.
  Note(&r, key.Create(HKEY_LOCAL_MACHINE, profiles));
  return r;
}

// Deletes HKEY_CLASSES_ROOT\path and everything below it, child by child; stops at the first
// child it cannot delete and leaves the rest of the tree.
LONG DeleteClassTree(HKEY parent, const std::u16string& path) {
  UniqueKey key;
  LONG r = RegOpenKeyExW(parent, path.c_str(), 0, KEY_ALL_ACCESS, key.out());
  if (r != ERROR_SUCCESS) return r;
  for (;;) {
    // Index 0 is always enumerated because each deleted child shifts the rest down. The loop ends
    // when no child is left, or a name does not fit 260 characters.
    WCHAR child[260];
    DWORD cch = 260;
    if (RegEnumKeyExW(key.get(), 0, child, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    if ((r = DeleteClassTree(key.get(), child)) != ERROR_SUCCESS) return r;
  }
  // The key is closed before it is deleted from its parent.
  key.reset();
  return RegDeleteKeyW(parent, path.c_str());
}

void DeleteSettingsTree() {
  // The cluster handle only decides where the settings live; the delete goes through
  // HKEY_LOCAL_MACHINE\Cluster.
  HCLUSTER cluster = OpenCluster(nullptr);
  if (cluster != nullptr) {
    SHDeleteKeyW(HKEY_LOCAL_MACHINE, (u"Cluster\\" + std::u16string(kSettingsRoot)).c_str());
    CloseCluster(cluster);
  } else {
    SHDeleteKeyW(HKEY_LOCAL_MACHINE, kSettingsRoot);
  }
}

}  // namespace

HRESULT RegisterServer(std::string* failedStep) {
  ITypeLib* lib = nullptr;
  if (const HRESULT hr = LoadTypeLibEx(kExecutableName, REGKIND_DEFAULT, &lib); FAILED(hr)) {
    *failedStep = "registering the type library";
    return hr;
  }
  // Only the registration side effect is wanted, so the library is released at once.
  lib->Release();
  const struct {
    const char* step;
    LONG (*run)();
  } steps[] = {
      {"registering the class", RegisterClass},
      {"registering the event source", RegisterEventSource},
      {"writing the default product", WriteDefaultProduct},
  };
  HRESULT first = S_OK;
  for (const auto& s : steps) {
    const LONG r = s.run();
    // Later failures are still attempted but never replace the first step's name or code.
    if (r != ERROR_SUCCESS && first == S_OK) {
      first = HRESULT_FROM_WIN32(r);
      *failedStep = s.step;
    }
  }
  return first;
}

void UnregisterServer() {
  // Version 1.0, language-neutral. This and every delete below ignore their results.
  UnRegisterTypeLib(LIBID_Server, 1, 0, 0, SYS_WIN32);
  DeleteClassTree(HKEY_CLASSES_ROOT, u"CLSID\\" + GuidToString(CLSID_EventNotify));
  DeleteClassTree(HKEY_CLASSES_ROOT, kProgId);
  DeleteClassTree(HKEY_CLASSES_ROOT, kProgIdVersioned);
  SHDeleteKeyW(HKEY_LOCAL_MACHINE, (std::u16string(kEventLogApplication) + u"\\" + kEventSource).c_str());
  DeleteSettingsTree();
}
