// Backup command, progress, limit box and purge of the main window. (Being written.)
#include "ui/frmMain.h"

namespace ark {

void frmMain::ConnectBackupHandlers() {}
void frmMain::cmdBackup_Click() {}
void frmMain::Bkup_Start(int) {}
void frmMain::Bkup_FileProgress(int, float) {}
void frmMain::Bkup_Finish(double) {}
void frmMain::txtMaxBackups_Change() {}
void frmMain::cmdPurge_Click() {}

}  // namespace ark
