// A desktop with a notification area for tests of tray icons: Xvfb on a display it picks itself,
// with the tray host trayer docked at its top right.
#pragma once

#include <memory>
#include <string>

#include "test_support/child.h"

namespace test_support {

// Xvfb and trayer for the life of the object; DISPLAY names the display and Qt programs started
// meanwhile use X (QT_QPA_PLATFORM=xcb). Afterwards both are ended, DISPLAY is unset and Qt goes
// back to its offscreen platform. ok() is false when Xvfb or trayer is missing or Xvfb did not
// start.
class TraySession {
 public:
  TraySession();
  ~TraySession();
  TraySession(const TraySession&) = delete;
  TraySession& operator=(const TraySession&) = delete;
  bool ok() const { return ok_; }

  // The centre, on the screen, of the icon docked in trayer's panel whose window is named
  // `windowName`, from the X window tree; false when no such icon is docked.
  static bool DockedIcon(const std::string& windowName, int* x, int* y);

 private:
  std::unique_ptr<Child> xvfb_, trayer_;
  bool ok_ = false;
};

}  // namespace test_support
