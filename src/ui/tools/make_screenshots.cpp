// Takes the manual's pictures from the real windows, on Qt's offscreen platform, at build time:
//   make_screenshots OUTPUT_DIR
// Writes tab_backup.png, tab_restore.png, tab_configure.png and restore_dialog.png. The program
// runs against a store of its own in a temporary folder, so the pictures always show the program
// as it is built, with example sources, and never touch the user's settings.
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPixmap>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "catalogue/run_rows.h"
#include "log/logger.h"
#include "platform/ui_ports.h"
#include "shell/run_log.h"
#include "shell/settings.h"
#include "shell/sources.h"
#include "shell/store.h"
#include "ui/XP_ProgressBar.h"
#include "ui/frmMain.h"
#include "ui/frmSelBackup.h"

namespace {

bool Save(QWidget& widget, const QString& dir, const char* name) {
    const QImage shot = widget.grab().toImage();
    const QString target = dir + QLatin1Char('/') + QLatin1String(name);
    // Saved beside and renamed, so an interrupted build never leaves a cut picture behind.
    if (shot.isNull() || !shot.save(target + QStringLiteral(".part.png")) ||
        (QFile::exists(target) && !QFile::remove(target)) ||
        !QFile::rename(target + QStringLiteral(".part.png"), target)) {
        std::fprintf(stderr, "make_screenshots: cannot write %s\n", qPrintable(target));
        return false;
    }
    return true;
}

// Example sources and runs in the store's catalogue, so the restore dialog has something to list.
void AddExampleRuns() {
    const ark::Store store = ark::Store::FromSettings();
    for (const char* source : {"/home/ann/Documents", "/home/ann/Pictures"})
        ark::AddSource(store.CataloguePath(), store.Folder(), source);
    ark::CatalogueConnection db;
    if (!db.Open(store.CataloguePath(), ark::CatalogueConnection::Mode::kReadWrite))
        return;
    const ark::RunRow runs[] = {{0, "/home/ann/Documents", "01/06/2024 21:00:03"},
                                {0, "/home/ann/Pictures", "01/06/2024 21:04:41"},
                                {0, "/home/ann/Documents", "02/06/2024 21:00:02"},
                                {0, "/home/ann/Pictures", "02/06/2024 21:03:17"}};
    for (const ark::RunRow& run : runs)
        ark::AddRunRow(db, run);
}

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_screenshots OUTPUT_DIR\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    if (!QDir().mkpath(out)) {
        std::fprintf(stderr, "make_screenshots: cannot create %s\n", argv[1]);
        return 1;
    }
    QTemporaryDir temp;
    if (!temp.isValid())
        return 1;
    const std::string base = temp.path().toStdString();
    setenv("ARK_REGISTRY", (base + "/registry.ini").c_str(), 1);
    setenv("ARK_ERROR_REPORT", (base + "/ARKERR.LOG").c_str(), 1);
    ark::SetUiPorts(std::make_unique<ark::HeadlessUiPorts>());
    // The store lives in the temporary folder; the window shows the usual place of one.
    ark::SaveRegSetting(ark::kRegBackupPath, base + "/ARK");
    if (!ark::CreateStore(ark::Store::FromSettings(), ark::ErrHandler()))
        return 1;
    AddExampleRuns();
    ark::StartRunLog(ark::ProcessContext());

    int status = 0;
    {
        ark::frmMain window;
        if (window.Form_Load({}, false) != -1)
            return 1;
        window.txtBackupPath->setText(QStringLiteral("/media/usb/ARK"));
        window.lstSources->clear();
        window.lstSources->addItems({"/home/ann/Documents", "/home/ann/Pictures"});
        window.lblSource->setText(QStringLiteral("Processing 2 of 2"));
        window.lblProcessing->setText(QStringLiteral("/home/ann/Pictures/2024/Holiday"));
        window.lblCount->setText(QStringLiteral("1234"));
        window.lblDone->setText(QStringLiteral("617"));
        window.lblThruPut->setText(QStringLiteral("23.45 MB/s"));
        window.XP_PB1->SetValue(50);
        window.XP_PB3->SetValue(20);
        window.show();
        const char* names[] = {"tab_backup.png", "tab_restore.png", "tab_configure.png"};
        for (int tab = 0; tab < 3 && tab < window.SSTab1->count(); ++tab) {
            window.SSTab1->setCurrentIndex(tab);
            if (!Save(window, out, names[tab]))
                status = 1;
        }

        ark::frmSelBackup dialog(&window, [](const QString&) {});
        dialog.Form_Load();
        dialog.tvBackups->expandAll();
        dialog.show();
        if (!Save(dialog, out, "restore_dialog.png"))
            status = 1;
    }
    ark::RunLog().StopLogger();
    return status;
}
