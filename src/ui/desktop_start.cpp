#include "ui/desktop_start.h"

#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QLayout>
#include <QMainWindow>
#include <QStatusBar>
#include <ctime>

#include "shell/last_run.h"
#include "shell/store.h"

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
    const Store store = Store::FromSettings();
    const std::optional<std::string> warning = BackupAgeWarning(store, std::time(nullptr), WarnDays(store));
    auto* label = window.findChild<QLabel*>(QStringLiteral("lblBackupAge"));
    if (!warning) {
        if (QStatusBar* bar = window.findChild<QStatusBar*>(); bar && label) {
            // The bar goes with its label, so that the window gives back the height it took for it
            // (the tabs keep their own minimum, so the window grew by just that much).
            const int room = bar->isVisible() ? bar->height() : 0;
            window.setStatusBar(nullptr);
            if (window.layout())
                window.layout()->activate();
            window.resize(window.width(), window.height() - room);
        }
        return false;
    }
    if (!label) {
        label = new QLabel(window.statusBar());
        label->setObjectName(QStringLiteral("lblBackupAge"));
        label->setWordWrap(true);
        label->setStyleSheet(QStringLiteral("QLabel { color: #9a3b00; font-weight: bold; }"));
        window.statusBar()->addWidget(label, 1);
    }
    label->setText(QString::fromStdString(*warning));
    window.statusBar()->show();
    if (window.layout())
        window.layout()->activate();
    return true;
}

}  // namespace ark
