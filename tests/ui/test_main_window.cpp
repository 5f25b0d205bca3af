// The main window on the offscreen platform: its controls, the start handler, the option load and
// handlers, the source list and the choice of the backup path. Boxes and folder dialogs are
// answered by scripted ports.
#include <gtest/gtest.h>

#include <unistd.h>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <QToolButton>
#include <QTreeWidget>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../shell/shell_fixture.h"
#include "log/error_handler.h"
#include "log/logger.h"
#include "platform/events.h"
#include "platform/ui_ports.h"
#include "shell/run_log.h"
#include "shell/settings.h"
#include "shell/store.h"
#include "ui/XP_ProgressBar.h"
#include "ui/frmMain.h"
#include "ui/qt_ports.h"
#include "ui/single_instance.h"

namespace ark::test {
namespace {

// Builds the main window against a throwaway store and checks it from three sides: the widgets,
// the store's tables read by separate SQL, and the boxes and folder requests recorded in ui_. A
// window test seeds settings and rows first, then calls Form_Load, then acts on the controls.
// Answers and folders must be queued in ui_ before the click that consumes them. The error
// handler, the run log and the event pump are shared by the whole process, so tests that change
// them put them back or set them anew. The QtPortsTest cases at the end use the real Qt message
// box and event pump instead of the scripted ports.
constexpr const char* kTitle = "ARK - Hoardwell";

// A text literal for the fixture's own statements.
std::string Lit(const std::string& text) {
    // The result is wrapped in single quotes and each quote inside is doubled, the SQL escape:
    // Bob's becomes 'Bob''s'. Without the doubling, the apostrophe would end the literal early and
    // break the statement.
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// Base of the window tests. The helpers take a store name relative to dir_, so a test with two
// stores can look into either one, whichever the settings point to at that moment.
class MainWindowTest : public ShellTest {
  protected:
    // The flag outlives a test, and an unattended Form_Load switches it off. Setting it to true
    // both here and in the destructor keeps one test's unattended run from changing the next test.
    MainWindowTest() { ErrHandler().SetDisplayMsgOnError(true); }
    ~MainWindowTest() override { ErrHandler().SetDisplayMsgOnError(true); }

    // A store with its catalogue, as a first start leaves it, and the run log started in it.
    std::string MakeStore(const std::string& name = "store") {
        // The order matters: UseStore makes the settings name the folder, Store::FromSettings()
        // then reads it from there, and the run log comes last because its file lies in the
        // store's Logs folder.
        const std::string path = UseStore(name);
        CreateStore(Store::FromSettings(), ErrHandler());
        StartRunLog(ProcessContext());
        return path;
    }

    // Built from dir_ and not from the current settings, so that "first" can still be inspected
    // after the window has moved on to "second".
    std::string Db(const std::string& store = "store") const { return dir_ / (store + "/db/Backup.db"); }

    // "<absent>" keeps a missing row apart from a stored empty value. Just the first row is
    // returned, so a duplicate key does not show here; a test that cares about duplicates counts
    // the rows itself.
    std::string Option(const std::string& key, const std::string& store = "store") {
        const auto rows = Query(Db(store), "SELECT value FROM Setup WHERE key = " + Lit(key));
        return rows.empty() ? "<absent>" : rows.front().front();
    }

    // A plain INSERT that does not replace a row already there: a test that sets the same key
    // again deletes the old row first. The window is not told, so call this before Form_Load.
    void SetOption(const std::string& key, const std::string& value, const std::string& store = "store") {
        Query(Db(store), "INSERT INTO Setup (key, value) VALUES (" + Lit(key) + ", " + Lit(value) + ")");
    }

    void AddSource(const std::string& source, const std::string& store = "store") {
        Query(Db(store), "INSERT INTO Sources (source) VALUES (" + Lit(source) + ")");
    }

    // Reads the table, not the window. Ordering by sid gives the order in which the sources were
    // added, whereas ListLines gives the order the window shows.
    std::vector<std::string> Sources(const std::string& store = "store") {
        std::vector<std::string> out;
        for (const auto& row : Query(Db(store), "SELECT source FROM Sources ORDER BY sid"))
            out.push_back(row[0]);
        return out;
    }

    std::vector<std::string> ListLines() const {
        std::vector<std::string> out;
        for (const QString& line : window->SourceLines())
            out.push_back(line.toStdString());
        return out;
    }

    // The logger is stopped around the read so that the file is not being written meanwhile, and
    // started again because the test may go on logging.
    std::string LogText() {
        RunLog().StopLogger();
        const std::string text = ReadFile(RunLog().LogFile());
        RunLog().StartLogger();
        return text;
    }

    std::vector<std::string> BoxTexts() const {
        std::vector<std::string> out;
        for (const auto& b : ui_->boxes)
            out.push_back(b.prompt);
        return out;
    }

    // The yellow base colour marks the path field as waiting for input: it is set when the window
    // sends the user to Configure and gone once a backup path has been accepted.
    bool IsYellow() const {
        return window->txtBackupPath->palette().color(QPalette::Base) == QColor(255, 255, 0);
    }

    // Constructed here but not loaded: each test prepares its store first and calls Form_Load
    // itself. As a member of the derived class it is destroyed before the members of ShellTest, so
    // the fixture's folder and ports outlive the window.
    std::unique_ptr<frmMain> window = std::make_unique<frmMain>();
};

// Searches the whole tree below root, not just direct children. The result is null when no widget
// has that name or when the one that has it is not a W, so callers check it before use.
template <class W>
W* Find(QWidget* root, const char* name) {
    return root->findChild<W*>(QString::fromLatin1(name));
}

// Runs on a window that has not been loaded, so the texts, tips and colours checked here are those
// the constructor gives. What a store changes is checked after Form_Load in the next test.
TEST_F(MainWindowTest, EveryControlCarriesItsNameCaptionAndTip) {
    const struct {
        const char* name;
        const char* text;  // caption or initial text; nullptr: not checked
        const char* tip;
    } controls[] = {
        {"cmdAddSrc", "Add Source", "Select folders (including subfolders) for backup"},
        {"cmdRemove", "Remove Source", "Remove folders from the window. Does not delete backups"},
        {"cmdBackup", "Backup", "Commence backup run"},
        {"lblSource", "Processing", ""},
        {"lblProcessing", "Source", "Current source being processed"},
        {"lblFiles", "Files", ""},
        {"lblCount", "0", ""},
        {"lblProcessed", "Processed", ""},
        {"lblDone", "0", ""},
        {"Label1", "Throughput", ""},
        {"lblThruPut", "MB/s", ""},
        {"lblReport", "", ""},
        {"cmdSelBackup", "Select Backup", "Select the files or folders to be restored from Source"},
        {"cmdRestore", "Restore", "Commence restore"},
        {"cmdRestoreTo", "Restore to ...", "Restore to an alternate location"},
        {"lblRestore", "Stat:", ""},
        {"lblCounter", "Records:", ""},
        {"lblBid", "lblBid", ""},
        {"lblBackupPath", "Backup Path:", "The location where your backup files will be kept"},
        {"txtBackupPath", "", "The location where your backup files will be kept"},
        {"Frame1", "Include", ""},
        {"chkHidden", "Hidden files", "Files and folders whose names start with a dot"},
        {"chkSystem", "System files", ""},
        {"lblExclude", "Exclude files:", ""},
        {"txtExclude", "*.tmp *.tst",
         "Space-delimited list of file extensions to exclude from backups. Put a pattern that contains "
         "spaces in double quotes"},
        {"Label3", "Exclude fldrs:", ""},
        {"txtExDirs", "cvs tmp",
         "Space-delimited list of folders to exclude from backups. CAUTION: It will also exclude any files "
         "and folders below any folders with these names. Put a name that contains spaces in double "
         "quotes: \"My Music\" tmp"},
        {"chkExclRecycler", "Exclude Recycle Bin", "Exclude files already deleted"},
        {"Frame3", "Verification", "Use this if you are paranoid"},
        {"chkBackup", "On Backup", ""},
        {"chkRestore", "On Restore", ""},
        {"Frame2", "Manage Backups", ""},
        {"Label5", "Backup limit:", ""},
        {"txtMaxBackups", "10", nullptr},
        {"cmdPurge", "Manual Purge", nullptr},
        {"cmdManage", "Delete", nullptr},
        {"cmdCompact", "Compact", nullptr},
        {"lblAction", "", ""},
        {"Frame4", "Log Level", "Basic is for most users. Advanced is for the paranoid. Trace is for nerds"},
        {"Option1", "Basic", ""},
        {"Option2", "Advanced", ""},
        {"Option3", "Trace", ""},
    };
    // The caption is read according to the widget's class: button, label, line edit or group box.
    // A widget of another class would leave text empty, which is why the list, the tree and the
    // bars are checked separately below.
    for (const auto& c : controls) {
        QWidget* w = Find<QWidget>(window.get(), c.name);
        ASSERT_NE(w, nullptr) << c.name;
        QString text;
        if (auto* b = qobject_cast<QAbstractButton*>(w))
            text = b->text();
        else if (auto* l = qobject_cast<QLabel*>(w))
            text = l->text();
        else if (auto* e = qobject_cast<QLineEdit*>(w))
            text = e->text();
        else if (auto* g = qobject_cast<QGroupBox*>(w))
            text = g->title();
        // The marked letter of a mnemonic is no part of the caption.
        EXPECT_EQ(text.remove(QLatin1Char('&')).toStdString(), c.text) << c.name;
        // A null tip skips the check, while an empty string demands that the control has no
        // tooltip at all.
        if (c.tip) {
            EXPECT_EQ(w->toolTip().toStdString(), c.tip) << c.name;
        }
    }
    for (const char* name :
         {"lstSources", "qvLogo", "tvDirs", "cmdSelBackupPath", "XP_PB1", "XP_PB2", "XP_PB3"})
        EXPECT_NE(Find<QWidget>(window.get(), name), nullptr) << name;

    // The members are the named controls, each on its tab.
    EXPECT_EQ(window->SSTab1->count(), 3);
    EXPECT_EQ(window->SSTab1->tabText(0), "Backup");
    EXPECT_EQ(window->SSTab1->tabText(1), "Restore");
    EXPECT_EQ(window->SSTab1->tabText(2), "Configure");
    // isAncestorOf accepts a control at any depth, so a control inside a group box on the tab
    // counts as being on that tab.
    EXPECT_TRUE(window->SSTab1->widget(0)->isAncestorOf(window->XP_PB1));
    EXPECT_TRUE(window->SSTab1->widget(1)->isAncestorOf(window->tvDirs));
    EXPECT_TRUE(window->SSTab1->widget(2)->isAncestorOf(window->Option3));
    EXPECT_TRUE(window->Frame1->isAncestorOf(window->chkSystem));
    EXPECT_TRUE(window->Frame3->isAncestorOf(window->chkRestore));
    EXPECT_TRUE(window->Frame2->isAncestorOf(window->XP_PB3));
    EXPECT_TRUE(window->lblBid->isHidden());
    EXPECT_EQ(window->qvLogo->pixmap().size(), QSize(50, 30));
    // actualSize never returns more than the size asked for and returns less when the image is
    // smaller, so equality shows that the icon really has a picture of at least 13 by 13.
    EXPECT_EQ(window->cmdSelBackupPath->icon().actualSize(QSize(13, 13)), QSize(13, 13));

    // The bars keep their stored look: style 0, text shown.
    for (XP_ProgressBar* bar : {window->XP_PB1, window->XP_PB2, window->XP_PB3}) {
        EXPECT_EQ(bar->Scrolling(), 0);
        EXPECT_EQ(bar->eBrushStyle(), 0);
        EXPECT_TRUE(bar->ShowText());
        // This is the colour before loading; Form_Load replaces it with 228, 134, 74, as the next
        // test expects.
        EXPECT_EQ(bar->Color(), Rgb(49, 106, 197));
    }

    // Here the ampersands are compared as well, because they decide which letter opens the menu;
    // the loop over the controls above strips them.
    EXPECT_EQ(window->mnuFile->title(), "&File");
    EXPECT_EQ(window->mnuExit->text(), "E&xit");
    EXPECT_EQ(window->mnuHelp->title(), "&Help");
    EXPECT_EQ(window->mnuManual->text(), "&Manual");
    EXPECT_EQ(window->mnuAbout->text(), "&About");
    EXPECT_EQ(window->mnuFile->objectName(), "mnuFile");
    EXPECT_EQ(window->mnuAbout->objectName(), "mnuAbout");
}

// Some options are stored and others left out on purpose. Stored ones must reach their controls,
// while System and Exclude have no row and must keep their defaults, unchecked and "*.tmp *.tst".
TEST_F(MainWindowTest, StartWithAStoreLoadsCaptionBarsOptionsAndSources) {
    MakeStore();
    AddSource("/home/zed");
    AddSource("/home/Bob's");
    AddSource("/data");
    SetOption("Hidden", "1");
    SetOption("Restore", "1");
    SetOption("ExDirs", "Bob's tmp");
    SetOption("Log", "Advanced");
    // Starts from the Configure tab so that the later check for index 0 proves that loading
    // selects the Backup tab.
    window->SSTab1->setCurrentIndex(2);

    // -1 means that the window stays open. Zero or a positive number is an exit code with which
    // the program ends, as the unattended tests show.
    EXPECT_EQ(window->Form_Load({}, false), -1);

    EXPECT_EQ(window->windowTitle(), "Corvan ARK - Ver 1.1.3");
    EXPECT_EQ(window->SSTab1->currentIndex(), 0);
    for (XP_ProgressBar* bar : {window->XP_PB1, window->XP_PB2, window->XP_PB3})
        EXPECT_EQ(bar->Color(), Rgb(228, 134, 74));
    EXPECT_EQ(window->txtBackupPath->text().toStdString(), dir_ / "store");
    // The rows went in as zed, Bob's, data and come out sorted by text, so the list does not
    // depend on the order of insertion.
    EXPECT_EQ(ListLines(), (std::vector<std::string>{"/data", "/home/Bob's", "/home/zed"}));
    EXPECT_TRUE(window->chkHidden->isChecked());
    EXPECT_FALSE(window->chkSystem->isChecked());
    EXPECT_TRUE(window->chkRestore->isChecked());
    EXPECT_EQ(window->txtExDirs->text(), "Bob's tmp");
    EXPECT_EQ(window->txtExclude->text(), "*.tmp *.tst");
    EXPECT_TRUE(window->Option2->isChecked());
    EXPECT_EQ(RunLog().LogLevel(), kLogAdvanced);
    // The text after << is evaluated only when the check fails, that is when a box exists, so
    // front() is not called on an empty list.
    EXPECT_TRUE(ui_->boxes.empty()) << ui_->boxes.front().prompt;
    EXPECT_TRUE(ErrHandler().DisplayMsgOnError());
}

// The first start shows the window itself, on Configure, saying there what to do: no lone box before
// the window. Once a store is chosen, the window points to Add Source.
TEST_F(MainWindowTest, NoRegistryFileLeavesTheWindowOnConfigure) {
    EXPECT_EQ(window->Form_Load({}, false), -1);
    EXPECT_EQ(window->SSTab1->currentIndex(), 2);
    EXPECT_TRUE(IsYellow());
    EXPECT_TRUE(ui_->boxes.empty()) << ui_->boxes.front().prompt;
    EXPECT_TRUE(
        window->txtBackupPath->placeholderText().startsWith("Please define the backup path to proceed"));
    // Starting without settings must leave no settings file behind.
    EXPECT_FALSE(Exists(dir_ / "registry.ini"));

    // The folder is queued before the click, and it exists on disk. The direct call of the handler
    // then takes the same way as a click on the button.
    ui_->folders = {dir_ / "disk"};
    std::filesystem::create_directories(dir_ / "disk");
    window->cmdSelBackupPath_Click();
    EXPECT_EQ(window->SSTab1->currentIndex(), 0);
    EXPECT_EQ(window->lblSource->text(), "Now choose the folders to back up with Add Source");
    EXPECT_TRUE(ui_->boxes.empty()) << ui_->boxes.front().prompt;
}

TEST_F(MainWindowTest, AddSourceWithoutABackupPathSendsTheUserToConfigure) {
    window->Form_Load({}, false);
    // Form_Load has already moved to Configure. Going back to the first tab and clearing the boxes
    // makes sure that what is checked below comes from the click alone.
    window->SSTab1->setCurrentIndex(0);
    ui_->boxes.clear();
    // This folder must stay unused: the path is checked before the folder dialog opens, which the
    // empty browseTitles proves.
    ui_->folders = {dir_ / "docs"};
    QTest::mouseClick(window->cmdAddSrc, Qt::LeftButton);
    EXPECT_EQ(BoxTexts(), std::vector<std::string>{"Please define the backup path to proceed"});
    EXPECT_TRUE(ui_->browseTitles.empty()) << "a source was asked for that could not be kept";
    EXPECT_EQ(window->SSTab1->currentIndex(), 2);
}

// A source that overlaps the store would make the backup copy its own files. The three refusals
// are told apart by their text, and a refused folder must not reach the Sources table.
TEST_F(MainWindowTest, AddSourceRefusesTheStoreAFolderHoldingItOrOneInsideIt) {
    std::filesystem::create_directories(dir_ / "disk/other");
    const std::string store = MakeStore("disk/store");
    window->Form_Load({}, false);
    std::filesystem::create_directories(store + "/Files/ab");
    // The link has a different path but leads to the store, so the comparison has to resolve links
    // and cannot rest on the text of the path.
    std::filesystem::create_directory_symlink(store, dir_ / "alias");
    const struct {
        std::string folder;
        const char* says;  // nullptr: accepted
    } cases[] = {
        {store, "is the backup store itself"},
        {store + "/", "is the backup store itself"},
        {dir_ / "alias", "is the backup store itself"},
        {dir_ / "disk", "contains the backup store"},
        {dir_.Path(), "contains the backup store"},
        {store + "/Files/ab", "lies inside the backup store"},
        {dir_ / "disk/other", nullptr},
        {store + "-2", nullptr},
    };
    // The last case guards against a comparison by text prefix: "disk/store-2" begins with
    // "disk/store" yet is a sibling, not a folder inside it, and must be accepted. The trailing
    // slash case shows the opposite, two spellings of one folder.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        ui_->boxes.clear();
        ui_->folders = {c.folder};
        window->cmdAddSrc_Click();
        // Read again for each case, since accepted folders stay in the table. The search is for
        // the exact text, so it also shows that an accepted source is stored as it was chosen.
        const auto sources = Sources("disk/store");
        const bool listed = std::find(sources.begin(), sources.end(), c.folder) != sources.end();
        if (c.says) {
            ASSERT_EQ(ui_->boxes.size(), 1u);
            EXPECT_NE(ui_->boxes[0].prompt.find(c.says), std::string::npos) << ui_->boxes[0].prompt;
            EXPECT_FALSE(listed);
        } else {
            EXPECT_TRUE(ui_->boxes.empty());
            EXPECT_TRUE(listed);
        }
    }
}

TEST_F(MainWindowTest, ABackupPathThatCannotHoldAStoreIsRefusedAndNothingChanges) {
    const std::string first = MakeStore("first");
    window->Form_Load({}, false);
    const std::string file = dir_ / "a-file";
    WriteFile(file, "x");
    const std::string locked = dir_ / "locked";
    std::filesystem::create_directory(locked);
    // Read and execute without write: the folder can be entered and listed, but nothing can be
    // created in it.
    std::filesystem::permissions(locked,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    struct Case {
        std::string folder;
        const char* says;
    };
    // The second path goes through a regular file, so creating a folder there fails and the
    // system's own error text is expected in the message.
    std::vector<Case> cases = {{file, "it is a file, not a folder."}, {file + "/sub", "Not a directory"}};
    // Permission bits do not stop root; only an ordinary user can see this refusal.
    if (::geteuid() != 0)
        cases.push_back({locked, "you are not allowed to write in this folder."});
    // Taken after loading and compared byte for byte in each case. A path that is written first
    // and checked afterwards would show up here even if it were put back in the window.
    const std::string registryBefore = ReadFile(dir_ / "registry.ini");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        ui_->boxes.clear();
        ui_->folders = {c.folder};
        QTest::mouseClick(window->cmdSelBackupPath, Qt::LeftButton);
        ASSERT_EQ(ui_->boxes.size(), 1u) << "one message saying why";
        // rfind with start position 0 can match only at the beginning, so the result 0 means that
        // the prompt starts with this text. The same idiom is used for the log path below.
        EXPECT_EQ(ui_->boxes[0].prompt.rfind("The backup path cannot be " + c.folder + ": ", 0), 0u);
        EXPECT_NE(ui_->boxes[0].prompt.find(c.says), std::string::npos) << ui_->boxes[0].prompt;
        EXPECT_EQ(window->txtBackupPath->text().toStdString(), first);
        EXPECT_EQ(Store::FromSettings().Folder(), first);
        EXPECT_EQ(ReadFile(dir_ / "registry.ini"), registryBefore);
        // The run log must still be written in the first store; a refused path may not have moved
        // it.
        EXPECT_EQ(RunLog().LogFile().rfind(first + "/Logs/", 0), 0u);
    }
    std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
}

TEST_F(MainWindowTest, KeyboardAccessNamesAndMinimumSize) {
    // Every control has an accessible name.
    for (QWidget* w : window->findChildren<QWidget*>()) {
        // Unnamed widgets and those whose names start with "qt_" are internal parts that Qt
        // creates inside its own controls, such as the viewport of a list, and are not the
        // window's to name.
        if (w->objectName().isEmpty() || w->objectName().startsWith("qt_"))
            continue;
        EXPECT_FALSE(w->accessibleName().isEmpty()) << w->objectName().toStdString();
    }
    EXPECT_EQ(window->txtMaxBackups->accessibleName(), "Backup limit");
    // Menus and main buttons carry mnemonics; Alt+B reaches the backup button.
    for (QAbstractButton* b :
         {static_cast<QAbstractButton*>(window->cmdAddSrc), static_cast<QAbstractButton*>(window->cmdRemove),
          static_cast<QAbstractButton*>(window->cmdSelBackup),
          static_cast<QAbstractButton*>(window->cmdRestore),
          static_cast<QAbstractButton*>(window->cmdRestoreTo),
          static_cast<QAbstractButton*>(window->cmdCompact)})
        EXPECT_TRUE(b->text().contains('&')) << b->objectName().toStdString();
    EXPECT_TRUE(window->mnuFile->title().contains('&'));
    EXPECT_TRUE(window->mnuExit->text().contains('&'));

    MakeStore();
    window->Form_Load({}, false);
    window->show();
    // Qt delivers a shortcut only within the active window, and on the offscreen platform no
    // window manager activates one, so the test does it before sending Alt+B.
    QApplication::setActiveWindow(window.get());
    ui_->boxes.clear();
    QTest::keyClick(window.get(), Qt::Key_B, Qt::AltModifier);
    QTest::qWait(300);  // the animated click
    // The backup it started runs on the job's thread; its closing text comes with the job's end.
    window->WaitForJob();
    EXPECT_NE(window->lblSource->text().toStdString().find("Backup Complete."), std::string::npos)
        << window->lblSource->text().toStdString();

    // The window does not shrink below the size its controls were placed for.
    window->resize(200, 150);
    // The request for 200 by 150 is below the minimum of 548 by 430, so Qt limits the resize to
    // that minimum.
    EXPECT_GE(window->width(), 548);
    EXPECT_GE(window->height(), 430);
    EXPECT_EQ(window->minimumSize(), QSize(548, 430));
}

TEST_F(MainWindowTest, HelpSaysSoWhenNothingCanOpenTheManualOrTheWebSite) {
    // The scripted port now reports that nothing could be opened, which is the only way the window
    // learns of it; both handlers must turn this into one box each.
    ui_->shellOpenResult = false;
    window->mnuManual->trigger();
    ASSERT_EQ(ui_->boxes.size(), 1u);
    EXPECT_NE(ui_->boxes[0].prompt.find("ARK Manual.pdf"), std::string::npos) << ui_->boxes[0].prompt;
    ui_->boxes.clear();
    window->qvLogo_Click();
    ASSERT_EQ(ui_->boxes.size(), 1u);
    EXPECT_EQ(ui_->boxes[0].prompt.rfind("No web browser could be started for ", 0), 0u);
    // Opened: nothing to say.
    ui_->shellOpenResult = true;
    ui_->boxes.clear();
    window->mnuManual->trigger();
    window->qvLogo_Click();
    EXPECT_TRUE(ui_->boxes.empty());
}

TEST_F(MainWindowTest, ASecondStartBringsTheRunningWindowForward) {
    // The name is derived from a lock file path in the test's own folder, so the test talks to the
    // beacon it creates itself and not to another running instance.
    const QString name = InstanceSocketName(dir_ / "registry.ini.lock");
    EXPECT_FALSE(ActivateRunningInstance(name)) << "nobody listens yet";
    window->showMinimized();
    const InstanceBeacon beacon(name, window.get());
    ASSERT_TRUE(beacon.Listening());
    EXPECT_TRUE(ActivateRunningInstance(name));
    // The request reaches the window through the event loop, which qWait turns. The loop ends as
    // soon as the window is restored and gives up after 50 rounds of 10 ms, about half a second.
    for (int i = 0; i < 50 && window->isMinimized(); ++i)
        QTest::qWait(10);
    EXPECT_FALSE(window->isMinimized());
    EXPECT_TRUE(window->isVisible());
}

TEST_F(MainWindowTest, UnattendedWithoutPathEndsAlsoWhenTheWindowCouldBeSeen) {
    // An unattended run never leaves a window waiting for a person, display or not.
    for (bool unseen : {false, true}) {
        SCOPED_TRACE(unseen);
        // A new window for each round, since Form_Load is meant to run once per start. No store
        // has been set up, so the missing backup path alone leads to exit code 1.
        frmMain form;
        form.SetUnseen(unseen);
        EXPECT_EQ(form.Form_Load({"backup"}, true), 1);
        EXPECT_FALSE(form.isVisible());
    }
}

TEST_F(MainWindowTest, DriveNotReady) {
    // Neither the store's folder nor its parent exists.
    const std::string path = dir_ / "unplugged/ARK";
    // Only the setting is written and no folder is made. The missing parent is what tells an
    // absent drive from a new store, whose folder may be created.
    SaveRegSetting(kRegBackupPath, path);
    const std::string question = "Error: Backup drive not ready. Do you wish to change the path?";

    {
        SCOPED_TRACE("Yes: the path can be changed");
        ui_->answers = {kAnswerYes};
        EXPECT_EQ(window->Form_Load({}, false), -1);
        EXPECT_EQ(BoxTexts(),
                  (std::vector<std::string>{question, "Please define the backup path to proceed"}));
        EXPECT_EQ(ui_->boxes[0].style, kYesNo | kCritical);
        EXPECT_EQ(window->SSTab1->currentIndex(), 2);
        EXPECT_TRUE(IsYellow());
    }
    {
        SCOPED_TRACE("No: the program ends");
        ui_->boxes.clear();
        ui_->answers = {kAnswerNo};
        frmMain other;
        // Any positive code will do; the check is that the program ends with a failure instead of
        // staying open with -1.
        EXPECT_GT(other.Form_Load({}, false), 0);
        EXPECT_EQ(BoxTexts(), (std::vector<std::string>{
                                  question, "Error: Backup drive not ready. Please fix and start again."}));
        EXPECT_EQ(ui_->boxes[1].style, kOkOnly | kCritical);
    }
    {
        SCOPED_TRACE("Unattended: silent end");
        ui_->boxes.clear();
        frmMain other;
        EXPECT_GT(other.Form_Load({"backup"}, true), 0);
        EXPECT_TRUE(ui_->boxes.empty());
    }
    // None of the three starts may create the path. Doing so while the disk is absent would put a
    // store in the place where the disk belongs.
    EXPECT_FALSE(Exists(path));
    EXPECT_FALSE(Exists(dir_ / "unplugged"));
}

TEST_F(MainWindowTest, StoredLogWordsSelectTheirButtonAndLevel) {
    MakeStore();
    const struct {
        const char* stored;
        // A pointer to member names the radio button before any window exists; each round applies
        // it to its own window with w.*c.button.
        QRadioButton* frmMain::*button;
        int level;
        const char* written;
    } cases[] = {
        {"Trace", &frmMain::Option3, kLogTrace, "Trace"},
        {"trace", &frmMain::Option1, kLogBasic, "Basic"},  // the word is compared exactly
        {"Advanced", &frmMain::Option2, kLogAdvanced, "Advanced"},
        {"", &frmMain::Option1, kLogBasic, "Basic"},
        {"Trace", &frmMain::Option3, kLogTrace, "Trace"},
    };
    for (const auto& c : cases) {
        // SetOption only inserts, so the old row has to go first. For the empty case no row is
        // added, which tests a store without any Log option.
        Query(Db(), "DELETE FROM Setup WHERE key = 'Log'");
        if (*c.stored)
            SetOption("Log", c.stored);
        // A round with Trace leaves the shared log at trace level. The reset makes sure that the
        // level checked below was set by this round's Form_Load.
        RunLog().SetLogLevel(kLogBasic);
        frmMain w;
        w.Form_Load({}, false);
        EXPECT_TRUE((w.*c.button)->isChecked()) << c.stored;
        EXPECT_EQ(RunLog().LogLevel(), c.level) << c.stored;
        // Loading also writes the word back in its accepted form: "trace" selects Basic, and Basic
        // then replaces it in the table.
        EXPECT_EQ(Option("Log"), c.written) << c.stored;
    }
}

TEST_F(MainWindowTest, OptionHandlersWriteTrimmedValuesWithApostrophes) {
    MakeStore();
    window->Form_Load({}, false);

    // Setting the text is enough to store it, with no need to leave the field. The outer spaces
    // are dropped and the inner one is kept.
    window->txtExDirs->setText("  Bob's tmp  ");
    EXPECT_EQ(Option("ExDirs"), "Bob's tmp");
    window->txtExclude->setText("*.o 'x'");
    EXPECT_EQ(Option("Exclude"), "*.o 'x'");

    const struct {
        QCheckBox* box;
        const char* key;
    } boxes[] = {{window->chkHidden, "Hidden"},
                 {window->chkSystem, "System"},
                 {window->chkBackup, "Backup"},
                 {window->chkRestore, "Restore"},
                 {window->chkExclRecycler, "ExclRecycler"}};
    // Each box starts unchecked, so the first click must store 1 and the second 0. Both are stored
    // as text in the row of that key.
    for (const auto& b : boxes) {
        b.box->click();
        EXPECT_EQ(Option(b.key), "1") << b.key;
        b.box->click();
        EXPECT_EQ(Option(b.key), "0") << b.key;
    }
    // Restore has been written more than once by now. One row shows that writing replaces the old
    // value, which Option cannot tell because it reads only the first row.
    EXPECT_EQ(Query(Db(), "SELECT key FROM Setup WHERE key = 'Restore'").size(), 1u);

    // Trace at once: the run log records trace-level lines from here on.
    window->Option3->click();
    EXPECT_EQ(Option("Log"), "Trace");
    EXPECT_EQ(RunLog().LogLevel(), kLogTrace);
    RunLog().Log(kLogTrace, "a trace line");
    EXPECT_NE(LogText().find("a trace line"), std::string::npos);
    window->Option1->click();
    EXPECT_EQ(Option("Log"), "Basic");
    EXPECT_EQ(RunLog().LogLevel(), kLogBasic);

    // Loading the same options again writes them back unchanged.
    frmMain again;
    again.Form_Load({}, false);
    EXPECT_EQ(again.txtExDirs->text(), "Bob's tmp");
    EXPECT_EQ(Option("ExDirs"), "Bob's tmp");
    EXPECT_EQ(Option("Exclude"), "*.o 'x'");
}

TEST_F(MainWindowTest, AddingSourcesStoresThemAsTheyAre) {
    MakeStore();
    window->Form_Load({}, false);
    // A legal folder name that reads as SQL. If it were pasted into a statement without escaping,
    // its quote would end the literal and the rest would run as commands.
    const std::string hostile = dir_ / "x'; DROP TABLE Sources; --";
    const std::string bobs = dir_ / "Bob's files";
    // Consumed one per click, in this order: a new source, another new source, an empty string for
    // a cancelled dialog, and the first source again as a duplicate.
    ui_->folders = {hostile, bobs, "", hostile};
    window->cmdAddSrc->click();
    window->cmdAddSrc->click();
    window->cmdAddSrc->click();  // cancelled: the list is refilled, nothing else
    EXPECT_TRUE(ui_->boxes.empty());
    window->cmdAddSrc->click();  // the same folder again

    EXPECT_EQ(ui_->browseTitles, std::vector<std::string>(4, "Select source to backup"));
    ASSERT_EQ(ui_->boxes.size(), 1u);
    EXPECT_EQ(ui_->boxes[0].prompt, "Source already in list");
    EXPECT_EQ(ui_->boxes[0].style, kOkOnly | kInformation);
    EXPECT_EQ(Sources(), (std::vector<std::string>{hostile, bobs}));
    // The table keeps the order of adding, hostile before bobs, while the window sorts by text and
    // puts the capital B before the x.
    EXPECT_EQ(ListLines(), (std::vector<std::string>{bobs, hostile}));  // sorted by text

    // The comparison is exact: another letter case is another source.
    ui_->folders = {dir_ / "bob's files"};
    window->cmdAddSrc->click();
    EXPECT_EQ(Sources().size(), 3u);
}

TEST_F(MainWindowTest, RemovingASourceAsksFirst) {
    MakeStore();
    AddSource("/home/Bob's");
    AddSource("/srv");
    window->Form_Load({}, false);

    // Makes sure that no row is selected, whatever loading did, so that the click has nothing to
    // remove and must ask for a selection.
    window->lstSources->clearSelection();
    window->cmdRemove->click();
    EXPECT_EQ(BoxTexts(), std::vector<std::string>{"Please select a Source to remove"});

    ui_->boxes.clear();
    // Row 0 is /home/Bob's, as the list is sorted and it comes before /srv.
    window->lstSources->setCurrentRow(0);
    ui_->answers = {kAnswerNo};
    window->cmdRemove->click();
    EXPECT_EQ(BoxTexts(), std::vector<std::string>{"Are you sure you want to remove '/home/Bob's'"});
    EXPECT_EQ(ui_->boxes[0].style, kYesNo | kQuestion);
    EXPECT_EQ(Sources().size(), 2u);
    EXPECT_EQ(window->lstSources->count(), 2);

    ui_->boxes.clear();
    ui_->answers = {kAnswerYes};
    // No row is selected again here: answering No must leave the selection alone, so the same
    // source is asked about a second time.
    window->cmdRemove->click();
    EXPECT_EQ(BoxTexts(), (std::vector<std::string>{"Are you sure you want to remove '/home/Bob's'",
                                                    "'/home/Bob's' successfully removed"}));
    EXPECT_EQ(Sources(), std::vector<std::string>{"/srv"});
    EXPECT_EQ(ListLines(), std::vector<std::string>{"/srv"});
    // The handler's depth must be back at zero after all three outcomes: nothing selected, refused
    // and removed.
    EXPECT_EQ(ErrHandler().Depth(), 0);
}

TEST_F(MainWindowTest, ChoosingABackupPathSwitchesToThatStore) {
    MakeStore("first");
    AddSource("/one", "first");
    // Both values differ from the defaults. When the window later shows "cvs tmp" and Basic, they
    // must have come from switching to the second store and not from what was there before.
    SetOption("ExDirs", "old dirs", "first");
    SetOption("Log", "Trace", "first");
    window->Form_Load({}, false);
    ASSERT_EQ(ListLines(), std::vector<std::string>{"/one"});

    ui_->folders = {""};
    window->cmdSelBackupPath->click();  // cancelled: nothing changes
    EXPECT_EQ(Store::FromSettings().Folder(), dir_ / "first");

    // A path with no store yet: it is created, and the window shows its options and sources.
    window->GotoConfigure();
    ASSERT_TRUE(IsYellow());
    const std::string second = dir_ / "second";
    ui_->folders = {second};
    window->cmdSelBackupPath->click();
    EXPECT_EQ(ui_->browseTitles.back(), "Select Backup Path");
    EXPECT_EQ(Store::FromSettings().Folder(), second);
    EXPECT_EQ(window->txtBackupPath->text().toStdString(), second);
    EXPECT_FALSE(IsYellow());
    EXPECT_TRUE(Exists(Db("second")));
    EXPECT_EQ(Option("DBVersion", "second"), "1");
    EXPECT_TRUE(ListLines().empty());
    EXPECT_EQ(window->txtExDirs->text(), "cvs tmp");
    EXPECT_TRUE(window->Option1->isChecked());
    EXPECT_EQ(RunLog().LogLevel(), kLogBasic);

    // The run log now lives in the new store.
    EXPECT_EQ(RunLog().LogFile().rfind(second + "/Logs/ARK-", 0), 0u) << RunLog().LogFile();
    EXPECT_NE(LogText().find("ARK 1.1.3 Started"), std::string::npos);

    // And back: the first store's options and level come with it.
    ui_->folders = {dir_ / "first"};
    window->cmdSelBackupPath->click();
    EXPECT_EQ(ListLines(), std::vector<std::string>{"/one"});
    EXPECT_EQ(window->txtExDirs->text(), "old dirs");
    EXPECT_TRUE(window->Option3->isChecked());
    EXPECT_EQ(RunLog().LogLevel(), kLogTrace);
}

TEST_F(MainWindowTest, UnattendedWordsRunInOrderThenTheRunEnds) {
    MakeStore();
    // An unattended run returns its exit code from Form_Load: 0 after known words, 2 for an
    // unknown one. The empty word in the first case stands for a doubled space and is skipped.
    const struct {
        QStringList words;
        bool backup, compact;
        int exit;
    } cases[] = {
        {{"backup", "", "compact"}, true, true, 0},  // "Backup  COMPACT", split and lower-cased
        {{"Backup"}, true, false, 0},
        {{"xyz"}, false, false, 2},  // an unknown word runs nothing and is a usage error
    };
    for (const auto& c : cases) {
        // The log is emptied between stop and start, so the positions found below belong to this
        // round only and can be compared with each other.
        RunLog().StopLogger();
        RunLog().ClearLog();
        RunLog().StartLogger();
        // The previous round has switched the flag off. Setting it again makes the check after
        // Form_Load prove that this round did so too.
        ErrHandler().SetDisplayMsgOnError(true);
        frmMain w;
        w.SetUnseen(true);
        EXPECT_EQ(w.Form_Load(c.words, true), c.exit);
        EXPECT_FALSE(ErrHandler().DisplayMsgOnError());
        const std::string log = LogText();
        // find returns npos, the largest possible value, when the text is missing. The order is
        // therefore compared only where the line is expected or has been asserted to exist.
        const auto backup = log.find("Backup started");
        const auto compact = log.find("Compacting database");
        const auto complete = log.find("Unattended backup complete");
        const auto exiting = log.find("Exiting ARK");
        EXPECT_EQ(backup != std::string::npos, c.backup) << log;
        EXPECT_EQ(compact != std::string::npos, c.compact) << log;
        // Both closing lines are required in each case, also for the unknown word that ran
        // nothing, so the log shows how an unattended run ended.
        ASSERT_NE(complete, std::string::npos) << log;
        ASSERT_NE(exiting, std::string::npos) << log;
        if (c.backup && c.compact) {
            EXPECT_LT(backup, compact);
        }
        if (c.compact) {
            EXPECT_LT(compact, complete);
        }
        EXPECT_LT(complete, exiting);
        EXPECT_TRUE(ui_->boxes.empty()) << ui_->boxes.front().prompt;
    }
}

TEST_F(MainWindowTest, ExitUnloadsTheWindow) {
    MakeStore();
    window->Form_Load({}, false);
    window->show();
    ASSERT_TRUE(window->isVisible());
    window->mnuExit->trigger();
    EXPECT_FALSE(window->isVisible());
}

// The Qt pump runs pending events at most once per interval, so per-block calls cost a clock read.
TEST(QtPortsTest, EventPumpIsRateLimited) {
    // The interval is far longer than the test, so the second DoEvents falls within it for
    // certain. The first one runs because no pumping has happened in this interval yet.
    InstallQtEventPump(60'000);
    int delivered = 0;
    QTimer::singleShot(0, [&] { ++delivered; });
    DoEvents();
    EXPECT_EQ(delivered, 1);
    QTimer::singleShot(0, [&] { ++delivered; });
    DoEvents();
    EXPECT_EQ(delivered, 1) << "a second pump within the interval processed events";
    // Removes the pump so that later tests do not inherit the long interval. The direct
    // processEvents then delivers the second timer, which shows that it was held back and not
    // lost, and no callback is left that refers to the local counter.
    SetEventPump({});
    QCoreApplication::processEvents();
    EXPECT_EQ(delivered, 2);
}

// A destructive question's Enter answers the button that changes nothing.
TEST(QtPortsTest, TheSecondButtonIsTheDefaultWhenTheStyleSaysSo) {
    QtUiPorts ports;
    // The first pair is the control: without kDefaultButton2, Enter answers OK. With it, the same
    // question answers Cancel, and a Yes/No question answers No.
    for (const auto& [style, answer] : {std::pair{kOkCancel | kQuestion, kAnswerOk},
                                        std::pair{kOkCancel | kQuestion | kDefaultButton2, kAnswerCancel},
                                        std::pair{kYesNo | kQuestion | kDefaultButton2, kAnswerNo}}) {
        // MsgBox does not return until the box is closed, so the key has to come from a timer that
        // runs in the box's own event loop. It must be started before the call.
        QTimer poll;
        poll.setInterval(5);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(w);
                if (!box || !box->isVisible() || box->text() != "Delete?")
                    continue;
                // Stopped before the key is sent, so the timer cannot fire again for a box that is
                // already closing.
                poll.stop();
                QTest::keyClick(box, Qt::Key_Return);
                return;
            }
        });
        poll.start();
        EXPECT_EQ(ports.MsgBox("Delete?", style, kTitle), answer) << style;
    }
}

// The Qt message box shows the classic buttons and icon and answers the classic codes.
TEST(QtPortsTest, MessageBoxAnswersTheButtonClicked) {
    QtUiPorts ports;
    // Each style combines a button set with an icon by bitwise or. The four cases cover all three
    // button sets used here and four different icons.
    const struct {
        int style;
        QMessageBox::StandardButton click;
        QMessageBox::Icon icon;
        int answer;
    } cases[] = {
        {kYesNo | kCritical, QMessageBox::No, QMessageBox::Critical, kAnswerNo},
        {kYesNo | kQuestion, QMessageBox::Yes, QMessageBox::Question, kAnswerYes},
        {kOkOnly | kInformation, QMessageBox::Ok, QMessageBox::Information, kAnswerOk},
        {kOkCancel | kExclamation, QMessageBox::Cancel, QMessageBox::Warning, kAnswerCancel},
    };
    QCoreApplication::processEvents();  // nothing left over from earlier tests may reach the boxes
    for (const auto& c : cases) {
        QString seenTitle, seenText;
        QMessageBox::Icon seenIcon = QMessageBox::NoIcon;
        // Polls for this test's box among the top-level windows and clicks the case's button.
        QTimer poll;
        poll.setInterval(5);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(w);
                if (!box || !box->isVisible() || box->text() != "Bob's question?")
                    continue;
                poll.stop();
                // Title, text and icon are copied before the click, because the box is reached
                // only while MsgBox is still waiting.
                seenTitle = box->windowTitle();
                seenText = box->text();
                seenIcon = box->icon();
                // If the style did not produce the expected button, the box is rejected instead,
                // so that MsgBox returns and the test cannot hang.
                if (QAbstractButton* button = box->button(c.click))
                    button->click();
                else
                    box->reject();
                return;
            }
        });
        poll.start();
        // Returns only after the timer's callback has closed the box, so the seen values below are
        // filled in by then.
        EXPECT_EQ(ports.MsgBox("Bob's question?", c.style, kTitle), c.answer) << c.style;
        EXPECT_EQ(seenTitle, kTitle);
        EXPECT_EQ(seenText, "Bob's question?");
        EXPECT_EQ(seenIcon, c.icon);
    }
}

}  // namespace
}  // namespace ark::test
