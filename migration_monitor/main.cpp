// Shiftwatch: the data migration status monitor. It takes no arguments and keeps no settings:
// its work comes from MigPipe.
#include "migration_monitor/shiftwatch_app.h"

namespace {
CShiftwatchApp theApp;
}  // namespace

int main() {
  theApp.InitInstance();
  return 0;
}
