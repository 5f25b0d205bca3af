// The "Backup" command on a real main window and store: the runs it drives, its progress, its
// cancel by a second click, the limit box and "Manual Purge".
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyleHints>
#include <QTabWidget>
#include <QTest>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/text_rules.h"
#include "catalogue_rows.h"
#include "log/error_handler.h"
#include "log/logger.h"
#include "notice_boxes.h"
#include "platform/events.h"
#include "platform/ui_ports.h"
#include "shell/run_log.h"
#include "shell/settings.h"
#include "shell/store.h"
#include "test_support.h"
#include "ui/XP_ProgressBar.h"
#include "ui/frmMain.h"
#include "ui/frmReport.h"

namespace ark::test {
namespace {

// A store named by a registry stand-in in a TempDir, its run log started, scripted message boxes,
// and a main window loaded as an interactive start loads it.
class BackupCommand : public ::testing::Test {
  protected:
    void SetUp() override {
        SaveRegSetting(kRegBackupPath, store);
        ASSERT_TRUE(CreateStore(Store::FromSettings(), ErrHandler()));
        StartRunLog(ProcessContext());
        ASSERT_TRUE(RunLog().IsOpen());
        auto ports = std::make_unique<ScriptedUiPorts>();
        ui = ports.get();
        oldPorts_ = SetUiPorts(std::move(ports));
        ErrHandler().SetDisplayMsgOnError(false);
        oldDestination_ = ErrHandler().Destination();
        ErrHandler().SetDestination(dir / "ARKERR.LOG");
        w = std::make_unique<frmMain>();
        ASSERT_EQ(w->Form_Load({}, false), -1);
        w->SetAfterJobEvent([this] {
            if (pump)
                pump();
        });
        RunLog().SetLogLevel(kLogAdvanced);
        ui->boxes.clear();
    }

    void TearDown() override {
        pump = nullptr;
        w.reset();
        RunLog().StopLogger();
        SetUiPorts(std::move(oldPorts_));
        ErrHandler().SetDisplayMsgOnError(true);
        ErrHandler().SetDestination(oldDestination_);
    }

    Rows Query(const std::string& sql) { return QueryRows(Store::FromSettings().CataloguePath(), sql); }

    // Lists the folders as sources, as "Add Source" would, and refills the window's list.
    void SetSources(const std::vector<std::string>& sources) {
        Query("DELETE FROM Sources");
        for (const auto& s : sources)
            Query("INSERT INTO Sources (source) VALUES (" + SqlText(s) + ")");
        w->Repaint();
        ASSERT_EQ(w->lstSources->count(), static_cast<int>(sources.size()));
    }

    // The bids of a source's runs, oldest first.
    std::vector<std::string> Runs(const std::string& source) {
        std::vector<std::string> bids;
        for (const auto& r :
             Query("SELECT bid FROM Backups WHERE source = " + SqlText(source) + " ORDER BY bid"))
            bids.push_back(r[0]);
        return bids;
    }

    // The recorded files of a source's newest run, as paths below the source.
    std::set<std::string> RecordedFiles(const std::string& source) {
        std::set<std::string> files;
        for (const auto& r :
             Query("SELECT file FROM Files WHERE bid = (SELECT max(bid) FROM Backups WHERE source = " +
                   SqlText(source) + ")"))
            files.insert(r[0].substr(source.size() + 1));
        return files;
    }

    // The messages of the run log so far (the lines after their date and time).
    std::vector<std::string> LogMessages() {
        const bool open = RunLog().IsOpen();
        RunLog().StopLogger();
        const std::string text = ReadFile(RunLog().LogFile());
        if (open)
            RunLog().StartLogger();
        std::vector<std::string> out;
        std::size_t start = 0;
        for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
            const std::string line = text.substr(start, end - start);
            out.push_back(line.size() > 21 ? line.substr(21) : line);
        }
        return out;
    }
    bool Logged(const std::string& message) {
        const auto m = LogMessages();
        return std::find(m.begin(), m.end(), message) != m.end();
    }
    bool LoggedPrefix(const std::string& prefix) {
        for (const auto& m : LogMessages())
            if (m.rfind(prefix, 0) == 0)
                return true;
        return false;
    }

    void ExpectIdle() {
        EXPECT_FALSE(w->BackupRunning());
        EXPECT_EQ(w->cmdBackup->text(), "Backup");
        EXPECT_EQ(w->cmdBackup->toolTip(), "Commence backup run");
        EXPECT_TRUE(w->cmdAddSrc->isEnabled());
        EXPECT_TRUE(w->cmdRemove->isEnabled());
        EXPECT_TRUE(w->SSTab1->isTabEnabled(1));
        EXPECT_TRUE(w->SSTab1->isTabEnabled(2));
    }

    std::string Text(const QLabel* label) const { return label->text().toStdString(); }

    // Types `text` into the limit box as a user does: select what is there, type, press Enter.
    void TypeLimit(const QString& text, bool enter = true) {
        w->txtMaxBackups->selectAll();
        if (text.isEmpty())
            QTest::keyClick(w->txtMaxBackups, Qt::Key_Delete);
        else
            QTest::keyClicks(w->txtMaxBackups, text);
        if (enter)
            QTest::keyClick(w->txtMaxBackups, Qt::Key_Return);
    }

    // The engine's notices come as boxes, as the window shows them.
    NoticeBoxes notices_;
    TempDir dir;
    const std::string store = dir / "store";
    ScopedEnv registry_{"ARK_REGISTRY", dir / "registry.ini"};
    ScopedEnv report_{"ARK_ERROR_REPORT", dir / "ARKERR.LOG"};
    ScriptedUiPorts* ui = nullptr;
    // What the window does after showing each event of the running command, while it waits.
    std::function<void()> pump;
    std::unique_ptr<frmMain> w;

  private:
    std::unique_ptr<UiPorts> oldPorts_;
    std::string oldDestination_;
};

const QRegularExpression kElapsed("^\\d\\d:\\d\\d:\\d\\d$");

TEST_F(BackupCommand, EmptySourceListClosesWithAnEmptyNumber) {
    SetSources({});
    w->cmdBackup_Click();
    w->WaitForJob();

    const QString closing = w->lblSource->text();
    ASSERT_TRUE(closing.startsWith("Backup Complete. MB in ")) << closing.toStdString();
    EXPECT_TRUE(kElapsed.match(closing.mid(23)).hasMatch()) << closing.toStdString();
    EXPECT_TRUE(Logged(closing.toStdString()));
    EXPECT_TRUE(Logged("Backup started"));
    EXPECT_TRUE(Logged("Backup complete"));
    ExpectIdle();
    EXPECT_TRUE(ui->boxes.empty());
}

TEST_F(BackupCommand, RunsEverySourceWithProgressAndSkipsAMissingOne) {
    const std::string a = dir / "A", gone = dir / "B gone", c = dir / "C";
    WriteFile(a + "/1.txt", "one");
    WriteFile(a + "/2.txt", "two");
    WriteFile(a + "/sub/3.txt", "three");
    WriteFile(c + "/only.txt", std::string(3072000, 'c'));
    SetSources({a, gone, c});

    struct Seen {
        std::string source, processing, count, done, thruPut;
        int bar;
    };
    std::vector<Seen> atSourceStart, atFile;
    bool runningLooksRight = true;
    int pumpedWhileRunning = 0;
    std::string lastSource, lastDone;
    pump = [&] {
        if (!w->BackupRunning())
            return;
        ++pumpedWhileRunning;
        runningLooksRight = runningLooksRight && w->cmdBackup->text() == "Cancel" &&
                            w->cmdBackup->toolTip() == "Cancel backup in progress" &&
                            !w->cmdAddSrc->isEnabled() && !w->cmdRemove->isEnabled() &&
                            !w->SSTab1->isTabEnabled(1) && !w->SSTab1->isTabEnabled(2) &&
                            w->SSTab1->isTabEnabled(0);
        Seen now{Text(w->lblSource), Text(w->lblProcessing), Text(w->lblCount),
                 Text(w->lblDone),   Text(w->lblThruPut),    w->XP_PB1->Value()};
        if (now.source != lastSource && now.source.rfind("Processing", 0) == 0)
            atSourceStart.push_back(now);
        if (!now.done.empty() && now.done != lastDone)
            atFile.push_back(now);
        lastSource = now.source;
        lastDone = now.done;
    };
    w->cmdBackup_Click();
    w->WaitForJob();
    pump = nullptr;

    EXPECT_GT(pumpedWhileRunning, 0);
    EXPECT_TRUE(runningLooksRight);
    ASSERT_EQ(atSourceStart.size(), 3u);
    const std::string sources[] = {a, gone, c};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(atSourceStart[i].source, "Processing " + std::to_string(i + 1) + " of 3");
        EXPECT_EQ(atSourceStart[i].processing, sources[i]);
        EXPECT_EQ(atSourceStart[i].count, "");
        EXPECT_EQ(atSourceStart[i].done, "");
        EXPECT_EQ(atSourceStart[i].thruPut, "MB/s");
        EXPECT_EQ(atSourceStart[i].bar, 0);
    }
    // Three files of A, then the one file of C; the missing source raises no progress at all.
    ASSERT_EQ(atFile.size(), 4u);
    const int bars[] = {33, 67, 100, 100};
    const char* counts[] = {"3", "3", "3", "1"};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(atFile[i].bar, bars[i]);
        EXPECT_EQ(atFile[i].count, counts[i]);
        EXPECT_TRUE(QRegularExpression("^\\d+(\\.\\d{1,2})? MB/s$")
                        .match(QString::fromStdString(atFile[i].thruPut))
                        .hasMatch())
            << atFile[i].thruPut;
    }

    EXPECT_EQ(Runs(a).size(), 1u);
    EXPECT_TRUE(Runs(gone).empty());
    EXPECT_EQ(Runs(c).size(), 1u);
    EXPECT_TRUE(Logged(gone + " not accessible. Skipping"));
    EXPECT_TRUE(Logged("Source: " + c));
    // 3,072,011 bytes are 3 megabytes of 1,024,000 bytes.
    const QString closing = w->lblSource->text();
    ASSERT_TRUE(closing.startsWith("Backup completed with problems. 3MB in ")) << closing.toStdString();
    EXPECT_TRUE(kElapsed.match(closing.mid(39)).hasMatch()) << closing.toStdString();
    EXPECT_FALSE(LoggedPrefix("RaiseEvent: CBackup_Finish "))
        << "a Trace line was written at the Advanced level";
    EXPECT_EQ(w->lstSources->currentRow(), 2);
    ExpectIdle();
}

TEST_F(BackupCommand, SecondClickCancelsDuringTheSecondOfThreeSources) {
    const std::string a = dir / "A", b = dir / "B", c = dir / "C";
    WriteFile(a + "/a.txt", "a");
    for (int i = 0; i < 3; ++i)
        WriteFile(b + "/b" + std::to_string(i) + ".txt", "b" + std::to_string(i));
    WriteFile(c + "/c.txt", "c");
    SetSources({a, b, c});
    // B already has two runs, more than the limit of 1: a purge of B would show.
    TypeLimit("1");
    Query("INSERT INTO Backups (source, datebk) VALUES (" + SqlText(b) + ", '01/01/2020 10:00:00')");
    Query("INSERT INTO Backups (source, datebk) VALUES (" + SqlText(b) + ", '02/01/2020 10:00:00')");
    const auto bRunsBefore = Runs(b);
    ErrHandler().SetDisplayMsgOnError(true);

    bool clicked = false;
    std::string labelAfterClick;
    pump = [&] {
        if (!clicked && Text(w->lblSource) == "Processing 2 of 3" && Text(w->lblDone) == "1") {
            clicked = true;
            // A click of its own, well after the one that started the run.
            QTest::qSleep(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 50);
            w->cmdBackup->click();
            labelAfterClick = Text(w->lblSource);
        }
    };
    w->cmdBackup_Click();
    w->WaitForJob();
    pump = nullptr;

    ASSERT_TRUE(clicked);
    EXPECT_EQ(labelAfterClick, "Cancel requested. Stopping...");
    EXPECT_EQ(Text(w->lblSource), "Backup cancelled");
    // The stopping run finished the file in hand and no other.
    EXPECT_EQ(Text(w->lblDone), "1");
    EXPECT_EQ(Runs(a).size(), 1u);
    EXPECT_EQ(Runs(b), bRunsBefore) << "the cancelled run was kept or B was purged";
    EXPECT_TRUE(Runs(c).empty());
    EXPECT_EQ(Query("SELECT fid FROM Files").size(), 1u) << "records of the cancelled run remain";
    EXPECT_TRUE(Logged("Cancel requested. Stopping..."));
    EXPECT_TRUE(Logged("Backup cancelled"));
    EXPECT_TRUE(Logged("Backup complete"));
    EXPECT_FALSE(Logged("Source: " + c));
    EXPECT_FALSE(LoggedPrefix("Backup Complete. "));
    ExpectIdle();

    // The cancel click and the command each ended by showing the report, with the log complete up
    // to that moment, and the log runs again afterwards.
    const auto reports = w->findChildren<frmReport*>();
    ASSERT_EQ(reports.size(), 2);
    int withCancelRequest = 0, withCancelled = 0;
    for (const auto* r : reports) {
        EXPECT_TRUE(r->isVisible());
        EXPECT_FALSE(r->isModal());
        withCancelRequest += r->txtReport->toPlainText().contains("Cancel requested. Stopping...");
        withCancelled += r->txtReport->toPlainText().contains(": Backup cancelled\n");
    }
    EXPECT_EQ(withCancelRequest, 2);
    EXPECT_EQ(withCancelled, 1);
    EXPECT_TRUE(RunLog().IsOpen());
}

TEST_F(BackupCommand, OptionsOfTheConfigureTabReachTheRun) {
    const std::string s = dir / "S";
    WriteFile(s + "/keep.txt", "keep");
    WriteFile(s + "/.hidden", "hidden");
    WriteFile(s + "/scratch.tmp", "scratch");
    WriteFile(s + "/Recycler/deleted.txt", "deleted");
    WriteFile(s + "/cvs/entries.txt", "entries");
    SetSources({s});

    struct Case {
        const char* name;
        bool hidden, recycler, verify;
        const char *exclude, *exDirs;
        std::set<std::string> recorded;
    } cases[] = {
        {"hidden, recycler, verify",
         true,
         true,
         true,
         "*.tmp",
         "",
         {"keep.txt", ".hidden", "cvs/entries.txt"}},
        {"none of them", false, false, false, "", "cvs", {"keep.txt", "scratch.tmp", "Recycler/deleted.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        w->chkHidden->setChecked(c.hidden);
        w->chkExclRecycler->setChecked(c.recycler);
        w->chkBackup->setChecked(c.verify);
        w->txtExclude->setText(c.exclude);
        w->txtExDirs->setText(c.exDirs);
        RunLog().StopLogger();
        RunLog().ClearLog();
        RunLog().StartLogger();

        w->cmdBackup_Click();

        w->WaitForJob();

        EXPECT_EQ(RecordedFiles(s), c.recorded);
        EXPECT_EQ(LoggedPrefix("VER: "), c.verify);
    }
}

TEST_F(BackupCommand, ProgressHandlersShowCountPercentageAndRate) {
    w->Bkup_Start(3);
    EXPECT_EQ(Text(w->lblCount), "3");

    struct Case {
        int file;
        float rate;
        int bar;
        const char* thruPut;
    } cases[] = {
        {1, 1024000.0f * 1.234f, 33, "1.23 MB/s"},
        {2, 0.0f, 67, "0 MB/s"},
        {3, 2500000.0f, 100, "2.44 MB/s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        w->Bkup_FileProgress(c.file, c.rate);
        EXPECT_EQ(Text(w->lblDone), std::to_string(c.file));
        EXPECT_EQ(w->XP_PB1->Value(), c.bar);
        EXPECT_EQ(Text(w->lblThruPut), c.thruPut);
    }

    RunLog().SetLogLevel(kLogTrace);
    w->Bkup_Finish(123456);
    EXPECT_TRUE(Logged("RaiseEvent: CBackup_Finish 123456"));
}

TEST_F(BackupCommand, LimitBoxStoresValidTextAndRestoresTheRest) {
    struct Case {
        const char* typed;
        const char* stored;  // before typing; empty: none stored
        bool message;
        const char* after;  // the box's text and the stored value afterwards
    } cases[] = {
        {"2.5", "7", false, "2.5"}, {"100", "7", false, "100"}, {"0", "7", true, "7"},
        {"101", "7", true, "7"},    {"", "7", true, "7"},       {"abc", "7", true, "7"},
        {"-3", "7", true, "7"},     {"0", "", true, "10"},      {"abc", "abc", true, "10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("typed '") + c.typed + "', stored '" + c.stored + "'");
        w->txtMaxBackups->setText("50");
        SetSetupValue(Store::FromSettings(), kOptMaxBackups, c.stored);
        ui->boxes.clear();

        TypeLimit(c.typed);

        EXPECT_EQ(w->txtMaxBackups->text().toStdString(), c.after);
        EXPECT_EQ(GetSetupValue(Store::FromSettings(), kOptMaxBackups), c.after);
        if (c.message) {
            ASSERT_EQ(ui->boxes.size(), 1u);
            EXPECT_EQ(ui->boxes[0].prompt, "Valid range between 1-100");
            EXPECT_EQ(ui->boxes[0].style, kInformation | kOkOnly);
            EXPECT_EQ(ui->boxes[0].title, "ARK - Hoardwell");
        } else {
            EXPECT_TRUE(ui->boxes.empty());
        }
    }
}

TEST_F(BackupCommand, LimitIsStoredWhenEditingEndsNotPerKeystroke) {
    w->show();
    QApplication::setActiveWindow(w.get());
    w->SSTab1->setCurrentIndex(2);
    TypeLimit("10");
    ASSERT_EQ(GetSetupValue(Store::FromSettings(), kOptMaxBackups), "10");

    // Backspacing "10" to type "20": the "1" in between is never stored.
    w->txtMaxBackups->setFocus();
    QTest::keyClick(w->txtMaxBackups, Qt::Key_End);
    QTest::keyClick(w->txtMaxBackups, Qt::Key_Backspace);
    QTest::keyClick(w->txtMaxBackups, Qt::Key_Backspace);
    EXPECT_EQ(GetSetupValue(Store::FromSettings(), kOptMaxBackups), "10");
    QTest::keyClicks(w->txtMaxBackups, "20");
    EXPECT_EQ(GetSetupValue(Store::FromSettings(), kOptMaxBackups), "10");
    EXPECT_TRUE(ui->boxes.empty()) << "the empty text in between is no error either";
    // The focus leaving the box ends the edit.
    w->chkHidden->setFocus();
    EXPECT_EQ(GetSetupValue(Store::FromSettings(), kOptMaxBackups), "20");

    // A backup started with a limit still being typed: the run uses it, and out of range it is
    // refused with the message and the stored value put back before anything is purged.
    const std::string a = dir / "A";
    WriteFile(a + "/a.txt", "a");
    SetSources({a});
    for (int i = 0; i < 3; ++i)
        Query("INSERT INTO Backups (source, datebk) VALUES (" + SqlText(a) + ", '01/01/2020 10:00:00')");
    TypeLimit("0", false);
    ui->boxes.clear();
    w->cmdBackup_Click();
    w->WaitForJob();
    ASSERT_FALSE(ui->boxes.empty());
    EXPECT_EQ(ui->boxes[0].prompt, "Valid range between 1-100");
    EXPECT_EQ(w->txtMaxBackups->text(), "20");
    EXPECT_EQ(Runs(a).size(), 4u);
    TypeLimit("2", false);
    w->cmdBackup_Click();
    w->WaitForJob();
    EXPECT_EQ(GetSetupValue(Store::FromSettings(), kOptMaxBackups), "2");
    EXPECT_EQ(Runs(a).size(), 2u);

    // Closing the window ends the edit too.
    TypeLimit("7", false);
    w->close();
    EXPECT_EQ(GetSetupValue(Store::FromSettings(), kOptMaxBackups), "7");
}

TEST_F(BackupCommand, TheSecondClickOfADoubleClickIsNoCancel) {
    const std::string a = dir / "A";
    for (int i = 0; i < 3; ++i)
        WriteFile(a + "/f" + std::to_string(i), "content " + std::to_string(i));
    SetSources({a});
    bool second = false;
    pump = [&] {
        // The second click of the double click arrives while the run it started is going.
        if (!second && w->BackupRunning()) {
            second = true;
            QTest::mouseClick(w->cmdBackup, Qt::LeftButton);
        }
    };
    QTest::mouseClick(w->cmdBackup, Qt::LeftButton);
    w->WaitForJob();
    pump = nullptr;
    ASSERT_TRUE(second);
    EXPECT_EQ(Text(w->lblSource).rfind("Backup Complete. ", 0), 0u) << Text(w->lblSource);
    EXPECT_FALSE(Logged("Cancel requested. Stopping..."));
    EXPECT_EQ(Runs(a).size(), 1u);
    ExpectIdle();
}

TEST_F(BackupCommand, ExitDuringABackupAsksAndStopsItOnlyOnYes) {
    const std::string a = dir / "A", b = dir / "B";
    WriteFile(a + "/a.txt", "a");
    WriteFile(b + "/b.txt", "b");
    SetSources({a, b});
    w->show();

    // No: the run goes on and the window stays.
    bool asked = false;
    pump = [&] {
        if (!asked && w->BackupRunning() && Text(w->lblSource) == "Processing 1 of 2") {
            asked = true;
            ui->answers = {kAnswerNo};
            w->mnuExit->trigger();
        }
    };
    w->cmdBackup_Click();
    w->WaitForJob();
    ASSERT_TRUE(asked);
    ASSERT_EQ(ui->boxes.size(), 1u);
    EXPECT_EQ(ui->boxes[0].prompt,
              "A backup is in progress. Stop it and exit ARK? The run in progress is rolled back.");
    EXPECT_EQ(ui->boxes[0].style, kYesNo | kQuestion | kDefaultButton2);
    EXPECT_EQ(Text(w->lblSource).rfind("Backup Complete. ", 0), 0u);
    EXPECT_EQ(Runs(a).size(), 1u);
    EXPECT_EQ(Runs(b).size(), 1u);
    QTest::qWait(120);
    EXPECT_TRUE(w->isVisible());

    // Yes: the run is cancelled as Cancel does it (rolled back), then the window closes.
    asked = false;
    ui->boxes.clear();
    pump = [&] {
        if (!asked && w->BackupRunning() && Text(w->lblSource) == "Processing 1 of 2") {
            asked = true;
            ui->answers = {kAnswerYes};
            w->close();
            EXPECT_TRUE(w->isVisible()) << "hidden while the run goes on";
        }
    };
    w->cmdBackup_Click();
    w->WaitForJob();
    pump = nullptr;
    ASSERT_TRUE(asked);
    EXPECT_EQ(Text(w->lblSource), "Backup cancelled");
    EXPECT_TRUE(Logged("Cancel requested. Stopping..."));
    EXPECT_EQ(Runs(a).size(), 1u) << "the cancelled run was kept";
    EXPECT_EQ(Runs(b).size(), 1u);
    QTest::qWait(200);
    EXPECT_FALSE(w->isVisible());
    EXPECT_FALSE(w->JobRunning());
}

TEST_F(BackupCommand, BackupWithoutABackupPathSendsTheUserToConfigure) {
    SaveRegSetting(kRegBackupPath, "");
    ErrHandler().SetDisplayMsgOnError(true);
    QTest::mouseClick(w->cmdBackup, Qt::LeftButton);
    ASSERT_EQ(ui->boxes.size(), 1u);
    EXPECT_EQ(ui->boxes[0].prompt, "Please define the backup path to proceed");
    EXPECT_EQ(w->SSTab1->currentIndex(), 2);
    EXPECT_TRUE(w->findChildren<frmReport*>().isEmpty()) << "a report of a log that cannot exist";
    ExpectIdle();
}

TEST_F(BackupCommand, LimitInTheBoxBoundsEachSourceAfterItsRun) {
    const std::string a = dir / "A", b = dir / "B";
    WriteFile(a + "/a.txt", "a");
    WriteFile(b + "/b.txt", "b");
    SetSources({a, b});
    TypeLimit("2.5");  // counts as 2

    for (int i = 0; i < 3; ++i) {
        w->cmdBackup_Click();
        w->WaitForJob();
    }

    EXPECT_EQ(Runs(a), (std::vector<std::string>{"3", "5"}));
    EXPECT_EQ(Runs(b), (std::vector<std::string>{"4", "6"}));
}

TEST_F(BackupCommand, ManualPurgeKeepsTheStoredLimitOfListedSources) {
    const std::string listed = dir / "Listed", removed = dir / "Removed";
    SetSources({listed});
    for (int i = 0; i < 3; ++i) {
        Query("INSERT INTO Backups (source, datebk) VALUES (" + SqlText(listed) + ", '17/12/2026 10:00:00')");
        Query("INSERT INTO Backups (source, datebk) VALUES (" + SqlText(removed) +
              ", '17/12/2026 10:00:00')");
    }
    TypeLimit("1");
    ui->boxes.clear();

    w->cmdPurge_Click();

    w->WaitForJob();

    EXPECT_EQ(Runs(listed), (std::vector<std::string>{"5"}));
    EXPECT_EQ(Runs(removed).size(), 3u);
    ASSERT_EQ(ui->boxes.size(), 1u);
    EXPECT_EQ(ui->boxes[0].prompt, "Purge Complete. You should run Compact");
    EXPECT_EQ(ui->boxes[0].style, kInformation | kOkOnly);
    EXPECT_EQ(ui->boxes[0].title, "ARK - Hoardwell");
}

// A source whose files were all rewritten (encrypted in place) is asked about, No the default; its
// run is kept as suspect, and the good run with it.
TEST_F(BackupCommand, ASuspectChangeIsAskedAboutAndNoKeepsTheGoodRun) {
    const std::string a = dir / "A";
    for (int i = 0; i < 20; ++i)
        WriteFile(a + "/f" + std::to_string(i), "plain " + std::to_string(i));
    SetSources({a});
    TypeLimit("1");
    w->cmdBackup_Click();
    w->WaitForJob();
    ASSERT_EQ(Runs(a).size(), 1u);
    ASSERT_TRUE(ui->boxes.empty());
    for (int i = 0; i < 20; ++i)
        WriteFile(a + "/f" + std::to_string(i), "encrypted " + std::to_string(i));

    ui->answers = {kAnswerNo};
    w->cmdBackup_Click();
    w->WaitForJob();
    ASSERT_EQ(ui->boxes.size(), 1u);
    EXPECT_EQ(
        ui->boxes[0].prompt.rfind("The folder '" + a +
                                      "' looks replaced or damaged since its last good "
                                      "backup: 20 of the 20 files of its last good backup are gone, empty or "
                                      "changed.",
                                  0),
        0u)
        << ui->boxes[0].prompt;
    EXPECT_EQ(ui->boxes[0].style, kYesNo | kQuestion | kDefaultButton2);
    EXPECT_EQ(Text(w->lblSource).rfind("Backup completed with problems. ", 0), 0u) << Text(w->lblSource);
    EXPECT_EQ(Runs(a).size(), 2u);

    ui->boxes.clear();
    ui->answers = {kAnswerYes};
    w->cmdBackup_Click();
    w->WaitForJob();
    EXPECT_EQ(ui->boxes.size(), 1u);
    EXPECT_EQ(Text(w->lblSource).rfind("Backup Complete. ", 0), 0u) << Text(w->lblSource);
    EXPECT_EQ(Runs(a).size(), 1u);
    ExpectIdle();
}

// The click that starts a backup returns while the command goes on on its own thread; the window
// takes the cancel click in its own loop, not inside an event of the command, and the command
// stops between files. The message loop is never run from inside the command.
TEST_F(BackupCommand, TheStartReturnsAtOnceAndACancelClickStopsTheCommandBetweenFiles) {
    const std::string a = dir / "A";
    constexpr int kFiles = 200;
    for (int i = 0; i < kFiles; ++i)
        WriteFile(a + "/f" + std::to_string(i), "content " + std::to_string(i));
    SetSources({a});
    int pumped = 0;
    const auto previousPump = SetEventPump([&] { pumped += w->BackupRunning(); });

    bool inEvent = false, posted = false;
    std::vector<bool> clickedInsideAnEvent;
    QObject::connect(w->cmdBackup, &QPushButton::clicked, w.get(),
                     [&] { clickedInsideAnEvent.push_back(inEvent); });
    pump = [&] {
        if (posted || Text(w->lblDone) != "1")
            return;
        posted = true;
        inEvent = true;
        // A click of its own, well after the one that started the run, queued as the user's is.
        QTest::qSleep(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 50);
        QMetaObject::invokeMethod(w->cmdBackup, "click", Qt::QueuedConnection);
        inEvent = false;
    };
    w->cmdBackup_Click();
    EXPECT_TRUE(w->BackupRunning()) << "the starting click waited for the command";
    EXPECT_EQ(w->cmdBackup->text(), "Cancel");
    w->WaitForJob();
    pump = nullptr;
    SetEventPump(previousPump);

    ASSERT_TRUE(posted);
    EXPECT_EQ(clickedInsideAnEvent, std::vector<bool>{false});
    EXPECT_EQ(Text(w->lblSource), "Backup cancelled");
    EXPECT_LT(std::stoi(Text(w->lblDone)), kFiles) << "the cancel was not honoured before the last file";
    EXPECT_TRUE(Runs(a).empty()) << "the cancelled run was kept";
    EXPECT_TRUE(Query("SELECT fid FROM Files").empty());
    EXPECT_TRUE(Logged("Cancel requested. Stopping..."));
    EXPECT_TRUE(Logged("Backup cancelled"));
    EXPECT_EQ(pumped, 0) << "the command ran the window's message loop";
    ExpectIdle();
}

// Ports that note the thread each box is shown on.
struct ThreadNotingPorts : ScriptedUiPorts {
    std::vector<std::thread::id> threads;
    int MsgBox(const std::string& prompt, int style, const std::string& title) override {
        threads.push_back(std::this_thread::get_id());
        return ScriptedUiPorts::MsgBox(prompt, style, title);
    }
};

// The command's question comes to the window as an event and is asked on the window's thread while
// the command waits for the answer; Yes backs the emptied source up as empty.
TEST_F(BackupCommand, AQuestionOfTheCommandIsAskedOnTheWindowsThreadAndItsAnswerHonoured) {
    const std::string a = dir / "A";
    WriteFile(a + "/one", "1");
    WriteFile(a + "/two", "2");
    SetSources({a});
    w->cmdBackup_Click();
    w->WaitForJob();
    ASSERT_EQ(Runs(a).size(), 1u);
    std::filesystem::remove(a + "/one");
    std::filesystem::remove(a + "/two");

    auto noting = std::make_unique<ThreadNotingPorts>();
    ThreadNotingPorts* ports = noting.get();
    ports->answers = {kAnswerYes};
    auto fixturePorts = SetUiPorts(std::move(noting));
    bool runningWhileAsked = false;
    pump = [&] { runningWhileAsked = runningWhileAsked || (!ports->boxes.empty() && w->BackupRunning()); };
    w->cmdBackup_Click();
    w->WaitForJob();
    pump = nullptr;
    const auto shown = SetUiPorts(std::move(fixturePorts));

    ASSERT_EQ(ports->boxes.size(), 1u);
    EXPECT_EQ(
        ports->boxes[0].prompt.rfind("The folder '" + a + "' is empty, but its last backup held 2 files.", 0),
        0u)
        << ports->boxes[0].prompt;
    EXPECT_EQ(ports->threads, std::vector<std::thread::id>{std::this_thread::get_id()});
    EXPECT_TRUE(runningWhileAsked);
    EXPECT_EQ(Runs(a).size(), 2u) << "the answer Yes did not back the empty folder up";
    ExpectIdle();
}

// One job at a time: a Backup clicked while the Manual Purge still runs does not start, and the
// window comes back to idle when the purge ends.
TEST_F(BackupCommand, ABackupClickedWhileAnotherJobRunsDoesNotStart) {
    const std::string a = dir / "A";
    WriteFile(a + "/a.txt", "a");
    SetSources({a});
    w->cmdPurge_Click();
    ASSERT_TRUE(w->JobRunning());
    w->cmdBackup_Click();
    EXPECT_FALSE(w->BackupRunning());
    w->WaitForJob();
    EXPECT_TRUE(Runs(a).empty());
    EXPECT_FALSE(w->JobRunning());
    ExpectIdle();
}

}  // namespace
}  // namespace ark::test
