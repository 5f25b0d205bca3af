// The "Restore" tab on a real main window: the selection dialog, the contents tree with its check
// boxes, and the two restore commands, over a catalogue written through CDatabase.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTest>
#include <QTreeWidget>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../restore/restore_fixture.h"
#include "catalogue_rows.h"
#include "jobs/backup_job.h"
#include "log/logger.h"
#include "platform/events.h"
#include "platform/faults.h"
#include "restore/restore.h"
#include "shell/store.h"
#include "ui/XP_ProgressBar.h"
#include "ui/contents_tree.h"
#include "ui/frmMain.h"
#include "ui/frmSelBackup.h"
#include "ui/restore_view.h"

namespace ark::test {
namespace {

std::string Key(const QTreeWidgetItem* node) {
    return node->data(0, Qt::UserRole).toString().toStdString();
}
bool Checked(const QTreeWidgetItem* node) {
    return node->checkState(0) == Qt::Checked;
}

void FlushDeletes() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

class RestoreTab : public ::testing::Test, protected RestoreFixture {
  protected:
    // The window logs and reports through the program's log and handler.
    RestoreTab() : RestoreFixture(TestSinks::Kind::kProgram) {}
    void SetUp() override {
        oldPump_ = SetEventPump([this] {
            if (pump)
                pump();
        });
        w = std::make_unique<frmMain>();
        ASSERT_EQ(w->Form_Load({}, false), -1);
        // The restore's events are shown by the window while the job waits on its thread.
        w->SetAfterJobEvent([this] {
            if (pump)
                pump();
        });
        w->show();
        ui->boxes.clear();
    }
    void TearDown() override {
        pump = nullptr;
        w.reset();
        FlushDeletes();
        SetEventPump(oldPump_);
    }

    QTreeWidget* Tree() const { return w->tvDirs; }
    QTreeWidgetItem* Node(const std::string& key) const {
        QTreeWidgetItemIterator it(Tree());
        for (; *it; ++it)
            if (Key(*it) == key)
                return *it;
        return nullptr;
    }
    QTreeWidgetItem* Root() const { return Tree()->topLevelItem(0); }
    int CountNodes(const std::string& key) const {
        int n = 0;
        for (QTreeWidgetItemIterator it(Tree()); *it; ++it)
            n += Key(*it) == key;
        return n;
    }
    // The user's click on a node's box: the box changes as the view changes it, then the event runs.
    void ClickBox(const std::string& key) {
        QTreeWidgetItem* node = Node(key);
        ASSERT_NE(node, nullptr) << key;
        node->setCheckState(0, Checked(node) ? Qt::Unchecked : Qt::Checked);
        // A checked folder's files are read off the window's thread before its nodes follow.
        w->WaitForJob();
    }
    // The user's click on a node's box, as a real mouse click on the drawn check indicator.
    void MouseBox(const std::string& key) {
        QTreeWidgetItem* node = Node(key);
        ASSERT_NE(node, nullptr) << key;
        Tree()->scrollToItem(node);
        QStyleOptionViewItem option;
        option.initFrom(Tree());
        option.rect = Tree()->visualItemRect(node);
        option.features |= QStyleOptionViewItem::HasCheckIndicator;
        const QRect box =
            Tree()->style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, Tree());
        QTest::mouseClick(Tree()->viewport(), Qt::LeftButton, {}, box.center());
        w->WaitForJob();
    }
    // The user's click on a node's label, as a real mouse click on the tree; with `wait`, until
    // the folder it opens has been read.
    void ClickLabel(const std::string& key, bool wait = true) {
        QTreeWidgetItem* node = Node(key);
        ASSERT_NE(node, nullptr) << key;
        Tree()->scrollToItem(node);
        const QRect rect = Tree()->visualItemRect(node);
        QTest::mouseClick(Tree()->viewport(), Qt::LeftButton, {},
                          QPoint(rect.right() - 4, rect.center().y()));
        if (wait)
            w->WaitForJob();
    }
    int CheckEvents() {
        const std::string log = RunLogText();
        int n = 0;
        for (auto pos = log.find("checkboxclick "); pos != std::string::npos;
             pos = log.find("checkboxclick ", pos + 1))
            ++n;
        return n;
    }

    // A run of the tree /Docs: folders /Docs/, A, A/B, C; files in each.
    std::int32_t DocsRun() {
        const auto bid = AddRun("/Docs");
        for (const char* folder : {"/Docs/", "/Docs/A/", "/Docs/A/B/", "/Docs/C/"})
            AddFolder(bid, folder);
        AddFile(bid, "/Docs/top.txt", "top");
        AddFile(bid, "/Docs/A/a1.doc", "a1");
        AddFile(bid, "/Docs/A/a2.zip", "a2");
        AddFile(bid, "/Docs/A/B/b.mp3", "b");
        AddFile(bid, "/Docs/C/c", "c");
        return bid;
    }

    std::unique_ptr<frmMain> w;
    std::function<void()> pump;

  private:
    std::function<void()> oldPump_;
};

// ---- the selection dialog ----

TEST_F(RestoreTab, SelectionDialogListsSourcesAndRunsAndHandsBackTheChosenRun) {
    const auto z1 = AddRun("/zeta");
    const auto a1 = AddRun("/alpha");
    const auto z2 = AddRun("/zeta");
    const auto z3 = AddRun("/zeta");
    AddFolder(z2, "/zeta/");

    w->cmdSelBackup_Click();
    auto* dialog = w->findChild<frmSelBackup*>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "Select Backup");
    QTreeWidget* tree = dialog->tvBackups;
    ASSERT_EQ(tree->topLevelItemCount(), 2);
    EXPECT_EQ(tree->topLevelItem(0)->text(0), "/alpha");
    QTreeWidgetItem* zeta = tree->topLevelItem(1);
    EXPECT_EQ(zeta->data(0, frmSelBackup::kKeyRole).toString(), "/zeta");
    EXPECT_TRUE(zeta->isExpanded());
    ASSERT_EQ(zeta->childCount(), 3);
    const std::vector<std::int32_t> newestFirst = {z3, z2, z1};
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(zeta->child(i)->data(0, frmSelBackup::kKeyRole).toString(),
                  "a" + QString::number(newestFirst[i]));
    EXPECT_EQ(zeta->child(0)->text(0).size(), 19);  // the stored dd/mm/yyyy hh:mm:ss
    (void)a1;

    // Clicking a source twice closes and opens it.
    dialog->tvBackups_NodeClick(zeta);
    EXPECT_FALSE(zeta->isExpanded());
    dialog->tvBackups_NodeClick(zeta);
    EXPECT_TRUE(zeta->isExpanded());

    // No run chosen yet: OK hands back nothing.
    EXPECT_FALSE(dialog->OKButton->isEnabled());
    dialog->OKButton_Click();
    EXPECT_EQ(w->lblBid->text(), "lblBid");
    EXPECT_EQ(Tree()->topLevelItemCount(), 0);

    // A second "Select Backup" brings the same dialog forward without filling it again.
    AddRun("/beta");
    w->cmdSelBackup_Click();
    EXPECT_EQ(w->findChildren<frmSelBackup*>().size(), 1);
    EXPECT_EQ(tree->topLevelItemCount(), 2);

    dialog->tvBackups_NodeClick(zeta->child(1));
    EXPECT_EQ(dialog->lblBid->text(), QString::number(z2));
    EXPECT_TRUE(dialog->OKButton->isEnabled());
    QTest::mouseClick(dialog->OKButton, Qt::LeftButton);
    FlushDeletes();
    w->WaitForJob();
    EXPECT_EQ(w->findChild<frmSelBackup*>(), nullptr);
    EXPECT_EQ(w->lblBid->text(), QString::number(z2));
    ASSERT_EQ(Tree()->topLevelItemCount(), 1);
    EXPECT_EQ(Root()->text(0), "/zeta");
}

TEST_F(RestoreTab, SelectionDialogDoubleClickChoosesAndCancelHandsBackNothing) {
    const auto bid = AddRun("/s");
    AddFolder(bid, "/s/");
    w->cmdSelBackup_Click();
    auto* dialog = w->findChild<frmSelBackup*>();
    ASSERT_NE(dialog, nullptr);
    dialog->CancelButton_Click();
    FlushDeletes();
    EXPECT_EQ(w->findChild<frmSelBackup*>(), nullptr);
    EXPECT_EQ(w->lblBid->text(), "lblBid");

    w->cmdSelBackup_Click();
    dialog = w->findChild<frmSelBackup*>();
    ASSERT_NE(dialog, nullptr);
    QTreeWidgetItem* run = dialog->tvBackups->topLevelItem(0)->child(0);
    const QRect rect = dialog->tvBackups->visualItemRect(run);
    QTest::mouseClick(dialog->tvBackups->viewport(), Qt::LeftButton, {}, rect.center());
    QTest::mouseDClick(dialog->tvBackups->viewport(), Qt::LeftButton, {}, rect.center());
    w->WaitForJob();
    FlushDeletes();
    EXPECT_EQ(w->findChild<frmSelBackup*>(), nullptr);
    EXPECT_EQ(w->lblBid->text(), QString::number(bid));
    EXPECT_EQ(Root()->text(0), "/s");
}

TEST_F(RestoreTab, SelectionDialogWithNoRunsOrNoCatalogue) {
    w->cmdSelBackup_Click();
    auto* dialog = w->findChild<frmSelBackup*>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->tvBackups->topLevelItemCount(), 0);
    EXPECT_TRUE(ui->boxes.empty());
    dialog->CancelButton_Click();
    FlushDeletes();

    std::filesystem::remove(Store::FromSettings().CataloguePath());
    w->cmdSelBackup_Click();
    ASSERT_EQ(ui->boxes.size(), 1u);
    EXPECT_EQ(ui->boxes[0].prompt, "frmSelBackup Error: Form_Load,DB not found");
    EXPECT_EQ(ui->boxes[0].title, "ARK");
    EXPECT_EQ(ui->boxes[0].style, kOkOnly | kCritical);
}

TEST_F(RestoreTab, ANonNumericRunIsRefused) {
    w->RunChosen(QString::number(DocsRun()));
    w->WaitForJob();
    ASSERT_EQ(Root()->text(0), "/Docs");
    w->RunChosen("lblBid");
    w->WaitForJob();
    EXPECT_EQ(ui->boxes.size(), 1u);
    EXPECT_EQ(Root()->text(0), "/Docs");  // the shown run stays as it was
}

// The chosen run's folders are read off the window's thread: with the catalogue held by another
// writer, the choice returns at once with the tab busy, and the tree shows the run once the
// catalogue is free again (on the window's thread the read would wait there, then show nothing).
TEST_F(RestoreTab, TheRunsFoldersAreReadOffTheWindowsThread) {
    const std::int32_t bid = DocsRun();
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(Store::FromSettings().CataloguePath().c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
    w->RunChosen(QString::number(bid));
    EXPECT_EQ(Tree()->topLevelItemCount(), 0);
    EXPECT_FALSE(w->cmdSelBackup->isEnabled());
    sqlite3_exec(holder, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    w->WaitForJob();
    ASSERT_EQ(Tree()->topLevelItemCount(), 1);
    EXPECT_EQ(Root()->text(0), "/Docs");
    EXPECT_NE(Node("/Docs/A/B/"), nullptr);
    EXPECT_NE(Node("/Docs/top.txt"), nullptr);
    EXPECT_TRUE(w->cmdSelBackup->isEnabled());
    EXPECT_TRUE(ui->boxes.empty());
}

// Opening a folder and checking one read its files off the window's thread too: while another
// connection holds the catalogue the gesture returns at once, the tab stays busy and a box
// clicked meanwhile springs back; once the catalogue is free the folder's files are there.
TEST_F(RestoreTab, AFoldersFilesAreReadOffTheWindowsThread) {
    const std::int32_t bid = DocsRun();
    w->RunChosen(QString::number(bid));
    w->WaitForJob();
    struct Gesture {
        const char* name;
        std::function<void()> act;
        bool expanded;
    };
    const Gesture gestures[] = {
        {"label click", [this] { ClickLabel("/Docs/A/", false); }, true},
        {"box click", [this] { Node("/Docs/A/")->setCheckState(0, Qt::Checked); }, false},
    };
    for (const Gesture& g : gestures) {
        SCOPED_TRACE(g.name);
        w->RunChosen(QString::number(bid));  // a fresh tree, A never opened
        w->WaitForJob();
        ASSERT_EQ(Node("/Docs/A/a1.doc"), nullptr);
        sqlite3* holder = nullptr;
        ASSERT_EQ(sqlite3_open(Store::FromSettings().CataloguePath().c_str(), &holder), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
        g.act();
        EXPECT_EQ(Node("/Docs/A/a1.doc"), nullptr);
        EXPECT_FALSE(w->cmdSelBackup->isEnabled());
        Node("/Docs/C/")->setCheckState(0, Qt::Checked);
        EXPECT_FALSE(Checked(Node("/Docs/C/")));
        sqlite3_exec(holder, "ROLLBACK;", nullptr, nullptr, nullptr);
        sqlite3_close(holder);
        w->WaitForJob();
        ASSERT_NE(Node("/Docs/A/a1.doc"), nullptr);
        EXPECT_NE(Node("/Docs/A/a2.zip"), nullptr);
        EXPECT_EQ(Node("/Docs/A/")->isExpanded(), g.expanded);
        EXPECT_EQ(Checked(Node("/Docs/A/a1.doc")), !g.expanded);
        EXPECT_EQ(Node("/Docs/C/c"), nullptr);
        EXPECT_TRUE(w->cmdSelBackup->isEnabled());
        EXPECT_TRUE(ui->boxes.empty());
    }
}

// The restore command's calculation reads the checked folders' files off the window's thread as
// well: while the catalogue is held the command has started (its button is Cancel) and waits; once
// free, the files of a checked folder never opened are restored.
TEST_F(RestoreTab, TheRestoresCalculationReadsOffTheWindowsThread) {
    const std::string real = At("real");
    WriteFile(real + "/sub/inner.txt", "inner");
    ErrHandler().SetDisplayMsgOnError(false);
    BackupJobOptions options;
    options.sources = {real};
    ASSERT_EQ(BackupJob(Ctx(), options).Run().exit, ExitCode::kOk);
    ErrHandler().SetDisplayMsgOnError(true);
    w->RunChosen(QString::fromStdString(
        QueryRows(Store::FromSettings().CataloguePath(), "SELECT MAX(bid) FROM Backups")[0][0]));
    w->WaitForJob();
    ClickBox(real + "/");  // checks sub below it without reading its files
    ASSERT_EQ(Node(real + "/sub/inner.txt"), nullptr);

    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(Store::FromSettings().CataloguePath().c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
    ui->folders.push_back(At("out"));
    w->cmdRestoreTo_Click();
    EXPECT_EQ(w->lblRestore->text().toStdString(), "Calculating files to restore");
    EXPECT_EQ(w->cmdRestore->text().toStdString(), "&Cancel");
    EXPECT_EQ(Node(real + "/sub/inner.txt"), nullptr);
    sqlite3_exec(holder, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    w->WaitForJob();
    EXPECT_EQ(w->lblRestore->text().toStdString(), "Restore complete");
    EXPECT_EQ(ReadFile(At("out/sub/inner.txt")), "inner");
    EXPECT_TRUE(ui->boxes.empty());
}

// ---- the contents tree ----

TEST(RestoreView, FileIconByExtension) {
    struct Case {
        const char* name;
        int image;
    };
    const Case cases[] = {
        {"Report.Txt", 16}, {"photo.jpeg", 3}, {"README", 3},         {"a.tar.gz", 3}, {"x.DOT", 15},
        {"s.pps", 14},      {"b.xlw", 13},     {"d.mde", 12},         {"p.bmp", 11},   {"v.vob", 10},
        {"m.ogg", 9},       {"i.html", 8},     {"f.ttf", 7},          {"s.msi", 6},    {"r.rar", 5},
        {"c.ocx", 4},       {"trailing.", 3},  {"Bob's file.ini", 4},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetFileIcon(c.name), c.image) << c.name;
}

TEST_F(RestoreTab, TreeOfFoldersWithStatusAndImages) {
    const auto bid = AddRun("/Docs");
    for (const char* folder : {"/Docs/", "/Docs/A/", "/Docs/A/B/"})
        AddFolder(bid, folder);
    std::vector<std::string> statuses;
    pump = [&] { statuses.push_back(w->lblRestore->text().toStdString()); };
    w->RunChosen(QString::number(bid));
    w->WaitForJob();

    ASSERT_EQ(Tree()->topLevelItemCount(), 1);
    QTreeWidgetItem* root = Root();
    EXPECT_EQ(root->text(0), "/Docs");
    EXPECT_EQ(Key(root), "/Docs/");
    EXPECT_TRUE(root->isExpanded());
    EXPECT_EQ(root->data(0, Qt::UserRole + 1).toInt(), 2);
    ASSERT_EQ(root->childCount(), 1);
    EXPECT_EQ(root->child(0)->text(0), "A");
    EXPECT_EQ(root->child(0)->data(0, Qt::UserRole + 1).toInt(), 1);
    ASSERT_EQ(root->child(0)->childCount(), 1);
    EXPECT_EQ(Key(root->child(0)->child(0)), "/Docs/A/B/");
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "Populating tree: 3 folders"), statuses.end());
    EXPECT_EQ(w->lblRestore->text(), "Ready");
    EXPECT_EQ(w->ImageList1->size(), 16u);
    EXPECT_EQ(w->ImageList1->at(0).availableSizes().value(0), QSize(16, 16));
}

TEST_F(RestoreTab, EightFoldersMoveTheBarToHundred) {
    const auto bid = AddRun("/e");
    for (const char* folder : {"/e/", "/e/1/", "/e/2/", "/e/3/", "/e/4/", "/e/5/", "/e/6/", "/e/7/"})
        AddFolder(bid, folder);
    std::vector<int> values;
    int last = w->XP_PB2->Value();
    pump = [&] {
        if (w->XP_PB2->Value() != last)
            values.push_back(last = w->XP_PB2->Value());
    };
    w->RunChosen(QString::number(bid));
    w->WaitForJob();
    EXPECT_EQ(values, (std::vector<int>{12, 25, 38, 50, 62, 75, 88, 100}));
    EXPECT_EQ(Root()->childCount(), 7);
}

TEST_F(RestoreTab, WholeDriveSourceAndOddNames) {
    const auto bid = AddRun("/");
    for (const char* folder : {"/", "/Bob's files/", "/Bob's files/ünï code/", "/a b/"})
        AddFolder(bid, folder);
    AddFile(bid, "/Bob's files/ünï code/it's here.txt", "x");
    w->RunChosen(QString::number(bid));
    w->WaitForJob();
    EXPECT_EQ(Key(Root()), "/");
    EXPECT_EQ(Root()->text(0), "/");
    ASSERT_NE(Node("/Bob's files/ünï code/"), nullptr);
    EXPECT_EQ(Node("/Bob's files/ünï code/")->text(0), "ünï code");
    ClickLabel("/Bob's files/ünï code/");
    ASSERT_NE(Node("/Bob's files/ünï code/it's here.txt"), nullptr);
    EXPECT_EQ(Node("/Bob's files/ünï code/it's here.txt")->text(0), "it's here.txt");
    // A file node shows its type's image, closed and selected alike.
    EXPECT_EQ(Node("/Bob's files/ünï code/it's here.txt")->data(0, Qt::UserRole + 1).toInt(), 16);
    EXPECT_EQ(Node("/Bob's files/ünï code/it's here.txt")->data(0, Qt::UserRole + 1).toInt(), 16);
}

TEST_F(RestoreTab, CheckingANeverOpenedFolderLoadsItsFilesAndChecksBelow) {
    RunLog().SetLogLevel(kLogTrace);
    w->RunChosen(QString::number(DocsRun()));
    w->WaitForJob();
    ClickBox("/Docs/A/");
    EXPECT_EQ(CheckEvents(), 1);  // states set from code raise no event of their own
    ASSERT_NE(Node("/Docs/A/a1.doc"), nullptr);
    EXPECT_TRUE(Checked(Node("/Docs/A/a1.doc")));
    EXPECT_TRUE(Checked(Node("/Docs/A/a2.zip")));
    EXPECT_EQ(Node("/Docs/A/a1.doc")->data(0, Qt::UserRole + 1).toInt(), 15);
    EXPECT_TRUE(Checked(Node("/Docs/A/B/")));
    EXPECT_EQ(Node("/Docs/A/B/b.mp3"), nullptr);  // the subfolder's own files are not loaded
    EXPECT_FALSE(Checked(Root()));                // nothing travels upwards
    EXPECT_FALSE(Checked(Node("/Docs/C/")));

    // Clearing a file changes nothing else; clearing the folder clears everything loaded below it.
    ClickBox("/Docs/A/a1.doc");
    EXPECT_TRUE(Checked(Node("/Docs/A/")));
    EXPECT_TRUE(Checked(Node("/Docs/A/a2.zip")));
    ClickBox("/Docs/A/");
    EXPECT_FALSE(Checked(Node("/Docs/A/a2.zip")));
    EXPECT_FALSE(Checked(Node("/Docs/A/B/")));
    EXPECT_EQ(CheckEvents(), 3);
}

TEST_F(RestoreTab, ClearedFileIsCheckedAgainWithItsFolderAndFilesLoadOnce) {
    w->RunChosen(QString::number(DocsRun()));
    w->WaitForJob();
    ClickLabel("/Docs/A/");
    EXPECT_TRUE(Node("/Docs/A/")->isExpanded());
    ASSERT_NE(Node("/Docs/A/a1.doc"), nullptr);
    ClickBox("/Docs/A/a1.doc");
    EXPECT_TRUE(Checked(Node("/Docs/A/a1.doc")));
    EXPECT_FALSE(Checked(Node("/Docs/A/")));  // nothing travels upwards
    ClickBox("/Docs/A/a1.doc");
    EXPECT_FALSE(Checked(Node("/Docs/A/a1.doc")));
    ClickBox("/Docs/A/");
    EXPECT_TRUE(Checked(Node("/Docs/A/a1.doc")));

    // An expanded folder's label click closes it with the closed-folder image; opening again adds nothing.
    ClickLabel("/Docs/A/");
    EXPECT_FALSE(Node("/Docs/A/")->isExpanded());
    EXPECT_EQ(Node("/Docs/A/")->data(0, Qt::UserRole + 1).toInt(), 1);
    ClickLabel("/Docs/A/");
    EXPECT_EQ(CountNodes("/Docs/A/a1.doc"), 1);
    EXPECT_EQ(Node("/Docs/A/")->childCount(), 3);
}

TEST_F(RestoreTab, MouseClickOnTheBoxIsACheckNotALabelClick) {
    RunLog().SetLogLevel(kLogTrace);
    w->RunChosen(QString::number(DocsRun()));
    w->WaitForJob();
    QTreeWidgetItem* c = Node("/Docs/C/");
    QStyleOptionViewItem option;
    option.initFrom(Tree());
    option.rect = Tree()->visualItemRect(c);
    option.features |= QStyleOptionViewItem::HasCheckIndicator;
    const QRect box = Tree()->style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, Tree());
    QTest::mouseClick(Tree()->viewport(), Qt::LeftButton, {}, box.center());
    w->WaitForJob();
    EXPECT_TRUE(Checked(c));
    EXPECT_EQ(CheckEvents(), 1);
    ASSERT_NE(Node("/Docs/C/c"), nullptr);  // loaded by the check
    EXPECT_TRUE(Checked(Node("/Docs/C/c")));
    EXPECT_FALSE(c->isExpanded());  // and not opened as a label click would
}

TEST_F(RestoreTab, AFolderOpensOnItsFirstClickAndTheRootShowsItsFiles) {
    w->RunChosen(QString::number(DocsRun()));
    w->WaitForJob();
    // The source folder's own files are there as soon as the tree is filled.
    ASSERT_NE(Node("/Docs/top.txt"), nullptr);
    EXPECT_EQ(Node("/Docs/top.txt")->parent(), Root());
    // C holds only a file: one click loads it and opens the folder.
    ClickLabel("/Docs/C/");
    ASSERT_NE(Node("/Docs/C/c"), nullptr);
    EXPECT_TRUE(Node("/Docs/C/")->isExpanded());
    EXPECT_TRUE(Tree()->visualItemRect(Node("/Docs/C/c")).isValid());
}

TEST_F(RestoreTab, PartlyCheckedFoldersAreDrawnPartialButKeepTheirOwnState) {
    w->RunChosen(QString::number(DocsRun()));
    w->WaitForJob();
    auto* delegate = qobject_cast<ContentsTreeDelegate*>(Tree()->itemDelegate());
    ASSERT_NE(delegate, nullptr);
    const QModelIndex rootIndex = Tree()->model()->index(0, 0);
    auto drawn = [&](const QModelIndex& index) { return delegate->OptionFor(index).checkState; };

    ClickLabel("/Docs/C/");
    ClickBox("/Docs/C/c");  // every loaded file of C checked, one by one
    QTreeWidgetItem* c = Node("/Docs/C/");
    EXPECT_EQ(c->checkState(0), Qt::Unchecked);  // never checked because its children are
    EXPECT_EQ(DrawnCheckState(c), Qt::PartiallyChecked);
    EXPECT_EQ(DrawnCheckState(Root()), Qt::PartiallyChecked);
    EXPECT_EQ(drawn(rootIndex), Qt::PartiallyChecked);
    EXPECT_EQ(DrawnCheckState(Node("/Docs/A/")), Qt::Unchecked);

    // The user's click on a box drawn partial checks the folder: its own state decides.
    MouseBox("/Docs/C/");
    EXPECT_EQ(c->checkState(0), Qt::Checked);
    EXPECT_EQ(DrawnCheckState(c), Qt::Checked);
    // A checked root with one file cleared below is drawn partial, and stays checked itself.
    ClickBox("/Docs/");
    ClickBox("/Docs/top.txt");
    EXPECT_EQ(Root()->checkState(0), Qt::Checked);
    EXPECT_EQ(drawn(rootIndex), Qt::PartiallyChecked);
    ClickBox("/Docs/top.txt");
    EXPECT_EQ(drawn(rootIndex), Qt::Checked);
    // And a click on it now clears everything, as its own state was checked.
    ClickBox("/Docs/top.txt");
    EXPECT_EQ(drawn(rootIndex), Qt::PartiallyChecked);
    MouseBox("/Docs/");
    EXPECT_EQ(Root()->checkState(0), Qt::Unchecked);
    EXPECT_EQ(drawn(rootIndex), Qt::Unchecked);
}

// ---- restoring ----

// A real run of a folder with an empty file, an empty folder and a dated file: checking the folder
// in the tree brings all of them back below another folder, with the recorded time.
TEST_F(RestoreTab, ACheckedFolderBringsBackItsEmptyFilesAndFoldersAndTheRecordedTimes) {
    const std::string real = At("real");
    std::filesystem::create_directories(real + "/empty/inner");
    WriteFile(real + "/dated.txt", "dated content");
    WriteFile(real + "/nothing", "");
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1500000000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (real + "/dated.txt").c_str(), times, 0), 0);
    ErrHandler().SetDisplayMsgOnError(false);
    BackupJobOptions options;
    options.sources = {real};
    ASSERT_EQ(BackupJob(Ctx(), options).Run().exit, ExitCode::kOk);
    ErrHandler().SetDisplayMsgOnError(true);
    const std::string bid =
        QueryRows(Store::FromSettings().CataloguePath(), "SELECT MAX(bid) FROM Backups")[0][0];
    w->RunChosen(QString::fromStdString(bid));
    w->WaitForJob();
    ASSERT_NE(Root(), nullptr);
    ClickBox(real + "/");
    ui->folders.push_back(At("out"));
    w->cmdRestoreTo_Click();
    w->WaitForJob();
    EXPECT_EQ(w->lblRestore->text(), "Restore complete");
    EXPECT_EQ(ReadFile(At("out/dated.txt")), "dated content");
    struct stat st {};
    ASSERT_EQ(::stat(At("out/dated.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
    EXPECT_TRUE(Exists(At("out/nothing")));
    EXPECT_TRUE(std::filesystem::is_directory(At("out/empty/inner")));
}

TEST_F(RestoreTab, RestoreBeforeARunIsShownDoesNothing) {
    w->cmdRestore_Click();
    w->WaitForJob();
    w->cmdRestoreTo_Click();
    w->WaitForJob();
    ASSERT_EQ(ui->boxes.size(), 2u);
    EXPECT_TRUE(ui->browseTitles.empty());
    EXPECT_EQ(w->lblRestore->text(), "Stat:");
}

class RestoreRun : public RestoreTab {
  protected:
    // A run of the real folder src with files at three levels.
    void SetUp() override {
        RestoreTab::SetUp();
        bid = AddRun(At("src"));
        for (const char* folder : {"src/", "src/A/", "src/A/B/", "src/C/"})
            AddFolder(bid, At(folder));
        for (const auto& [file, content] : Files())
            AddFile(bid, At(file), content);
        w->RunChosen(QString::number(bid));
        w->WaitForJob();
        ASSERT_NE(Root(), nullptr);
    }
    static std::vector<std::pair<std::string, std::string>> Files() {
        return {{"src/top.txt", "top"},
                {"src/A/a1 it's.doc", "a1"},
                {"src/A/a2.zip", std::string(100000, 'z')},
                {"src/A/B/b.mp3", "b"},
                {"src/C/c", "c"}};
    }
    std::string K(const std::string& relative) const { return At(relative); }
    void RestoreTo(const std::string& folder) {
        ui->folders.push_back(folder);
        w->cmdRestoreTo_Click();
        w->WaitForJob();
    }

    std::int32_t bid = 0;
};

TEST_F(RestoreRun, OnlyTheRootCheckedRestoresEveryFileBelowAnotherFolder) {
    ClickBox(K("src/"));
    std::vector<std::string> statuses;
    pump = [&] {
        const std::string s = w->lblRestore->text().toStdString();
        if (statuses.empty() || statuses.back() != s)
            statuses.push_back(s);
    };
    RestoreTo(At("out"));
    EXPECT_EQ(ui->browseTitles, std::vector<std::string>{"Select alternate folder to restore to"});
    for (const auto& [file, content] : Files())
        EXPECT_EQ(ReadFile(At("out/" + file.substr(4))), content) << file;
    EXPECT_FALSE(Exists(At("out/src")));
    EXPECT_EQ(w->lblRestore->text(), "Restore complete");
    ASSERT_GE(statuses.size(), 3u);
    EXPECT_EQ(statuses[0], "Calculating files to restore");
    EXPECT_EQ(statuses[1], "Restoring selected files");
    EXPECT_TRUE(ui->boxes.empty());
    EXPECT_TRUE(w->cmdRestore->isEnabled());
}

TEST_F(RestoreRun, CheckStatesDecideWhatIsRestored) {
    ClickLabel(K("src/A/"));
    ClickBox(K("src/A/a1 it's.doc"));  // a file checked by itself in an unchecked folder
    ClickBox(K("src/C/"));             // a checked folder in the unchecked root
    RestoreTo(At("out"));
    EXPECT_TRUE(Exists(At("out/A/a1 it's.doc")));
    EXPECT_FALSE(Exists(At("out/A/a2.zip")));
    EXPECT_FALSE(Exists(At("out/A/B/b.mp3")));
    EXPECT_TRUE(Exists(At("out/C/c")));
    EXPECT_FALSE(Exists(At("out/top.txt")));

    // The root checked, then one file cleared: B's files, never loaded, come in with the restore.
    ClickBox(K("src/"));
    EXPECT_EQ(Node(K("src/A/B/b.mp3")), nullptr);
    ClickBox(K("src/A/a2.zip"));
    RestoreTo(At("out2"));
    EXPECT_TRUE(Exists(At("out2/top.txt")));
    EXPECT_TRUE(Exists(At("out2/A/a1 it's.doc")));
    EXPECT_FALSE(Exists(At("out2/A/a2.zip")));
    EXPECT_TRUE(Exists(At("out2/A/B/b.mp3")));
    EXPECT_TRUE(Exists(At("out2/C/c")));
}

TEST_F(RestoreRun, RestoreToOwnPlaceAsksFirstAndReplaces) {
    ClickBox(K("src/"));
    ui->answers.push_back(kAnswerCancel);
    w->cmdRestore_Click();
    w->WaitForJob();
    ASSERT_EQ(ui->boxes.size(), 1u);
    EXPECT_EQ(ui->boxes[0].prompt, "ARK will overwrite any existing files with the same name. Is this OK?");
    EXPECT_EQ(ui->boxes[0].style, kOkCancel | kQuestion | kDefaultButton2);
    EXPECT_EQ(ui->boxes[0].title, "ARK - Hoardwell");
    EXPECT_FALSE(Exists(At("src/top.txt")));
    EXPECT_EQ(w->lblRestore->text(), "Ready");

    WriteFile(At("src/top.txt"), "changed since");
    ui->answers.push_back(kAnswerOk);
    w->cmdRestore_Click();
    w->WaitForJob();
    for (const auto& [file, content] : Files())
        EXPECT_EQ(ReadFile(At(file)), content) << file;
    EXPECT_EQ(w->lblRestore->text(), "Restore complete");

    // A cancelled folder choice restores nothing and leaves the status line.
    w->lblRestore->setText("x");
    w->cmdRestoreTo_Click();
    w->WaitForJob();
    EXPECT_EQ(w->lblRestore->text(), "x");
}

TEST_F(RestoreRun, FailuresEndInOneSummaryAndEachIsStillRecorded) {
    std::filesystem::remove(GetStoredFilePath(TheStore(), DigestOf("b") + ".ARK"));
    // Of the recorded size, so that only its digest tells the damage.
    WriteFile(GetStoredFilePath(TheStore(), DigestOf("c") + ".ARK"), "r");
    w->chkRestore->setChecked(true);
    ClickBox(K("src/"));
    ui->boxes.clear();
    RestoreTo(At("out"));

    EXPECT_NE(RunLogText().find("Failed to restore " + At("out/A/B/b.mp3")), std::string::npos);
    EXPECT_NE(ReadFile(ReportPath()).find("Error Number   : 10005"), std::string::npos);
    // One box at the end, not one per file: the count and the paths at backup time.
    ASSERT_EQ(ui->boxes.size(), 1u);
    const std::string summary = ui->boxes[0].prompt;
    EXPECT_EQ(summary.rfind("2 of 5 files could not be restored:\n", 0), 0u) << summary;
    EXPECT_NE(summary.find(K("src/A/B/b.mp3") + "\n"), std::string::npos) << summary;
    EXPECT_NE(summary.find(K("src/C/c") + " (failed verification)"), std::string::npos) << summary;
    EXPECT_EQ(ui->boxes[0].title, "ARK - Hoardwell");
    EXPECT_FALSE(Exists(At("out/C/c")));
    EXPECT_FALSE(Exists(At("out/A/B/b.mp3")));
    EXPECT_EQ(ReadFile(At("out/A/a2.zip")), std::string(100000, 'z'));  // the others are restored
    EXPECT_EQ(ReadFile(At("out/top.txt")), "top");
    EXPECT_EQ(w->lblRestore->text(), "Restore finished with problems: 2 of 5 files not restored");
    EXPECT_TRUE(ErrHandler().DisplayMsgOnError());  // the error handler shows its boxes again

    // Without "On Restore" the rotten copy is restored unchecked, as it stands.
    w->chkRestore->setChecked(false);
    ui->boxes.clear();
    RestoreTo(At("out2"));
    EXPECT_EQ(ReadFile(At("out2/C/c")), "r");
    ASSERT_EQ(ui->boxes.size(), 1u);
    EXPECT_EQ(ui->boxes[0].prompt.rfind("1 of 5 files could not be restored:\n", 0), 0u);
}

TEST_F(RestoreRun, ManyFailuresNameTheFirstFewPaths) {
    for (const auto& [file, content] : Files())
        std::filesystem::remove(GetStoredFilePath(TheStore(), DigestOf(content) + ".ARK"));
    AddFile(bid, At("src/C/d"), "d");
    AddFile(bid, At("src/C/e"), "e");
    std::filesystem::remove(GetStoredFilePath(TheStore(), DigestOf("d") + ".ARK"));
    ClickBox(K("src/"));
    ui->boxes.clear();
    RestoreTo(At("out"));
    ASSERT_EQ(ui->boxes.size(), 1u);
    const std::string summary = ui->boxes[0].prompt;
    EXPECT_EQ(summary.rfind("6 of 7 files could not be restored:\n", 0), 0u) << summary;
    EXPECT_NE(summary.find("and 1 more.\n"), std::string::npos) << summary;
    EXPECT_EQ(ReadFile(At("out/C/e")), "e");
}

TEST_F(RestoreRun, ProgressCountsFilesAndTheButtonCancelsBetweenFiles) {
    ClickBox(K("src/"));
    std::vector<std::string> counters;
    bool clicked = false;
    QString captionWhileRunning;
    pump = [&] {
        const std::string c = w->lblCounter->text().toStdString();
        if (counters.empty() || counters.back() != c)
            counters.push_back(c);
        if (!clicked && c == "Records: 2 of 5") {
            clicked = true;
            captionWhileRunning = w->cmdRestore->text();
            // The user's click on the button that now reads Cancel.
            QTest::mouseClick(w->cmdRestore, Qt::LeftButton);
        }
    };
    RestoreTo(At("out"));
    pump = nullptr;

    ASSERT_TRUE(clicked);
    EXPECT_EQ(captionWhileRunning, "&Cancel");
    EXPECT_NE(std::find(counters.begin(), counters.end(), "Records: 0 of 5"), counters.end());
    EXPECT_NE(std::find(counters.begin(), counters.end(), "Records: 1 of 5"), counters.end());
    // The click came while the window showed the second file done, before the job took the
    // third: the job stops there, and no other file is begun.
    EXPECT_EQ(w->lblCounter->text(), "Records: 2 of 5");
    int restored = 0;
    for (const auto& [file, content] : Files())
        restored += Exists(At("out/" + file.substr(4)));
    EXPECT_EQ(restored, 2);  // what was restored stays
    EXPECT_EQ(w->lblRestore->text(), "Restore cancelled: 2 of 5 files restored");
    EXPECT_TRUE(ui->boxes.empty());
    EXPECT_EQ(w->cmdRestore->text(), "&Restore");
    EXPECT_EQ(w->cmdRestore->toolTip(), "Commence restore");
    EXPECT_FALSE(w->RestoreRunning());

    // A full restore afterwards moves the bar to 100.
    RestoreTo(At("out2"));
    EXPECT_EQ(w->lblCounter->text(), "Records: 5 of 5");
    EXPECT_EQ(w->XP_PB2->Value(), 100);
    EXPECT_EQ(w->lblRestore->text(), "Restore complete");
}

TEST_F(RestoreRun, ARestoreTheJobRefusesSaysWhyAndWritesNothing) {
    // Nothing checked: no question of which files, and no "Restore complete" for nothing.
    RestoreTo(At("none"));
    EXPECT_EQ(w->lblRestore->text(), "Nothing to restore: no file is checked");
    EXPECT_TRUE(ui->boxes.empty());
    EXPECT_FALSE(Exists(At("none")));

    ClickBox(K("src/"));
    // Restored files inside the store would be taken for stored copies.
    RestoreTo(StorePath() + "/Restored");
    ASSERT_EQ(ui->boxes.size(), 1u);
    EXPECT_EQ(ui->boxes[0].prompt.rfind("Restore not run: ", 0), 0u) << ui->boxes[0].prompt;
    EXPECT_NE(ui->boxes[0].prompt.find("inside the backup store"), std::string::npos) << ui->boxes[0].prompt;
    EXPECT_EQ(ui->boxes[0].style, kOkOnly | kCritical);
    EXPECT_EQ(w->lblRestore->text(), "Restore not run");
    EXPECT_FALSE(Exists(StorePath() + "/Restored"));

    // Another job (a scheduled backup) holds the store: both commands leave every file alone.
    JobLock other(Store::FromSettings());
    ASSERT_TRUE(other.Held());
    ui->boxes.clear();
    RestoreTo(At("out"));
    ui->answers.push_back(kAnswerOk);
    w->cmdRestore_Click();
    w->WaitForJob();
    ASSERT_EQ(ui->boxes.size(), 3u);  // the refusal, the overwrite question, the refusal
    EXPECT_NE(ui->boxes[0].prompt.find("another ARK job"), std::string::npos) << ui->boxes[0].prompt;
    EXPECT_NE(ui->boxes[2].prompt.find("another ARK job"), std::string::npos) << ui->boxes[2].prompt;
    EXPECT_FALSE(Exists(At("out")));
    EXPECT_FALSE(Exists(At("src/top.txt")));
    EXPECT_EQ(w->cmdRestore->text(), "&Restore");
    EXPECT_TRUE(w->cmdRestore->isEnabled());
}

TEST_F(RestoreRun, ALinkInsideTheChosenFolderDoesNotLeadTheRestoreOutOfIt) {
    std::filesystem::create_directories(At("out"));
    std::filesystem::create_directories(At("elsewhere"));
    std::filesystem::create_directory_symlink(At("elsewhere"), At("out/A"));
    ClickBox(K("src/"));
    RestoreTo(At("out"));
    EXPECT_TRUE(std::filesystem::is_empty(At("elsewhere")));
    EXPECT_EQ(ReadFile(At("out/top.txt")), "top");
    EXPECT_EQ(ReadFile(At("out/C/c")), "c");
    EXPECT_NE(RunLogText().find("Failed to restore " + At("out/A/a2.zip")), std::string::npos);
    ASSERT_EQ(ui->boxes.size(), 1u);
    EXPECT_EQ(ui->boxes[0].prompt.rfind("3 of 5 files could not be restored:\n", 0), 0u)
        << ui->boxes[0].prompt;
    EXPECT_EQ(w->lblRestore->text(), "Restore finished with problems: 3 of 5 files not restored");
}

TEST_F(RestoreRun, RestoredFilesThatCannotBeMadeDurableAreNoCompleteRestore) {
    ClickBox(K("src/"));
    FaultScope faults;
    faults.Fail({FaultOp::kFsync, At("out"), 1, 0, EIO});
    RestoreTo(At("out"));
    EXPECT_GT(faults.Fired(), 0);
    EXPECT_EQ(w->lblRestore->text(), "Restore finished with problems: 0 of 5 files not restored");
    ASSERT_EQ(ui->boxes.size(), 1u);
    EXPECT_NE(ui->boxes[0].prompt.find("a disk sync failed"), std::string::npos) << ui->boxes[0].prompt;
    EXPECT_NE(RunLogText().find("Failed to sync restored files on "), std::string::npos);
}

TEST_F(RestoreRun, OnRestoreIsReadForEachFile) {
    // c is the fourth file the walk takes; its stored copy no longer holds its content.
    // Of the recorded size, so that only its digest tells the damage.
    WriteFile(GetStoredFilePath(TheStore(), DigestOf("c") + ".ARK"), "r");
    ClickBox(K("src/"));
    pump = [&] {
        if (w->lblCounter->text() == "Records: 1 of 5")
            w->chkRestore->setChecked(true);
    };
    RestoreTo(At("out"));
    pump = nullptr;
    ASSERT_EQ(ui->boxes.size(), 1u);
    EXPECT_EQ(ui->boxes[0].prompt.rfind(
                  "1 of 5 files could not be restored:\n" + K("src/C/c") + " (failed verification)\n", 0),
              0u)
        << ui->boxes[0].prompt;
    EXPECT_FALSE(Exists(At("out/C/c")));
}

}  // namespace
}  // namespace ark::test
