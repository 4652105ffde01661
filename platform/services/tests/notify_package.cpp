// A Winlogon notification package for the start-up and shutdown tests: each entry appends
// its name to $PLAT_ROOT/notify.log.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

void Note(const char* what) {
  const char* root = std::getenv("PLAT_ROOT");
  std::ofstream(std::string(root ? root : ".") + "/notify.log", std::ios::app) << what << "\n";
}

}  // namespace

extern "C" void OnTestStartup(void* info) { Note(info == nullptr ? "startup" : "startup with info"); }
extern "C" void OnTestShutdown(void* info) { Note(info == nullptr ? "shutdown" : "shutdown with info"); }

// A package whose start never returns.
extern "C" void OnTestHang(void*) {
  Note("hang");
  for (;;) pause();
}

// A package whose start ends its process.
extern "C" void OnTestCrash(void*) {
  Note("crash");
  std::abort();
}
