// A service for the manager's tests. It behaves as a cleanup service does: it accepts only
// SHUTDOWN until asked to widen its accepted controls.
//   services_test_service [normal|ignore-shutdown|exit-at-once]
// On SHUTDOWN it takes a moment and appends "shutdown handled" (ignore-shutdown: it sleeps
// for ten minutes first). Control 128 widens the accepted controls to STOP | SHUTDOWN, 129 narrows them back. Every
// control its handler sees is appended to $PLAT_ROOT/<service>.controls as
// "<code> <thread>", thread "dispatcher" when it runs on the thread that called the
// dispatcher; its name is appended to $PLAT_ROOT/started.log as its main function begins.
// Standard output gets the process's surroundings (directory, variables) and arguments.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/core/text.h"
#include "platform/services/services.h"

namespace {

std::string g_mode = "normal";
std::u16string g_name;
std::thread::id g_dispatcherThread;
SERVICE_STATUS_HANDLE g_handle = nullptr;
SERVICE_STATUS g_status{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
std::mutex g_mutex;
std::condition_variable g_stopped;
bool g_stopRequested = false;
bool g_stopAccepted = false;  // widened by control 128, whenever it comes

std::string RootFile(const std::string& name);

// Reports `state`, with the controls the service accepts in it. A report the manager refuses
// is noted in the controls file as "report failed <error>".
void Report(DWORD state) {
  std::lock_guard lock(g_mutex);
  g_status.dwCurrentState = state;
  g_status.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_SHUTDOWN | (g_stopAccepted ? SERVICE_ACCEPT_STOP : 0) : 0;
  if (!SetServiceStatus(g_handle, &g_status))
    std::ofstream(RootFile(ToUtf8(g_name) + ".controls"), std::ios::app) << "report failed " << GetLastError() << "\n";
}

void AcceptStop(bool accept) {
  DWORD state;
  {
    std::lock_guard lock(g_mutex);
    g_stopAccepted = accept;
    state = g_status.dwCurrentState;
  }
  Report(state);
}

std::string RootFile(const std::string& name) {
  const char* root = std::getenv("PLAT_ROOT");
  return std::string(root ? root : ".") + "/" + name;
}

void Record(DWORD control) {
  std::ofstream out(RootFile(ToUtf8(g_name) + ".controls"), std::ios::app);
  out << control << (std::this_thread::get_id() == g_dispatcherThread ? " dispatcher" : " other") << "\n";
}

void Handler(DWORD control) {
  Record(control);
  switch (control) {
    case 128: AcceptStop(true); break;
    case 129: AcceptStop(false); break;
    case SERVICE_CONTROL_STOP: {
      Report(SERVICE_STOP_PENDING);
      std::lock_guard lock(g_mutex);
      g_stopRequested = true;
      g_stopped.notify_all();
      break;
    }
    case SERVICE_CONTROL_SHUTDOWN:
      // A cleanup service saves its state here and leaves the process to the system.
      if (g_mode == "ignore-shutdown") std::this_thread::sleep_for(std::chrono::minutes(10));
      // Work that takes a moment, so that a shutdown that does not wait cuts it off.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      std::ofstream(RootFile(ToUtf8(g_name) + ".controls"), std::ios::app) << "shutdown handled\n";
      break;
    default: break;
  }
}

void ServiceMain(DWORD argc, LPWSTR* argv) {
  g_name = argc > 0 ? std::u16string(WideView(argv[0])) : u"unnamed";
  std::printf("arguments:");
  for (DWORD i = 1; i < argc; ++i) std::printf(" %s", ToUtf8(WideView(argv[i])).c_str());
  std::printf("\n");
  std::fflush(stdout);
  // Before the handler is registered, which is when the starter goes on.
  std::ofstream(RootFile("started.log"), std::ios::app) << ToUtf8(g_name) << "\n";
  g_handle = RegisterServiceCtrlHandlerW(g_name.c_str(), Handler);
  if (g_handle == nullptr) return;
  Report(SERVICE_RUNNING);
  std::unique_lock lock(g_mutex);
  g_stopped.wait(lock, [] { return g_stopRequested; });
  lock.unlock();
  Report(SERVICE_STOPPED);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_mode = argv[1];
  char cwd[4096] = "";
  if (getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
  const char* scale = std::getenv("PLAT_TIMER_SCALE");
  const char* home = std::getenv("HOME");
  std::printf("cwd=%s\nPLAT_TIMER_SCALE=%s\nHOME=%s\n", cwd, scale ? scale : "(none)", home ? home : "(none)");
  std::fflush(stdout);
  if (g_mode == "exit-at-once") return 7;
  g_dispatcherThread = std::this_thread::get_id();
  WCHAR name[] = u"";
  const SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    std::fprintf(stderr, "dispatcher: %u\n", GetLastError());
    return 3;
  }
  return static_cast<int>(g_status.dwWin32ExitCode);
}
