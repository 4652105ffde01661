// plat: the administrator's tool for the platform: registry, event log, cluster membership,
// services, and the system's start-up and shutdown.
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/core/errors.h"
#include "platform/core/fd.h"
#include "platform/core/module.h"
#include "platform/core/root.h"
#include "platform/core/text.h"
#include "platform/devices/device_admin.h"
#include "platform/registry/hive.h"
#include "platform/registry/key.h"
#include "platform/registry/registry.h"
#include "platform/services/system.h"
#include "tools/plat_commands.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: plat reg query|add|delete|save|export|import ...   registry (plat reg for details)\n"
               "       plat eventlog list ...               the Application event log\n"
               "       plat cluster join|leave|status ...   this machine's cluster membership\n"
               "       plat dev add|present|absent|remove|list|sync ...   the device tree\n"
               "       plat sc create|start|stop|query|... ...  services (plat sc for details)\n"
               "       plat boot                            start-up: pending hive replacements, device\n"
               "                                            enumerators, automatic services, Winlogon\n"
               "                                            notification packages\n"
               "       plat win list|text|state|menu|...    the windows of the user's programs (plat win for details)\n"
               "       plat shutdown                        shutdown: notification packages, SHUTDOWN to\n"
               "                                            services, then ends those that remain\n");
  return 1;
}

// plat boot's exit status: 0 when every step succeeded; kBootIncomplete when the platform is up
// but some step failed (a hive replacement, a device enumerator, an automatic service, a
// notification package: each reported on standard error and in the event log), which the
// system unit counts as a start (SuccessExitStatus), so that one failure does not take the
// services that did start down with it; 1 when the platform could not start at all, or
// another plat boot or plat shutdown is running.
constexpr int kBootIncomplete = 2;

// Prints each line of `text` after "plat boot: ".
void PrintBootLines(const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::fprintf(stderr, "plat boot: %s\n", text.substr(at, end - at).c_str());
    at = end + 1;
  }
}

// One start or stop at a time. A plat boot run while another runs (by hand, say) would start
// the same services, enumerators and packages again under it; a plat shutdown run while a boot
// runs would end services that the boot goes on starting after it, and one run while another
// shutdown runs would send each service SHUTDOWN a second time and end services whose handler
// the first one still waits for. Held while the descriptor is open; the kernel lets go when its
// holder dies. Not waited for: the holder may be stopped. None, with *why, when another boot or
// shutdown holds it or it cannot be made.
UniqueFd TakePlatformLock(std::string* why) {
  if (!MakePlatDirectory("run")) {
    *why = "cannot make " + PlatPath("run") + ": " + std::strerror(errno);
    return UniqueFd();
  }
  const std::string path = PlatPath("run/boot.lock");
  int error = 0;
  UniqueFd fd = LockFileNow(path, PlatFileMode(), &error);
  if (!fd)
    *why = error == EAGAIN ? "another plat boot or plat shutdown is running; it starts or stops the platform"
                           : "cannot lock " + path + ": " + std::strerror(error);
  return fd;
}

int Boot() {
  std::string why;
  const UniqueFd platformLock = TakePlatformLock(&why);
  if (!platformLock) {
    std::fprintf(stderr, "plat boot: %s\n", why.c_str());
    return 1;
  }
  int failures = 0;
  std::vector<std::string> lines;  // printed at the end; failures also go to the event log
  for (const char16_t* hive : {u"SYSTEM", u"SOFTWARE"}) {
    std::string report;
    if (reg::ApplyReplacement(hive, &report) != ERROR_SUCCESS) {
      ++failures;
      ReportSystemFailure(u"plat boot", report, &lines);
    } else if (!report.empty()) {
      lines.push_back(report);
    }
  }
  // Nothing of the platform can start without its configuration: no devices, no services. The
  // key is only tried: it closes at the end of the statement.
  if (const LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet", 0, KEY_READ, UniqueKey().out());
      rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
    for (const std::string& line : lines) PrintBootLines(line);
    std::fprintf(stderr, "plat boot: the platform could not start: the SYSTEM hive could not be read: %ld: %s\n",
                 static_cast<long>(rc), ErrorText(rc).c_str());
    return 1;
  }
  dev::SyncResult devices;
  if (dev::BootDevices(&devices, &why) != ERROR_SUCCESS) {
    ++failures;
    ReportSystemFailure(u"plat boot", "devices: " + why, &lines);
  }
  // The devices the product's bus drivers still have are back before a service looks for them.
  std::vector<std::string> enumerators;
  failures += dev::RunDeviceEnumerators(&enumerators);
  for (const std::string& line : enumerators) ReportSystemFailure(u"plat boot", line, &lines);
  failures += SystemStartup(&lines);
  for (const std::string& line : lines) PrintBootLines(line);
  return failures == 0 ? 0 : kBootIncomplete;
}

int Shutdown() {
  std::string why;
  const UniqueFd platformLock = TakePlatformLock(&why);
  if (!platformLock) {
    std::fprintf(stderr, "plat shutdown: %s\n", why.c_str());
    return 1;
  }
  std::vector<std::string> lines;
  const int failures = SystemShutdown(&lines);
  for (const std::string& line : lines) std::fprintf(stderr, "plat shutdown: %s\n", line.c_str());
  return failures == 0 ? 0 : 1;
}

// Runs the program `name` beside this one in place of this process, with this command line.
int RunBeside(const char* name, char** argv) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return std::perror("plat"), 1;
  std::string path(self, static_cast<std::size_t>(n));
  path = path.substr(0, path.rfind('/') + 1) + name;
  argv[0] = const_cast<char*>(name);
  execv(path.c_str(), argv);
  std::fprintf(stderr, "plat: cannot run %s: %s\n", path.c_str(), std::strerror(errno));
  return 1;
}

// Start-up and shutdown load Winlogon notification packages, which are code modules, and
// service starts run the supervisor that lies beside libplat. plat has the platform layer
// linked in, so it runs those commands as plat-system: this program on libplat.so, beside it.
bool NeedsSharedPlatform(int argc, char** argv) {
  const std::string command = argv[1];
  return command == "boot" || command == "shutdown" ||
         (command == "sc" && argc > 2 && std::strcmp(argv[2], "start") == 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  if (NeedsSharedPlatform(argc, argv) && PlatformLinkedIntoProgram()) return RunBeside("plat-system", argv);
  const std::string command = argv[1];
  if (command == "reg") return PlatRegMain(argc - 1, argv + 1);
  if (command == "eventlog") return PlatEventlogMain(argc - 1, argv + 1);
  if (command == "cluster") return PlatClusterMain(argc - 1, argv + 1);
  if (command == "dev") return PlatDevMain(argc - 1, argv + 1);
  if (command == "sc") return PlatScMain(argc - 1, argv + 1);
  if (command == "boot" && argc == 2) return Boot();
  if (command == "shutdown" && argc == 2) return Shutdown();
  // plat-win links the window layer, which plat does not load.
  if (command == "win") return RunBeside("plat-win", argv + 1);
  return Usage();
}
