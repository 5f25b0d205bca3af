#pragma once

class QMainWindow;

namespace ark {

// The application's name, desktop file name and icon, so that the desktop shows ARK's own name and
// icon for its windows. Called once the application object exists.
void SetDesktopIdentity();

// The desktop file name (without ".desktop"), which is also the icon's name and the AppStream id.
inline constexpr const char* kDesktopId = "com.corvan.ark";

// When a source has gone longer than the option WarnDays without a backup, says so in the window's
// status bar (label `lblBackupAge`), without a box; otherwise takes a warning shown earlier away.
// Called at an interactive start and after every backup command. The window grows by the status
// bar's height while it shows, so that the pages keep the full size their controls are placed
// for. True when a warning shows.
bool ShowBackupAgeWarning(QMainWindow& window);

}  // namespace ark
