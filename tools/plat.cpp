// plat: the administrator's tool for the platform: registry, event log, cluster membership,
// and the start-up tasks.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/core/errors.h"
#include "platform/devices/device_admin.h"
#include "platform/registry/hive.h"
#include "tools/plat_commands.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: plat reg query|add|delete|save ...   registry (plat reg for details)\n"
               "       plat eventlog list ...               the Application event log\n"
               "       plat cluster join|leave|status ...   this machine's cluster membership\n"
               "       plat dev add|present|absent|remove|list|sync ...   the device tree\n"
               "       plat boot                            start-up tasks: pending hive replacements\n");
  return 1;
}

int Boot() {
  int failures = 0;
  for (const char16_t* hive : {u"SYSTEM", u"SOFTWARE"}) {
    std::string report;
    if (reg::ApplyReplacement(hive, &report) != ERROR_SUCCESS) ++failures;
    if (!report.empty()) std::fprintf(stderr, "plat boot: %s\n", report.c_str());
  }
  dev::SyncResult devices;
  std::string why;
  if (dev::BootDevices(&devices, &why) != ERROR_SUCCESS) {
    ++failures;
    std::fprintf(stderr, "plat boot: devices: %s\n", why.c_str());
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  if (command == "reg") return PlatRegMain(argc - 1, argv + 1);
  if (command == "eventlog") return PlatEventlogMain(argc - 1, argv + 1);
  if (command == "cluster") return PlatClusterMain(argc - 1, argv + 1);
  if (command == "dev") return PlatDevMain(argc - 1, argv + 1);
  if (command == "boot" && argc == 2) return Boot();
  return Usage();
}
