// plat: the administrator's tool for the platform: registry, event log, cluster membership,
// and the start-up tasks.
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

#include "platform/core/errors.h"
#include "platform/registry/hive.h"
#include "tools/plat_commands.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: plat reg query|add|delete|save ...   registry (plat reg for details)\n"
               "       plat eventlog list ...               the Application event log\n"
               "       plat cluster join|leave|status ...   this machine's cluster membership\n"
               "       plat win list|text|state|menu|...    the windows of the user's programs (plat win for details)\n"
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
  return failures == 0 ? 0 : 1;
}

// plat win is the program plat-win beside this one: it links the window layer, which plat
// does not load.
int PlatWin(char** argv) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return std::perror("plat win"), 1;
  std::string path(self, static_cast<std::size_t>(n));
  path = path.substr(0, path.rfind('/') + 1) + "plat-win";
  argv[0] = const_cast<char*>("plat-win");
  execv(path.c_str(), argv);
  std::fprintf(stderr, "plat win: cannot run %s: %s\n", path.c_str(), std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  if (command == "reg") return PlatRegMain(argc - 1, argv + 1);
  if (command == "eventlog") return PlatEventlogMain(argc - 1, argv + 1);
  if (command == "cluster") return PlatClusterMain(argc - 1, argv + 1);
  if (command == "boot" && argc == 2) return Boot();
  if (command == "win") return PlatWin(argv + 1);
  return Usage();
}
