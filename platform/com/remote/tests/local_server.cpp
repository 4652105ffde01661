// A local server of RemoteTest that lives as the alert server does: registers its class object
// suspended, resumes, waits for its stop event, which the last object or lock sets, revokes and
// ends.
//
//   com_remote_server register <in-process module>   registers the class (LocalServer32: this
//                                                     program; InprocServer32: the module), its
//                                                     ProgIDs and its type library
//   com_remote_server [anything else]                 serves
//
// While serving it keeps its pid in $PLAT_ROOT/servers/<pid>, so the tests can end servers
// they started on demand, and it ends by itself after two minutes in any case. With
// REMOTE_TEST_LINGER_MS in its environment it waits that long between the stop event and
// revoking its class object, as a server slow to end would: activations arriving meanwhile
// must not be given objects of this ending process.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/com/apartment.h"
#include "platform/com/remote/activation.h"
#include "platform/com/remote/tests/remote_object.h"
#include "platform/com/remote/tests/remote_test.h"
#include "platform/com/typelib.h"
#include "platform/core/handles.h"
#include "platform/core/module.h"
#include "platform/core/root.h"
#include "platform/core/text.h"
#include "platform/registry/registry.h"

namespace {

HANDLE gStop = nullptr;

bool SetDefault(const std::u16string& path, const std::u16string& value) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != 0)
    return false;
  const LONG rc = RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                 static_cast<DWORD>((value.size() + 1) * 2));
  RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}

int Register(const char* inprocModule) {
  WCHAR self[1024];
  if (GetModuleFileNameW(nullptr, self, 1024) == 0) return 1;
  ITypeLib* lib = nullptr;
  if (FAILED(LoadTypeLibEx(self, REGKIND_REGISTER, &lib))) return 1;
  lib->Release();
  const std::u16string clsid = u"CLSID\\" + GuidToString(CLSID_RemoteTest);
  const std::u16string progId = kRemoteTestProgId, versioned = kRemoteTestProgIdVersioned;
  const bool ok =
      SetDefault(clsid, u"Remote test") && SetDefault(clsid + u"\\LocalServer32", self) &&
      SetDefault(clsid + u"\\InprocServer32", ToUtf16(inprocModule)) && SetDefault(clsid + u"\\ProgID", versioned) &&
      SetDefault(clsid + u"\\VersionIndependentProgID", progId) &&
      SetDefault(progId + u"\\CLSID", GuidToString(CLSID_RemoteTest)) && SetDefault(progId + u"\\CurVer", versioned) &&
      SetDefault(versioned + u"\\CLSID", GuidToString(CLSID_RemoteTest));
  return ok ? 0 : 1;
}

int Serve() {
  const std::string servers = PlatPath("servers");
  MakeDirectories(servers);
  const std::string pidFile = servers + "/" + std::to_string(getpid());
  if (FILE* f = std::fopen(pidFile.c_str(), "w")) std::fclose(f);
  alarm(120);

  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  gStop = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  IClassFactory* factory = NewRemoteTestFactory();
  DWORD cookie = 0;
  CoRegisterClassObject(CLSID_RemoteTest, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie);
  CoResumeClassObjects();
  WaitForSingleObject(gStop, INFINITE);
  if (const char* linger = std::getenv("REMOTE_TEST_LINGER_MS")) Sleep(static_cast<DWORD>(std::atoi(linger)));
  CloseHandle(gStop);
  CoRevokeClassObject(cookie);
  factory->Release();
  CoUninitialize();
  unlink(pidFile.c_str());
  return 0;
}

}  // namespace

void RemoteTestServerAddRef() { CoAddRefServerProcess(); }

void RemoteTestServerRelease() {
  if (CoReleaseServerProcess() == 0) SetEvent(gStop);
}

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "register") == 0) return Register(argv[2]);
  return Serve();
}
