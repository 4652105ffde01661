#include "test_support/tray_session.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace test_support {

TraySession::TraySession() {
  if (access("/usr/bin/Xvfb", X_OK) != 0 || access("/usr/bin/trayer", X_OK) != 0) return;
  // -displayfd: Xvfb picks a free display and writes its number once it accepts clients.
  xvfb_ = std::make_unique<Child>(
      std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp"});
  std::string number;
  if (!xvfb_->ReadLine(&number, 20000) || number.empty()) return;
  setenv("DISPLAY", (":" + number).c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  trayer_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/trayer", "--edge", "top", "--align", "right",
                                                             "--widthtype", "pixel", "--width", "120", "--height", "32",
                                                             "--SetDockType", "true", "--transparent", "false"});
  ok_ = true;
}

TraySession::~TraySession() {
  trayer_.reset();
  // Asked to end, Xvfb removes its lock file and socket; killed, it leaves them.
  if (xvfb_ != nullptr && kill(xvfb_->pid(), SIGTERM) == 0) xvfb_->Wait(10000);
  xvfb_.reset();
  unsetenv("DISPLAY");
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

bool TraySession::DockedIcon(const std::string& windowName, int* x, int* y) {
  std::string tree;
  Run({"/usr/bin/xwininfo", "-root", "-tree"}, &tree);
  const auto panel = tree.find("(\"panel\" \"trayer\")");
  if (panel == std::string::npos) return false;
  // The panel's subtree: the lines after it that are indented deeper than its own.
  const auto lineStart = tree.rfind('\n', panel) + 1;
  const auto depth = tree.find_first_not_of(' ', lineStart) - lineStart;
  const std::string name = "\"" + windowName + "\"";
  for (auto at = tree.find('\n', panel); at != std::string::npos && at + 1 < tree.size();
       at = tree.find('\n', at + 1)) {
    const std::string line = tree.substr(at + 1, tree.find('\n', at + 1) - at - 1);
    if (line.find_first_not_of(' ') <= depth) break;
    if (line.find(name) == std::string::npos) continue;
    int w, h, rx, ry, ax, ay;  // "...)  22x30+0+0  +777+1": size, place in the parent, place on the screen
    if (std::sscanf(line.c_str() + line.rfind(')') + 1, " %dx%d+%d+%d +%d+%d", &w, &h, &rx, &ry, &ax, &ay) != 6)
      return false;
    *x = ax + w / 2, *y = ay + h / 2;
    return true;
  }
  return false;
}

}  // namespace test_support
