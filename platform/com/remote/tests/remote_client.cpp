// A second client process for the tests of RemoteTest's local server.
//
//   com_remote_client hold                   creates an object, writes "pid <server pid>" and
//                                            holds it until its standard input closes (or it
//                                            is killed)
//   com_remote_client lock                   the same, but holds a server lock instead
//   com_remote_client meet <group> <parties> calls Meet; writes "met <0|1>"; exit code 0 when met
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/com/apartment.h"
#include "platform/com/comptr.h"
#include "platform/com/remote/activation.h"
#include "platform/com/remote/tests/remote_test.h"
#include "platform/core/text.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  ComPtr<IRemoteTest> object;
  HRESULT hr = CoCreateInstance(CLSID_RemoteTest, nullptr, CLSCTX_LOCAL_SERVER, IID_IRemoteTest, object.put_void());
  if (FAILED(hr)) {
    std::printf("create 0x%08X\n", static_cast<unsigned>(hr));
    return 1;
  }
  int status = 0;
  if (std::strcmp(argv[1], "hold") == 0 || std::strcmp(argv[1], "lock") == 0) {
    LONG pid = 0;
    object->ProcessId(&pid);
    ComPtr<IClassFactory> factory;
    if (std::strcmp(argv[1], "lock") == 0) {
      if (FAILED(CoGetClassObject(CLSID_RemoteTest, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                                  factory.put_void())) ||
          FAILED(factory->LockServer(TRUE)))
        return 1;
      object.reset();
    }
    std::printf("pid %d\n", static_cast<int>(pid));
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {}
  } else if (std::strcmp(argv[1], "meet") == 0 && argc == 4) {
    UniqueBstr group = UniqueBstr::Copy(ToUtf16(argv[2]));
    LONG met = 0;
    hr = object->Meet(group.get(), std::atoi(argv[3]), &met);
    std::printf("met %d\n", static_cast<int>(met));
    status = SUCCEEDED(hr) && met == 1 ? 0 : 1;
  } else {
    status = 2;
  }
  object.reset();
  CoUninitialize();
  return status;
}
