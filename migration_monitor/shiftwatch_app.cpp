#include "migration_monitor/shiftwatch_app.h"

#include "migration_monitor/shiftwatch_dlg.h"

BOOL CShiftwatchApp::InitInstance() {
  // Controls hosting and the 3D look are the window layer's own; nothing to enable here.
  SetApplicationName(u"Tesk Data Migration");
  CShiftwatchDlg dlg;
  dlg.DoModal();  // its result means nothing to the program
  return FALSE;
}
