// Resizing, About box, manual and logo of the main window. (Being written.)
#include "ui/frmMain.h"

namespace ark {

void frmMain::ConnectHelpHandlers() {}
void frmMain::Form_Resize() {}
void frmMain::mnuManual_Click() {}
void frmMain::mnuAbout_Click() {}
void frmMain::qvLogo_Click() {}

}  // namespace ark
