// The alert server process: its command line and its life as a local COM server.
#pragma once

#include <string_view>

#include "platform/com/unknown_impl.h"

enum class ServerMode { kServe, kRegister, kUnregister };

// What the command line asks for. Each "-" or "/" is tried in turn: the rest of the line after
// it, compared without regard to case, must be exactly "UnregService" or "Service"; anything
// else (also the "-Embedding" that COM adds) serves.
ServerMode ScanCommandLine(std::u16string_view commandLine);

// The class object of EventNotify. Its own references do not keep the server alive; only
// objects and LockServer locks do.
class EventNotifyFactory final
    : public com::UnknownImpl<EventNotifyFactory, com::Answers<IClassFactory, IID_IClassFactory>> {
 public:
  // CLASS_E_NOAGGREGATION with an outer object; E_OUTOFMEMORY; E_FAIL when the type library is
  // not registered; E_NOINTERFACE for an interface the object does not have.
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override;
  HRESULT LockServer(BOOL lock) override;
};

// The whole program: registers, unregisters or serves; the exit code (always 0).
int PostwardenMain();
