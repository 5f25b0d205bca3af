// What the main window tells a person about where they stand: the "no backup for days" notice that
// never takes room from a page, an unreadable source named as such, a cancelled Compact, the last
// backup's result at start and its report reopened, and one file found by name and restored.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <algorithm>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/text_rules.h"
#include "catalogue_rows.h"
#include "log/error_handler.h"
#include "log/logger.h"
#include "platform/clock.h"
#include "platform/events.h"
#include "platform/faults.h"
#include "platform/media_folders.h"
#include "platform/ui_ports.h"
#include "shell/run_log.h"
#include "shell/settings.h"
#include "shell/store.h"
#include "test_support.h"
#include "ui/XP_ProgressBar.h"
#include "ui/desktop_start.h"
#include "ui/frmMain.h"
#include "ui/frmReport.h"
#include "ui/qt_ports.h"
#include "window_store_test.h"

namespace ark::test {
namespace {

// A store named by a registry stand-in in a TempDir, its run log started, scripted boxes and
// folder dialogs, and a main window loaded as an interactive start loads it.
class WhereYouStand : public WindowStoreTest {
  protected:
    void SetUp() override {
        WindowStoreTest::SetUp();
        if (HasFatalFailure())
            return;
    }

    void TearDown() override {
        windows_.clear();
        WindowStoreTest::TearDown();
    }

    frmMain& Window() {
        windows_.push_back(std::make_unique<frmMain>());
        EXPECT_EQ(windows_.back()->Form_Load({}, false), -1);
        return *windows_.back();
    }

    Rows Query(const std::string& sql) { return QueryRows(Store::FromSettings().CataloguePath(), sql); }

    void AddSource(const std::string& source) {
        Query("INSERT INTO Sources (source) VALUES (" + SqlText(source) + ")");
    }

    std::string Log() {
        RunLog().StopLogger();
        const std::string text = ReadFile(RunLog().LogFile());
        RunLog().StartLogger();
        return text;
    }

  private:
    std::vector<std::unique_ptr<frmMain>> windows_;
};

// Every named control of every page, by name, with its geometry in its page's coordinates.
std::map<QString, QRect> PageControls(frmMain& w) {
    std::map<QString, QRect> out;
    for (int tab = 0; tab < w.SSTab1->count(); ++tab) {
        QWidget* page = w.SSTab1->widget(tab);
        w.SSTab1->setCurrentIndex(tab);
        QApplication::processEvents();
        for (QWidget* c : page->findChildren<QWidget*>()) {
            if (c->objectName().isEmpty() || c->objectName().startsWith(QLatin1String("qt_")) ||
                c->isHidden())
                continue;
            const QRect inPage(c->mapTo(page, QPoint(0, 0)), c->size());
            EXPECT_TRUE(page->rect().contains(inPage))
                << c->objectName().toStdString() << " is cut by the edge of its page";
            out[c->objectName()] = inPage;
        }
    }
    w.SSTab1->setCurrentIndex(0);
    return out;
}

TEST_F(WhereYouStand, BackupAgeNoticeTakesNoRoomFromAnyControlAndGoesOnceTheSourceIsBackedUp) {
    const std::string src = dir / "Photos";
    WriteFile(src + "/a.jpg", "pixels");
    AddSource(src);
    Query("INSERT INTO Backups (source, datebk) VALUES (" + SqlText(src) + ", '" +
          FormatDateTime(std::time(nullptr) - 30 * 24 * 3600) + "')");

    frmMain& plain = Window();
    plain.show();
    const std::map<QString, QRect> designed = PageControls(plain);
    ASSERT_GT(designed.size(), 30u);

    frmMain& warned = Window();
    ASSERT_TRUE(ShowBackupAgeWarning(warned));
    warned.show();
    QApplication::processEvents();
    ASSERT_NE(warned.findChild<QLabel*>(QStringLiteral("lblBackupAge")), nullptr);
    EXPECT_EQ(PageControls(warned), designed);

    // Backed up now: the notice goes and the window takes back the room it added.
    warned.cmdBackup_Click();
    warned.WaitForJob();
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(warned.findChild<QLabel*>(QStringLiteral("lblBackupAge")), nullptr);
    EXPECT_EQ(warned.findChild<QStatusBar*>(), nullptr);
    EXPECT_EQ(warned.height(), plain.height());
    EXPECT_EQ(PageControls(warned), designed);
}

// A screen reader hears a status line's name and what it shows, as it changes.
TEST_F(WhereYouStand, StatusLabelsExposeTheirShownTextBesideTheirName) {
    frmMain& w = Window();
    for (QLabel* label : {w.lblSource, w.lblRestore, w.lblAction, w.lblCount}) {
        SCOPED_TRACE(label->objectName().toStdString());
        label->setText(QStringLiteral("Restore complete"));
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(label);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->text(QAccessible::Name), label->accessibleName());
        EXPECT_FALSE(a->text(QAccessible::Name).isEmpty());
        EXPECT_EQ(a->text(QAccessible::Value), QStringLiteral("Restore complete"));
        ASSERT_NE(a->textInterface(), nullptr);
        EXPECT_EQ(a->textInterface()->text(0, -1), QStringLiteral("Restore complete"));
        label->setText(QStringLiteral("<b>Stat:</b> done"));
        EXPECT_EQ(a->text(QAccessible::Value), QStringLiteral("Stat: done"));
    }
    // A caption without a name of its own is heard by its text, as before.
    QAccessibleInterface* caption = QAccessible::queryAccessibleInterface(w.lblFiles);
    EXPECT_EQ(caption->text(QAccessible::Name), QStringLiteral("Files"));
}

// A source the system will not let us read is not an empty folder: no question about accepting it as
// empty, the system's reason in the log, and a closing text that admits the problem.
TEST_F(WhereYouStand, UnreadableSourceIsNamedWithItsReasonAndNeverOfferedAsEmpty) {
    const std::string src = dir / "Documents";
    WriteFile(src + "/letter.txt", "Dear Ann");
    WriteFile(src + "/list.txt", "milk");
    AddSource(src);
    frmMain& w = Window();
    w.cmdBackup_Click();
    w.WaitForJob();
    ASSERT_TRUE(w.lblSource->text().startsWith(QStringLiteral("Backup Complete. ")))
        << w.lblSource->text().toStdString();

    FaultScope faults;
    faults.Fail({FaultOp::kOpen, src, 1, 1, EACCES});
    ui->boxes.clear();
    w.cmdBackup_Click();
    w.WaitForJob();
    EXPECT_TRUE(ui->boxes.empty()) << ui->boxes.front().prompt;
    EXPECT_TRUE(w.lblSource->text().startsWith(QStringLiteral("Backup completed with problems. ")))
        << w.lblSource->text().toStdString();
    const std::string log = Log();
    EXPECT_NE(log.find(src + " cannot be read: Permission denied: not accessible. Skipping"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("is empty"), std::string::npos) << log;
    EXPECT_EQ(Query("SELECT count(*) FROM Backups")[0][0], "1");
}

// At start the Backup tab says how the last backup command ended, per source, instead of the
// design-time placeholders; its report opens again from the menu and from a click on that result.
TEST_F(WhereYouStand, LastBackupResultShowsAtStartAndItsReportOpensAgain) {
    {
        frmMain& fresh = Window();
        EXPECT_EQ(fresh.lblSource->text(), QStringLiteral("No backup recorded in this store yet"));
        EXPECT_EQ(fresh.lblProcessing->text(), QString());
        EXPECT_EQ(fresh.lblCount->text(), QString());
    }
    const std::string docs = dir / "Documents", music = dir / "Music";
    WriteFile(docs + "/letter.txt", "Dear Ann");
    WriteFile(docs + "/copy of letter.txt", "Dear Ann");
    WriteFile(music + "/song.ogg", "la la");
    AddSource(docs);
    {
        frmMain& run = Window();
        run.cmdBackup_Click();
        run.WaitForJob();
    }

    {
        SCOPED_TRACE("one source");
        frmMain& w = Window();
        EXPECT_TRUE(w.lblSource->text().startsWith(QStringLiteral("Last backup ")));
        EXPECT_TRUE(w.lblSource->text().contains(QStringLiteral(": Backup Complete. ")))
            << w.lblSource->text().toStdString();
        EXPECT_EQ(w.lblProcessing->text(), QString::fromStdString(docs + ": done"));
        EXPECT_EQ(w.lblCount->text(), QStringLiteral("2"));
        EXPECT_EQ(w.lblDone->text(), QStringLiteral("2"));
        EXPECT_TRUE(w.lblThruPut->text().endsWith(QStringLiteral(" MB/s")));
        EXPECT_EQ(w.XP_PB1->Value(), 100);
    }

    AddSource(music);
    {
        FaultScope faults;
        faults.Fail({FaultOp::kOpen, music, 1, 1, EACCES});
        {
            frmMain& run = Window();
            run.cmdBackup_Click();
            run.WaitForJob();
        }
    }
    frmMain& w = Window();
    EXPECT_TRUE(w.lblSource->text().contains(QStringLiteral(": Backup completed with problems. ")));
    EXPECT_EQ(w.lblProcessing->text(),
              QString::fromStdString("1 of 2 sources backed up; " + music +
                                     ": skipped: cannot be read: Permission denied"));

    // The menu item and a click on the result each open the report: plain words above the log.
    auto reports = [&w] { return w.findChildren<frmReport*>(); };
    w.mnuReport->trigger();
    ASSERT_EQ(reports().size(), 1);
    frmReport* report = reports().front();
    const QString summary = report->txtSummary->toPlainText();
    EXPECT_TRUE(report->txtSummary->isVisibleTo(report));
    EXPECT_TRUE(summary.startsWith(QStringLiteral("The backup of "))) << summary.toStdString();
    EXPECT_TRUE(summary.contains(QStringLiteral("1 of 2 sources backed up."))) << summary.toStdString();
    EXPECT_TRUE(summary.contains(QString::fromStdString(docs + ": done\n  2 files found")))
        << summary.toStdString();
    EXPECT_TRUE(summary.contains(QStringLiteral("0 were copied, 2 already in the store")))
        << summary.toStdString();
    EXPECT_TRUE(report->txtReport->toPlainText().contains(QStringLiteral(": Backup started")));
    // Opened at the latest run: the cursor sits in the second command, after the first one's end.
    const QString log = report->txtReport->toPlainText();
    EXPECT_GT(report->txtReport->textCursor().position(), log.indexOf(QStringLiteral(": Backup complete")));

    w.show();
    QTest::mouseClick(w.lblProcessing, Qt::LeftButton);
    EXPECT_EQ(reports().size(), 2);
    // For a look by eye: the tab at start and the report.
    const QString out = QString::fromUtf8(ARK_TEST_OUTPUT_DIR);
    QDir().mkpath(out);
    w.grab().save(out + "/last_result.png");
    report->show();
    report->grab().save(out + "/last_report.png");
}

// One file found by a part of its name, across the backups of its source, and the chosen version
// restored through the restore job, below another folder and to its place.
TEST_F(WhereYouStand, AFileFoundByNameIsRestoredInTheVersionChosen) {
    const std::string src = dir / "home";
    WriteFile(src + "/Taxes/Letter to Bank.txt", "first");
    WriteFile(src + "/photo.jpg", "pixels");
    AddSource(src);
    frmMain& w = Window();
    w.cmdBackup_Click();
    w.WaitForJob();
    WriteFile(src + "/Taxes/Letter to Bank.txt", "second!");
    w.cmdBackup_Click();
    w.WaitForJob();
    w.SSTab1->setCurrentIndex(1);

    w.txtFind->setText(QStringLiteral("letter TO"));
    w.cmdFind_Click();
    w.WaitForJob();
    ASSERT_FALSE(w.lstFound->isHidden());
    EXPECT_TRUE(w.tvDirs->isHidden());
    ASSERT_EQ(w.lstFound->topLevelItemCount(), 2);
    const QTreeWidgetItem* first = w.lstFound->topLevelItem(0);
    EXPECT_EQ(first->text(0), QString::fromStdString(src + "/Taxes/Letter to Bank.txt"));
    EXPECT_EQ(first->text(2), QStringLiteral("5"));
    EXPECT_EQ(w.lstFound->topLevelItem(1)->text(2), QStringLiteral("7"));
    EXPECT_EQ(w.lstFound->topLevelItem(1)->text(3), QStringLiteral("changed"));
    EXPECT_EQ(first->text(1).toStdString(), Query("SELECT min(datebk) FROM Backups")[0][0]);
    EXPECT_EQ(w.lblRestore->text(), QStringLiteral("Found 2 versions of 1 files: check those to restore"));

    // Both versions of one file would be written to one place: refused, nothing written.
    for (int i = 0; i < 2; ++i)
        w.lstFound->topLevelItem(i)->setCheckState(0, Qt::Checked);
    const std::string out = dir / "restored";
    ui->folders = {out};
    w.cmdRestoreTo_Click();
    w.WaitForJob();
    ASSERT_EQ(ui->boxes.size(), 1u);
    EXPECT_NE(ui->boxes[0].prompt.find("is checked in more than one backup"), std::string::npos);
    EXPECT_FALSE(Exists(out + "/Taxes/Letter to Bank.txt"));

    w.lstFound->topLevelItem(1)->setCheckState(0, Qt::Unchecked);
    ui->folders = {out};
    w.cmdRestoreTo_Click();
    w.WaitForJob();
    EXPECT_EQ(w.lblRestore->text(), QStringLiteral("Restore complete"));
    EXPECT_EQ(ReadFile(out + "/Taxes/Letter to Bank.txt"), "first");
    EXPECT_FALSE(Exists(out + "/photo.jpg"));

    // For a look by eye.
    w.show();
    QDir().mkpath(QString::fromUtf8(ARK_TEST_OUTPUT_DIR));
    w.grab().save(QString::fromUtf8(ARK_TEST_OUTPUT_DIR) + "/find_restored.png");
    ui->answers = {kAnswerOk};
    w.cmdRestore_Click();
    w.WaitForJob();
    EXPECT_EQ(w.lblRestore->text(), QStringLiteral("Restore complete"));
    EXPECT_EQ(ReadFile(src + "/Taxes/Letter to Bank.txt"), "first");

    w.txtFind->setText(QStringLiteral("nothing like it"));
    w.cmdFind_Click();
    w.WaitForJob();
    EXPECT_EQ(w.lstFound->topLevelItemCount(), 0);
    EXPECT_TRUE(w.lblRestore->text().startsWith(QStringLiteral("No file name holds")));
    // Choosing a run shows its tree again.
    w.RunChosen(QStringLiteral("1"));
    w.WaitForJob();
    EXPECT_TRUE(w.lstFound->isHidden());
    EXPECT_FALSE(w.tvDirs->isHidden());
}

// While a backup runs, a line says how much of the whole command is done; it goes at the end,
// when the closing text says how the command ended.
TEST_F(WhereYouStand, TheWholeBackupsShareShowsWhileItRuns) {
    const std::string a = dir / "a", b = dir / "b";
    for (int i = 0; i < 4; ++i) {
        WriteFile(a + "/" + std::to_string(i), "a" + std::to_string(i));
        WriteFile(b + "/" + std::to_string(i), "b" + std::to_string(i));
    }
    AddSource(a);
    AddSource(b);
    frmMain& w = Window();
    w.cmdBackup_Click();
    w.WaitForJob();
    std::vector<QString> seen;
    w.SetAfterJobEvent([&] {
        if (seen.empty() || seen.back() != w.lblOverall->text())
            seen.push_back(w.lblOverall->text());
    });
    w.cmdBackup_Click();
    w.WaitForJob();
    w.SetAfterJobEvent({});
    EXPECT_NE(std::find(seen.begin(), seen.end(), QStringLiteral("12 % of the whole backup")), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), QStringLiteral("62 % of the whole backup")), seen.end());
    EXPECT_EQ(w.lblOverall->text(), QString());
}

// The folder chooser starts at home and offers home, the user's removable disks and the root.
TEST(FolderChooser, StartsAtHomeAndOffersTheRemovableDisks) {
    QtUiPorts ports;
    QString start;
    QList<QUrl> places;
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        start = dialog->directory().absolutePath();
        places = dialog->sidebarUrls();
        dialog->reject();
    });
    EXPECT_EQ(ports.BrowseForFolder("Select Backup Path"), "");
    EXPECT_EQ(start, QDir::homePath());
    QList<QUrl> expected{QUrl::fromLocalFile(QDir::homePath())};
    const char* user = std::getenv("USER");
    for (const std::string& media : RemovableMediaFolders(user ? user : ""))
        expected << QUrl::fromLocalFile(QString::fromStdString(media));
    expected << QUrl::fromLocalFile(QDir::rootPath());
    EXPECT_EQ(places, expected);
}

}  // namespace
}  // namespace ark::test
