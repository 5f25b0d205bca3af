#pragma once

class QMainWindow;

namespace ark {

// The application's name, desktop file name and icon, so that the desktop shows ARK's own name and
// icon for its windows. Called once the application object exists.
void SetDesktopIdentity();

// The desktop file name (without ".desktop"), which is also the icon's name and the AppStream id.
inline constexpr const char* kDesktopId = "com.corvan.ark";

// At an interactive start: when a source has gone longer than the option WarnDays without a
// backup, says so in the window's status bar (label `lblBackupAge`), without a box. True when shown.
bool ShowBackupAgeWarning(QMainWindow& window);

}  // namespace ark
