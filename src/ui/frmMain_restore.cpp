// Restore tab of the main window. (Being written.)
#include "ui/frmMain.h"

namespace ark {

void frmMain::ConnectRestoreHandlers() {}
void frmMain::cmdSelBackup_Click() {}
void frmMain::RunChosen(const QString&) {}
void frmMain::cmdRestore_Click() {}
void frmMain::cmdRestoreTo_Click() {}

}  // namespace ark
