/*
 * Runs the process as a local COM server for EventNotify, or registers or unregisters it, as the
 * command line chooses. The server's lifetime rides on COM's process reference count. ServerLock
 * adds a reference, ServerUnlock releases one, and the release that reaches zero signals the stop
 * event that Serve waits on. Serve sets that event before starting the outbox and registering the
 * class object, so any release can find it.
 */
#include "alert_server/server.h"

#include <cstdio>
#include <new>
#include <string>

#include "alert_server/event_notify_object.h"
#include "alert_server/outbox_worker.h"
#include "alert_server/registration.h"
#include "alert_server/server_lifetime.h"
#include "platform/com/apartment.h"
#include "platform/com/remote/activation.h"
#include "platform/core/errors.h"
#include "platform/core/handles.h"
#include "platform/core/module.h"
#include "platform/core/text.h"

namespace {
HANDLE g_stopEvent = nullptr;  // written once before the class object is registered
}  // namespace

void SetStopEvent(HANDLE event) { g_stopEvent = event; }

void ServerLock() { CoAddRefServerProcess(); }

void ServerUnlock() {
  // For example, releasing the last object or lock brings the count to 0 and wakes Serve.
  if (CoReleaseServerProcess() == 0 && g_stopEvent != nullptr) SetEvent(g_stopEvent);
}

ServerMode ScanCommandLine(std::u16string_view line) {
  // For example, "app.exe /service" gives kRegister, while "app.exe -Embedding" matches neither
  // word and serves.
  for (std::size_t at = line.find_first_of(u"-/"); at != std::u16string_view::npos;
       at = line.find_first_of(u"-/", at + 1)) {
    const std::u16string_view rest = line.substr(at + 1);
    if (EqualNoCase(rest, u"UnregService")) return ServerMode::kUnregister;
    if (EqualNoCase(rest, u"Service")) return ServerMode::kRegister;
  }
  return ServerMode::kServe;
}

HRESULT EventNotifyFactory::CreateInstance(IUnknown* outer, REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  // The object starts with one reference. Every failure path drops it, and QueryInterface adds the
  // one handed out.
  auto* notify = new (std::nothrow) EventNotify;
  if (notify == nullptr) return E_OUTOFMEMORY;
  ITypeLib* lib = nullptr;
  if (FAILED(LoadRegTypeLib(LIBID_Server, 1, 0, 0, &lib))) {
    notify->Release();
    return E_FAIL;
  }
  ITypeInfo* info = nullptr;
  HRESULT hr = lib->GetTypeInfoOfGuid(IID_IEventNotify, &info);
  lib->Release();
  if (FAILED(hr)) {
    notify->Release();
    return hr;
  }
  notify->SetTypeInfo(info);
  info->Release();
  hr = notify->QueryInterface(iid, object);
  // When QueryInterface fails, this release destroys the object.
  notify->Release();
  return hr;
}

HRESULT EventNotifyFactory::LockServer(BOOL lock) {
  if (lock) ServerLock();
  else ServerUnlock();
  return S_OK;
}

namespace {

int Serve() {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  HANDLE stop = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  SetStopEvent(stop);
  // Mail an earlier server left waiting holds this one alive from the start.
  StartOutbox();
  auto* factory = new EventNotifyFactory;
  DWORD cookie = 0;
  // The object is registered suspended and then resumed, and it is multiple-use, so one factory
  // answers every client.
  CoRegisterClassObject(CLSID_EventNotify, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED,
                        &cookie);
  CoResumeClassObjects();
  // Returns only when the last server reference is given back.
  WaitForSingleObject(stop, INFINITE);
  CloseHandle(stop);
  // The class object is revoked before the outbox thread stops, so no new client arrives while it
  // ends.
  CoRevokeClassObject(cookie);
  StopOutbox();
  factory->Release();
  CoUninitialize();
  return 0;
}

}  // namespace

int PostwardenMain() {
  switch (ScanCommandLine(GetCommandLineW())) {
    case ServerMode::kRegister: {
      std::string step;
      const HRESULT hr = RegisterServer(&step);
      if (SUCCEEDED(hr)) return 0;
      std::fprintf(stderr, "Postwarden: registration failed %s: %s (0x%08X)\n", step.c_str(), ErrorText(hr).c_str(),
                   static_cast<unsigned>(hr));
      return 1;
    }
    case ServerMode::kUnregister: UnregisterServer(); return 0;
    case ServerMode::kServe: return Serve();
  }
  // Reached only for a value outside the three modes.
  return 0;
}
