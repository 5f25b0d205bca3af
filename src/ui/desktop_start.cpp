#include "ui/desktop_start.h"

#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QMainWindow>
#include <QStatusBar>
#include <ctime>

#include "shell/last_run.h"

namespace ark {

void SetDesktopIdentity() {
    QGuiApplication::setApplicationName(QStringLiteral("ARK"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("ARK"));
    QGuiApplication::setOrganizationName(QStringLiteral("Corvan"));
    QGuiApplication::setDesktopFileName(QString::fromLatin1(kDesktopId));
    // Installed, the theme holds the icon; run from the build folder, the window keeps none.
    const QIcon icon = QIcon::fromTheme(QString::fromLatin1(kDesktopId));
    if (!icon.isNull())
        QGuiApplication::setWindowIcon(icon);
}

bool ShowBackupAgeWarning(QMainWindow& window) {
    const std::optional<std::string> warning = BackupAgeWarning(std::time(nullptr), WarnDays());
    if (!warning)
        return false;
    auto* label = new QLabel(QString::fromStdString(*warning), window.statusBar());
    label->setObjectName(QStringLiteral("lblBackupAge"));
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("QLabel { color: #9a3b00; font-weight: bold; }"));
    window.statusBar()->addWidget(label, 1);
    return true;
}

}  // namespace ark
