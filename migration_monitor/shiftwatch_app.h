// CShiftwatchApp: the application object. Its start-up runs the status dialog modally; the
// program ends when the dialog ends.
#pragma once

#include "platform/core/types.h"

class CShiftwatchApp {
 public:
  CShiftwatchApp() = default;
  CShiftwatchApp(const CShiftwatchApp&) = delete;
  CShiftwatchApp& operator=(const CShiftwatchApp&) = delete;

  // Names the application (the caption of every message box), runs the status dialog and
  // returns FALSE: there is no message loop after it.
  BOOL InitInstance();
};
