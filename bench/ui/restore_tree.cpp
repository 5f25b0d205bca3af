// The contents tree on a real main window shown offscreen: filling the tree of a run of 20,000
// folders, and loading a folder of 10,000 files (a click on its box). Prints both times; the
// target is under one second each.
//
// Usage: bench_restore_tree [FOLDERS [FILES]]   (defaults 20000 and 10000)
#include <QApplication>
#include <QTreeWidget>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "catalogue/ado_sqlite.h"
#include "catalogue/text_rules.h"
#include "platform/events.h"
#include "shell/settings.h"
#include "shell/store.h"
#include "ui/frmMain.h"
#include "ui/qt_ports.h"

namespace {

using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// One run of /bench with `folders` folders (three levels below /bench) and `files` files
// in /bench/big/, written in one transaction.
int MakeRun(int folders, int files) {
    ark::ADOSQLite db;
    if (!db.Connect(ark::Store::FromSettings().CataloguePath()))
        return -1;
    db.SetAction(ark::kActionRaw);
    // Every statement is checked: a catalogue that refused one row is no benchmark of the tree.
    bool ok = true;
    auto run = [&](const std::string& sql) { ok = db.Exec(sql).ok() && ok; };
    run("BEGIN;");
    run("INSERT INTO Backups (source, datebk) VALUES ('/bench', '01/01/2025 00:00:00');");
    const int bid = db.LastRowID();
    auto addPath = [&](const std::string& path) {
        run("INSERT INTO Paths (bid, path) VALUES (" + std::to_string(bid) + ", " + ark::SqlText(path) +
            ");");
    };
    addPath("/bench/");
    addPath("/bench/big/");
    for (int i = 0; i < folders - 2; ++i) {
        // 20 top folders, 380 middle ones below them, the rest as leaves below the middle ones.
        const int mid = i < 400 ? i : 20 + i % 380;
        std::string path = "/bench/top" + std::to_string(mid % 20) + "/";
        if (i >= 20)
            path += "mid" + std::to_string(mid) + "/";
        if (i >= 400)
            path += "leaf" + std::to_string(i) + "/";
        addPath(path);
    }
    for (int i = 0; i < files; ++i) {
        const std::string file = "/bench/big/file " + std::to_string(i) + ".txt";
        run("INSERT INTO Files (bid, md5, path, file, backup, size) VALUES (" + std::to_string(bid) +
            ", 'x', '/bench/big/', " + ark::SqlText(file) + ", 'x.ARK', '1');");
    }
    run("COMMIT;");
    return ok ? bid : -1;
}

}  // namespace

int main(int argc, char** argv) {
    const int folders = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int files = argc > 2 ? std::atoi(argv[2]) : 10000;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    char pattern[] = "/tmp/ark-bench-tree-XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    const std::string work = pattern;
    setenv("ARK_REGISTRY", (work + "/registry.ini").c_str(), 1);
    setenv("ARK_ERROR_REPORT", (work + "/ARKERR.LOG").c_str(), 1);
    ark::SaveRegSetting(ark::kRegBackupPath, work + "/store");
    if (!ark::CreateStore(ark::Store::FromSettings(), ark::ErrHandler()))
        return 1;
    const int bid = MakeRun(folders, files);
    if (bid < 0)
        return 1;

    ark::SetUiPorts(std::make_unique<ark::HeadlessUiPorts>());
    ark::InstallQtEventPump();
    int status = 0;
    {
        ark::frmMain window;
        window.show();
        app.processEvents();

        auto start = Clock::now();
        window.RunChosen(QString::number(bid));
        app.processEvents();
        const double fill = Seconds(start);
        const int nodes = window.tvDirs->topLevelItemCount() ? 1 : 0;

        QTreeWidgetItem* big = nullptr;
        for (QTreeWidgetItemIterator it(window.tvDirs); *it; ++it)
            if ((*it)->data(0, Qt::UserRole).toString() == "/bench/big/")
                big = *it;
        if (!big)
            return 1;
        start = Clock::now();
        big->setCheckState(0, Qt::Checked);  // the box's click: loads the folder's files
        app.processEvents();
        const double populate = Seconds(start);

        int count = 0;
        for (QTreeWidgetItemIterator it(window.tvDirs); *it; ++it)
            ++count;
        std::printf("fill of %d folders: %.3f s (target < 1 s)\n", folders, fill);
        std::printf("populate of %d files: %.3f s (target < 1 s); %d nodes in the tree, root %d\n",
                    big->childCount(), populate, count, nodes);
        status = fill < 1.0 && populate < 1.0 ? 0 : 1;
    }
    std::filesystem::remove_all(work);
    return status;
}
