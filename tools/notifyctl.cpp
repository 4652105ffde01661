// notifyctl: the administrator's and script writer's client of the alert server. The command
// line is checked before the server is asked for, so a usage error never starts one.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "platform/com/apartment.h"
#include "platform/com/comptr.h"
#include "platform/com/remote/activation.h"
#include "tools/notifyctl_commands.h"

namespace {

// This thread's membership of the multithreaded apartment, for as long as the object lives.
class Apartment {
 public:
  Apartment() : result_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~Apartment() {
    if (SUCCEEDED(result_)) CoUninitialize();
  }
  Apartment(const Apartment&) = delete;
  Apartment& operator=(const Apartment&) = delete;
  HRESULT result() const { return result_; }

 private:
  HRESULT result_;
};

int Run(const std::vector<std::string>& args) {
  NotifyCommand command;
  if (const int rc = ParseNotifyCtl(args, &command, stderr); rc != kExitOk) return rc;
  if (!NeedsServer(command)) return RunNotifyCommand(nullptr, command, stdout, stderr, stdin);
  const Apartment apartment;
  if (FAILED(apartment.result())) {
    std::fprintf(stderr, "notifyctl: COM cannot be initialised (0x%x)\n", static_cast<unsigned>(apartment.result()));
    return kExitFailure;
  }
  // Released before the apartment is left.
  ComPtr<IEventNotify> server;
  const HRESULT hr =
      CoCreateInstance(CLSID_EventNotify, nullptr, CLSCTX_LOCAL_SERVER, IID_IEventNotify, server.put_void());
  if (FAILED(hr)) {
    std::fprintf(stderr, "notifyctl: %s\n", ExplainActivation(hr).c_str());
    return kExitFailure;
  }
  return RunNotifyCommand(server.get(), command, stdout, stderr, stdin);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "notifyctl: %s\n", e.what());
  } catch (...) {
    std::fputs("notifyctl: unexpected failure\n", stderr);
  }
  return kExitFailure;
}
