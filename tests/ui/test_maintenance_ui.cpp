// "Delete" and "Compact" on a real main window and store: the confirmations, what each changes,
// the busy cursor, lblAction and XP_PB3, and the unattended compaction steps.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <memory>
#include <string>
#include <vector>

#include "../maintenance/maint_fixture.h"
#include "platform/events.h"
#include "platform/ui_ports.h"
#include "ui/XP_ProgressBar.h"
#include "ui/frmMain.h"

namespace ark::test {
namespace {

constexpr const char* kDeleteQuestion =
    "This will permanently delete the backups of removed Sources. Ok to proceed?";
constexpr const char* kCompactQuestion = "This may take an extended amount of time. Ok to continue?";

// Each test gets a fresh store and a loaded window. A test queues its box answers in
// store.ui->answers, calls a click handler, then calls WaitForJob before checking, so that the
// checks see finished work. Boxes that were shown are read back from store.ui->boxes in order.
class MaintenanceUi : public ::testing::Test {
  protected:
    void SetUp() override {
        ErrHandler().SetDisplayMsgOnError(false);
        w = std::make_unique<frmMain>();
        ASSERT_EQ(w->Form_Load({}, false), -1);
        // Drops anything shown during loading, so box counts and indexes in the tests start at the
        // first confirmation.
        store.ui->boxes.clear();
        // The busy cursor must be up while the work runs.
        w->SetAfterJobEvent([this] { sawBusy = sawBusy || QApplication::overrideCursor() != nullptr; });
    }
    void TearDown() override {
        // The window goes first, while the store and the fixture captured by its job callback
        // still exist, and before error messages are turned back on.
        w.reset();
        ErrHandler().SetDisplayMsgOnError(true);
    }

    // Replaces the window's source list, which is what Delete compares the stored runs against.
    void List(const std::vector<std::string>& sources) {
        w->lstSources->clear();
        for (const std::string& s : sources)
            w->lstSources->addItem(QString::fromUtf8(s));
    }
    std::vector<std::string> Sources() const {
        return store.Column("SELECT source FROM Backups ORDER BY bid");
    }

    // A store after a purge: run 1 gone, its only copy an orphan, its shared copy still needed.
    void PurgedStore() {
        // Only run 2 gets a Backups row. Digest 1/aaaa is used by runs 1 and 2, while 2/bbbb is
        // used by run 1 alone, so compaction must keep the first stored file and remove the
        // second.
        store.AddRun("/a", 2);
        store.AddFileRow(1, Md5('1', "aaaa"));
        store.AddFileRow(1, Md5('2', "bbbb"));
        store.AddFileRow(2, Md5('1', "aaaa"));
        store.Put(store.StoredPath(Md5('1', "aaaa")));
        store.Put(store.StoredPath(Md5('2', "bbbb")));
    }

    // The window logs and reports through the program's log and handler.
    MaintFixture store{"store", TestSinks::Kind::kProgram};
    std::unique_ptr<frmMain> w;
    // Latched by the callback: one sighting is enough, and later events without the cursor cannot
    // clear it.
    bool sawBusy = false;
};

TEST_F(MaintenanceUi, DeleteRemovesRunsOfSourcesNotInTheWindowsList) {
    // The sources cover exact matching: /home/A differs from a listed source only in case and must
    // go, the apostrophe in bob's must survive any SQL quoting, and the repeated /home/a shows
    // that both its runs stay. Four runs become three.
    for (const char* s : {"/home/a", "/home/A", "/home/bob's", "/home/a"})
        store.AddRun(s);
    List({"/home/a", "/home/bob's"});
    store.ui->answers = {kAnswerOk};

    w->cmdManage_Click();

    w->WaitForJob();

    EXPECT_EQ(Sources(), (std::vector<std::string>{"/home/a", "/home/bob's", "/home/a"}));
    // Fatal on a mismatch, because the lines below index both boxes.
    ASSERT_EQ(store.ui->boxes.size(), 2u);
    EXPECT_EQ(store.ui->boxes[0].prompt, kDeleteQuestion);
    // The second button, Cancel, is the default, so a stray Enter does not delete.
    EXPECT_EQ(store.ui->boxes[0].style, kOkCancel | kCritical | kDefaultButton2);
    EXPECT_EQ(store.ui->boxes[1].prompt, "Delete complete. You should now run Compact");
    EXPECT_EQ(store.ui->boxes[1].style, kOkOnly | kInformation);
    for (const auto& box : store.ui->boxes)
        EXPECT_EQ(box.title, "ARK - Hoardwell");
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(MaintenanceUi, DeleteWithEverySourceListedChangesNothingButStillReports) {
    store.AddRun("/home/a");
    List({"/home/a"});
    store.ui->answers = {kAnswerOk};
    w->cmdManage_Click();
    w->WaitForJob();
    EXPECT_EQ(Sources(), std::vector<std::string>{"/home/a"});
    ASSERT_EQ(store.ui->boxes.size(), 2u);
    EXPECT_EQ(store.ui->boxes[1].prompt, "Delete complete. You should now run Compact");
}

TEST_F(MaintenanceUi, CancelAtEitherConfirmationChangesNothing) {
    PurgedStore();
    // An unlisted source gives Delete something to remove, just as the orphan gives Compact, so an
    // ignored Cancel would show.
    store.AddRun("/gone");
    List({"/a"});
    const std::string before = ReadFile(store.Db());
    // The first answer goes to Delete, the second to Compact.
    store.ui->answers = {kAnswerCancel, kAnswerCancel};

    w->cmdManage_Click();

    w->WaitForJob();
    w->cmdCompact_Click();
    w->WaitForJob();

    // One question per button and no completion report after either Cancel.
    ASSERT_EQ(store.ui->boxes.size(), 2u);
    EXPECT_EQ(store.ui->boxes[1].prompt, kCompactQuestion);
    EXPECT_EQ(store.ui->boxes[1].style, kOkCancel | kInformation | kDefaultButton2);
    // Compares the database file byte for byte, which catches more than a row count would.
    EXPECT_EQ(ReadFile(store.Db()), before);
    EXPECT_TRUE(Exists(store.StoredPath(Md5('2', "bbbb"))));
    // The step line says the press was heard.
    EXPECT_EQ(w->lblAction->text(), "Compact cancelled");
}

TEST_F(MaintenanceUi, CompactPrunesRemovesOrphansAndEndsAtOneHundred) {
    PurgedStore();
    store.ui->answers = {kAnswerOk};

    w->cmdCompact_Click();

    w->WaitForJob();

    EXPECT_EQ(store.Count("SELECT count(*) FROM Files WHERE bid = 1"), 0);
    EXPECT_TRUE(Exists(store.StoredPath(Md5('1', "aaaa"))));
    EXPECT_FALSE(Exists(store.StoredPath(Md5('2', "bbbb"))));
    EXPECT_EQ(w->lblAction->text(), "Del. unused files");
    EXPECT_EQ(w->XP_PB3->Value(), 100);
    EXPECT_TRUE(sawBusy);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    ASSERT_EQ(store.ui->boxes.size(), 2u);
    EXPECT_EQ(store.ui->boxes[1].prompt, "Compact process complete");
    EXPECT_EQ(store.ui->boxes[1].style, kOkOnly | kInformation);
    EXPECT_EQ(store.ui->boxes[1].title, "ARK - Hoardwell");
}

TEST_F(MaintenanceUi, UnattendedStepsShowNoBoxAndSetNoFinalValue) {
    PurgedStore();
    // Called directly with no answer queued and no WaitForJob, so the steps must be finished when
    // the call returns.
    w->RunCompactionSteps();
    EXPECT_FALSE(Exists(store.StoredPath(Md5('2', "bbbb"))));
    EXPECT_TRUE(store.ui->boxes.empty());
    EXPECT_EQ(w->lblAction->text(), "Del. unused files");
    // The button path ends at 100; run alone, the steps must leave the bar short of it.
    EXPECT_LT(w->XP_PB3->Value(), 100);
}

}  // namespace
}  // namespace ark::test
