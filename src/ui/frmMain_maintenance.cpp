// Delete and Compact of the main window. (Being written.)
#include "ui/frmMain.h"

namespace ark {

void frmMain::ConnectMaintenanceHandlers() {}
void frmMain::cmdManage_Click() {}
void frmMain::cmdCompact_Click() {}
void frmMain::RunCompactionSteps() {}

}  // namespace ark
