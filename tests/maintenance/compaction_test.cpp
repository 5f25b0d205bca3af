// Deletion of removed sources, pruning, the orphan walk and the vacuum.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fstream>
#include <functional>

#include "maint_fixture.h"
#include "maintenance/compaction.h"

#include "files/file_copy.h"
#include "maintenance/purge.h"

namespace ark::test {
namespace {

// Records what the compaction shows.
struct RecordingProgress : CompactionProgress {
    std::vector<std::string> actions;
    std::vector<int> bars;
    void SetAction(const std::string& text) override { actions.push_back(text); }
    void SetBar(int value) override { bars.push_back(value); }
};

class CompactionTest : public ::testing::Test {
  protected:
    std::vector<std::string> Sources() const {
        return store.Column("SELECT source FROM Backups ORDER BY bid");
    }
    MaintFixture store;
};

TEST_F(CompactionTest, DeleteRemovedSourcesComparesExactText) {
    for (const char* source : {"/home/a", "/home/A", "/home/bob's", "/home/a", "/home/c"})
        store.AddRun(source);
    store.AddFileRow(1, Md5('1'));

    DeleteRemovedSources(store.Ctx(), {"/home/a", "/home/bob's", "/home/c"});
    EXPECT_EQ(Sources(), (std::vector<std::string>{"/home/a", "/home/bob's", "/home/a", "/home/c"}));

    DeleteRemovedSources(store.Ctx(), {"/home/c"});
    EXPECT_EQ(Sources(), (std::vector<std::string>{"/home/c"}));
    EXPECT_EQ(store.Count("SELECT count(*) FROM Files"), 1);  // rows wait for compaction
}

// A compaction given a context works on that store alone and logs to that log: the configured store (the
// fixture's) keeps its orphans, and the program's run log hears nothing.
TEST_F(CompactionTest, AJobGivenAContextWorksOnItsStoreAndLogsToItsLog) {
    const std::string configuredOrphan = store.Put(store.StoredPath(Md5('1')));
    const std::string other = store.At("other");
    ASSERT_TRUE(CreateStoreAt(other).ok());
    const std::string otherOrphan = store.Put(store.StoredPath(Md5('2'), other + "/Files"));
    const std::string programLog = store.RunLogText();

    CLogger log;
    log.SetLogFile(store.At("other.log"));
    ASSERT_TRUE(log.StartLogger());
    log.SetLogLevel(kLogTrace);
    CErrHandler errors;
    errors.SetDestination(store.At("other-ARKERR.LOG"));
    const EngineContext ctx{Store(other), log, errors};
    RunCompaction(ctx);
    log.StopLogger();

    EXPECT_FALSE(Exists(otherOrphan));
    EXPECT_TRUE(Exists(configuredOrphan));
    const std::string text = ReadFile(store.At("other.log"));
    for (const char* line : {"Pruning DB tree", "Running Integrity Check", "Kill orphans", "Vacuum DB"})
        EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
    EXPECT_EQ(store.RunLogText(), programLog);
}

TEST_F(CompactionTest, PruneRemovesRowsOfRunsThatAreGone) {
    store.AddRun("/a", 1);
    store.AddRun("/a", 2);
    store.AddFileRow(1, Md5('1'));
    store.AddFileRow(2, Md5('2'));
    store.AddFileRow(7, Md5('3'));  // a run that never had a row
    RecordingProgress progress;
    DeleteBackupRun(store.TheStore(), 1);
    PruneCatalogue(store.Ctx(), &progress);
    EXPECT_EQ(store.Column("SELECT DISTINCT bid FROM Files"), std::vector<std::string>{"2"});
    EXPECT_EQ(store.Column("SELECT DISTINCT bid FROM Paths"), std::vector<std::string>{"2"});
    EXPECT_EQ(progress.actions, std::vector<std::string>{"Pruning DB tree"});
    EXPECT_EQ(progress.bars, std::vector<int>{0});
}

// The compaction after a purge: what any remaining run needs stays, every other stored copy and
// temporary goes, and files that are neither stay.
TEST_F(CompactionTest, CompactAfterPurgeKeepsWhatAnyRunNeeds) {
    const std::string shared = Md5('1', "aaaa"), purgedOnly = Md5('2', "bbbb"), kept = Md5('3', "bbcc");
    store.AddRun("/a", 1);
    store.AddRun("/a", 2);
    store.AddRun("/b", 3);
    store.AddFileRow(1, shared);  // stored by the run that goes
    store.AddFileRow(1, purgedOnly);
    store.AddFileRow(3, shared);  // still needed by another source's run
    store.AddFileRow(2, kept);
    for (const std::string& md5 : {shared, purgedOnly, kept})
        store.Put(store.StoredPath(md5));
    const std::string unrelated = store.Put(store.Files() + "/bb/cc/holiday.jpg");
    const std::string hidden = store.Put(store.Files() + "/bb/cc/.hidden");
    const std::string temp = store.Put(store.Files() + "/bb/cc/.ark-tmp-123-456-1");
    const std::string tempOfKept = store.Put(store.Files() + "/bb/cc/" + TempFileName("host", 123, 1));

    PurgeSource(store.Ctx(), "/a", 1);  // run 1 goes
    RecordingProgress progress;
    RunCompaction(store.Ctx(), &progress);

    EXPECT_EQ(store.Count("SELECT count(*) FROM Files WHERE bid = 1"), 0);
    EXPECT_EQ(store.Count("SELECT count(*) FROM Paths WHERE bid = 1"), 0);
    EXPECT_TRUE(Exists(store.StoredPath(shared)));
    EXPECT_TRUE(Exists(store.StoredPath(kept)));
    EXPECT_FALSE(Exists(store.StoredPath(purgedOnly)));
    // bb/bb held only the orphan; bb still holds bb/cc, which is needed.
    EXPECT_FALSE(Exists(store.Files() + "/bb/bb"));
    EXPECT_TRUE(Exists(store.Files() + "/bb"));
    for (const std::string& path : {temp, tempOfKept})
        EXPECT_FALSE(Exists(path)) << path;
    for (const std::string& path : {unrelated, hidden})
        EXPECT_TRUE(Exists(path)) << path;
    EXPECT_EQ(progress.actions,
              (std::vector<std::string>{"Pruning DB tree", "Finding files", "Del. unused files"}));
    EXPECT_EQ(store.Count("PRAGMA freelist_count"), 0);  // vacuumed
}

TEST_F(CompactionTest, UnusedFoldersGoUpToTwoLevelsAndNeverAboveFiles) {
    const std::string orphan = Md5('4', "ccdd"), needed = Md5('5', "eeff");
    store.AddRun("/a", 1);
    store.AddFileRow(1, needed);
    store.Put(store.StoredPath(orphan));
    store.Put(store.StoredPath(needed));
    const std::string flatOrphan = store.Put(store.Files() + "/" + Md5('6', "ccdd") + ".ARK");  // lying flat
    const std::string beside =
        store.Put(store.Store() + "/Fi/keep.txt");  // what "Files" less 3 letters names

    EXPECT_TRUE(KillOrphans(store.Ctx()));

    EXPECT_FALSE(Exists(store.Files() + "/cc"));
    EXPECT_FALSE(Exists(flatOrphan));
    EXPECT_TRUE(Exists(store.StoredPath(needed)));
    EXPECT_TRUE(Exists(store.Files()));
    EXPECT_TRUE(Exists(beside));
}

TEST_F(CompactionTest, AFilesFolderHoldingOnlyOrphansGoesWhole) {
    store.Put(store.Files() + "/" + Md5('7') + ".ARK");
    store.Put(store.StoredPath(Md5('6')));
    EXPECT_TRUE(KillOrphans(store.Ctx()));
    EXPECT_FALSE(Exists(store.Files()));
    EXPECT_TRUE(Exists(store.Db()));
    EXPECT_TRUE(Exists(store.Logs()));
}

TEST_F(CompactionTest, EmptyFilesFolderLeavesTheBarAlone) {
    RecordingProgress progress;
    EXPECT_TRUE(KillOrphans(store.Ctx(), &progress));
    EXPECT_TRUE(progress.bars.empty());
    EXPECT_EQ(progress.actions, (std::vector<std::string>{"Finding files", "Del. unused files"}));
}

TEST_F(CompactionTest, BarFollowsThePositionBelowOneHundred) {
    store.AddRun("/a", 1);
    for (char c : {'1', '2', '3', '4'}) {
        store.AddFileRow(1, Md5(c));
        store.Put(store.StoredPath(Md5(c)));
    }
    RecordingProgress progress;
    KillOrphans(store.Ctx(), &progress);
    EXPECT_EQ(progress.bars, (std::vector<int>{50, 75}));
}

// Rows that record the stored copies under another path than the one the store is reached by (another
// mount point, a link, the older flat layout): nothing needed goes, whatever the LIKE test says.
TEST_F(CompactionTest, RecordedPathsElsewhereNeverCostANeededCopy) {
    const std::string a = Md5('1', "abcd"), b = Md5('2', "abce"), flat = Md5('3', "ffff");
    store.AddRun("/a", 1);
    for (const std::string& md5 : {a, b})
        store.AddFileRow(1, md5, store.StoredPath(md5, "/media/old/ARK/Files"));
    store.AddFileRow(1, flat, store.StoredPath(flat));  // recorded in the new layout, lying flat
    store.Put(store.StoredPath(a));
    store.Put(store.StoredPath(b));
    store.Put(store.Files() + "/" + flat + ".ARK");
    const std::string orphanBeside = store.Put(store.Files() + "/ab/cd/" + Md5('7', "abcd") + ".ARK");
    const std::string orphanAlone = store.Put(store.StoredPath(Md5('8', "ab99")));
    const std::string orphanFlat = store.Put(store.Files() + "/" + Md5('9', "f1") + ".ARK");

    EXPECT_TRUE(KillOrphans(store.Ctx()));

    for (const std::string& md5 : {a, b})
        EXPECT_TRUE(Exists(store.StoredPath(md5))) << md5;
    EXPECT_TRUE(Exists(store.Files() + "/" + flat + ".ARK"));
    EXPECT_FALSE(Exists(orphanBeside));
    EXPECT_FALSE(Exists(store.Files() + "/ab/99"));
    EXPECT_FALSE(Exists(orphanFlat));
    EXPECT_FALSE(Exists(orphanAlone));
}

TEST(CompactionPathTest, StoreReachedThroughALink) {
    MaintFixture store("real/store");
    const std::string a = Md5('1', "abcd");
    store.AddRun("/a", 1);
    store.AddFileRow(1, a);  // recorded under the real path
    store.Put(store.StoredPath(a));
    const std::string orphan = store.Put(store.Files() + "/ab/cd/" + Md5('9', "abcd") + ".ARK");
    std::filesystem::create_directory_symlink(store.Store(), store.At("link"));
    SaveRegSetting(kRegBackupPath, store.At("link"));

    EXPECT_TRUE(KillOrphans(store.Ctx()));
    EXPECT_TRUE(Exists(store.StoredPath(a)));
    EXPECT_FALSE(Exists(orphan));
}

// Files a link to a folder of a person's files (or anything else that is no stored copy under it):
// only what the store's layout names is deleted, and what was kept is said once.
TEST_F(CompactionTest, OnlyStoredCopiesAndTheStoresOwnTemporariesAreEverDeleted) {
    const std::string orphan = Md5('4', "ab12");
    std::filesystem::remove_all(store.Files());
    const std::string home = store.At("home");
    std::filesystem::create_directories(home);
    std::filesystem::create_directory_symlink(home, store.Files());
    const std::vector<std::string> kept = {
        store.Put(home + "/report.pdf"),
        store.Put(home + "/ab/12/notes.txt"),  // beside an orphan, in a folder no row needs
        store.Put(home + "/ab/12/" + orphan + ".ARK.damaged"),
        store.Put(home + "/.ark-tmp-mine"),
        store.Put(home + "/deadbeef.ARK"),
    };
    const std::vector<std::string> gone = {
        store.Put(home + "/ab/12/" + orphan + ".ARK"),
        store.Put(home + "/" + TempFileName("host", 7, 42)),
    };

    EXPECT_TRUE(KillOrphans(store.Ctx()));

    for (const std::string& path : kept)
        EXPECT_TRUE(Exists(path)) << path;
    for (const std::string& path : gone)
        EXPECT_FALSE(Exists(path)) << path;
    const std::string log = store.RunLogText();
    EXPECT_NE(log.find("Kept 5 files under Files that are not stored copies, such as "), std::string::npos)
        << log;
}

TEST_F(CompactionTest, NothingOutsideTheStoreIsTouchedThroughALink) {
    const std::string outside = store.Put(store.At("home/letter.txt"));
    std::filesystem::create_directory_symlink(store.At("home"), store.Files() + "/ab");
    EXPECT_TRUE(KillOrphans(store.Ctx()));
    EXPECT_TRUE(Exists(outside));
}

// LIKE ignores ASCII letter case and takes '_' for any one character; a folder under which a row's
// path lies by that rule is kept even when it holds no needed copy.
TEST(CompactionLikeTest, FolderCheckFollowsLikeRules) {
    MaintFixture store("usb_disk/Store");
    const std::string needed = Md5('1', "eeee");
    store.Put(store.StoredPath(needed));
    struct Case {
        std::string recorded;  // the folder a row records its copy in
        bool keptFolder;
    } cases[] = {
        {store.Files() + "/ab/cd", true},
        {store.At("USB_DISK/store/files/ab/cd"), true},
        {store.At("usbXdisk/Store/Files/ab/cd"), true},
        {store.At("usbdisk/Store/Files/ab/cd"), false},
        {store.At("usb_disk/Store/Files/ab/ce"), false},
    };
    for (const Case& c : cases) {
        store.Sql("DELETE FROM Backups; DELETE FROM Files; DELETE FROM Paths;");
        store.AddRun("/a", 1);
        store.AddFileRow(1, needed, c.recorded + "/" + needed + ".ARK");
        store.Put(store.Files() + "/ab/cd/" + Md5('2', "abcd") + ".ARK");
        EXPECT_TRUE(KillOrphans(store.Ctx()));
        EXPECT_FALSE(Exists(store.Files() + "/ab/cd/" + Md5('2', "abcd") + ".ARK"));
        EXPECT_EQ(Exists(store.Files() + "/ab/cd"), c.keptFolder) << c.recorded;
        EXPECT_EQ(IsFolderUnused(store.Ctx(), store.Files() + "/ab/cd"), !c.keptFolder) << c.recorded;
        EXPECT_TRUE(Exists(store.StoredPath(needed)));
    }
}

TEST_F(CompactionTest, IsFolderUnusedTakesApostrophesAsText) {
    store.AddRun("/a", 1);
    store.AddFileRow(1, Md5('1'), "/x/bob's/Files/11/11/x.ARK");
    EXPECT_FALSE(IsFolderUnused(store.Ctx(), "/x/bob's/Files"));
    EXPECT_TRUE(IsFolderUnused(store.Ctx(), "/x/bob's/Fil"));
    EXPECT_TRUE(store.ui->boxes.empty());
}

// Damages a record of a table of its own, so that the catalogue check fails while the tables the
// compaction works on stay usable: the record breaks the rule its table declares, as a record
// whose bytes were altered on the disk would.
void DamageARecord(const MaintFixture& store) {
    store.Sql(
        "CREATE TABLE Extra (x TEXT); INSERT INTO Extra VALUES ('key-001'); INSERT INTO Extra VALUES "
        "('key-002'); PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = 'CREATE TABLE Extra "
        "(x TEXT CHECK (x <> ''key-002''))' WHERE name = 'Extra'; PRAGMA writable_schema = OFF;");
}

// Alters the first `key` in the pages of `index` (made by `create`), so that the index no longer
// matches its table: the engine's full check finds that, its quick one does not.
void DamageAnIndex(const MaintFixture& store, const std::string& create, const std::string& index,
                   const std::string& key) {
    store.Sql(create);
    const int page = std::stoi(store.Column("PRAGMA page_size").at(0));
    const int root =
        std::stoi(store.Column("SELECT rootpage FROM sqlite_master WHERE name = '" + index + "'").at(0));
    std::string bytes = ReadFile(store.Db());
    const std::size_t at = bytes.find(key, static_cast<std::size_t>(root - 1) * page);
    ASSERT_NE(at, std::string::npos);
    ASSERT_LT(at, static_cast<std::size_t>(root) * page);
    bytes[at + 2] = bytes[at + 2] == 'z' ? 'y' : 'z';
    std::ofstream(store.Db(), std::ios::binary | std::ios::trunc) << bytes;
}

TEST_F(CompactionTest, AFailedIntegrityCheckTouchesNoFileButPrunesAndVacuums) {
    store.AddRun("/a", 1);
    store.AddFileRow(1, Md5('1'));
    store.AddFileRow(2, Md5('2'));
    const std::string orphan = store.Put(store.StoredPath(Md5('2')));
    DamageARecord(store);

    EXPECT_FALSE(KillOrphans(store.Ctx()));
    EXPECT_TRUE(Exists(orphan));

    RunCompaction(store.Ctx());
    EXPECT_TRUE(Exists(orphan));
    EXPECT_EQ(store.Count("SELECT count(*) FROM Files WHERE bid = 2"), 0);
    EXPECT_EQ(store.Count("PRAGMA freelist_count"), 0);
}

// The walk's check is the quick one, which does not compare indexes with their tables: what decides
// which file goes must come from the table itself. An index over the digests whose entry for a
// needed copy was altered takes that copy with it when the walk reads the index instead.
TEST_F(CompactionTest, AnIndexThatNoLongerMatchesItsTableDecidesNoDeletion) {
    store.AddRun("/a", 1);
    store.AddFileRow(1, Md5('1'));
    const std::string needed = store.Put(store.StoredPath(Md5('1')));
    DamageAnIndex(store, "CREATE INDEX IDX_Digests ON Files (md5, backup)", "IDX_Digests", Md5('1'));
    ASSERT_NE(store.Column("PRAGMA integrity_check").at(0), "ok");

    EXPECT_TRUE(KillOrphans(store.Ctx()));
    EXPECT_TRUE(Exists(needed));
}

// A writer's open transaction (a backup run) may hold rows for copies already stored: while it is open
// no copy is known to be an orphan.
TEST_F(CompactionTest, AnOpenWriteTransactionKeepsEveryFile) {
    const std::string pending = Md5('3', "1234");
    const std::string copy = store.Put(store.StoredPath(pending));
    const std::string junk = store.Put(store.Files() + "/12/34/junk");
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(store.Db().c_str(), &writer), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer,
                           ("BEGIN; INSERT INTO Backups (source, datebk) VALUES ('/a', 'x');"
                            "INSERT INTO Files (bid, md5, backup) VALUES (1, '" +
                            pending + "', '" + copy + "');")
                               .c_str(),
                           nullptr, nullptr, nullptr),
              SQLITE_OK);

    EXPECT_TRUE(KillOrphans(store.Ctx()));

    EXPECT_EQ(sqlite3_exec(writer, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(writer);
    EXPECT_TRUE(Exists(copy));
    EXPECT_TRUE(Exists(junk));
    EXPECT_NE(store.RunLogText().find("Stored files kept: the catalogue is in use"), std::string::npos);
}

// A run committed while the walk goes on (by another job, between two of its files) is seen before
// the next deletion.
TEST_F(CompactionTest, RowsCommittedDuringTheWalkAreSeen) {
    const std::string first = Md5('1', "0000"), later = Md5('2', "9999");
    store.AddRun("/a", 1);
    store.AddFileRow(1, first);
    store.Put(store.Files() + "/" + first + ".ARK");  // the start folder's files are listed first
    const std::string laterCopy = store.Put(store.StoredPath(later));
    store.Put(store.StoredPath(Md5('3', "0001")));  // an orphan that makes the walk read the catalogue

    int calls = 0;
    // The walk asks whether to stop after each file: the point between two files.
    struct Watch : CompactionProgress {
        bool walking = false;
        std::function<void()> betweenFiles;
        void SetAction(const std::string& text) override { walking = text == "Del. unused files"; }
        void SetBar(int) override {}
        bool StopRequested() const override {
            if (walking && betweenFiles)
                betweenFiles();
            return false;
        }
    } watch;
    watch.betweenFiles = [&] {
        if (++calls == 1)
            store.AddFileRow(1, later);  // after the first file
    };

    EXPECT_TRUE(KillOrphans(store.Ctx(), &watch));
    EXPECT_GE(calls, 2);
    EXPECT_TRUE(Exists(laterCopy));
}

}  // namespace
}  // namespace ark::test

namespace ark::test {
namespace {

// The stamps of a run go with the run, whichever way it goes: a purge, the deletion of a removed
// source, or the pruning of compaction (for runs whose rows were deleted by other means).
TEST_F(CompactionTest, StampsFollowTheRunsThroughPurgeDeleteAndPrune) {
    store.AddRun("/a", 1);
    store.AddRun("/a", 2);
    store.AddRun("/b", 3);
    store.AddRun("/c", 4);
    store.Sql(
        "CREATE TABLE Stamps (bid INTEGER, path TEXT, device INTEGER, inode INTEGER, size INTEGER, mtime_ns "
        "INTEGER, ctime_ns INTEGER, mode INTEGER, md5 TEXT);"
        "CREATE TABLE RunStamps (bid INTEGER PRIMARY KEY, start_ns INTEGER);");
    for (int bid = 1; bid <= 4; ++bid)
        store.Sql("INSERT INTO RunStamps VALUES (" + std::to_string(bid) +
                  ", 0);"
                  "INSERT INTO Stamps (bid, path, md5) VALUES (" +
                  std::to_string(bid) + ", '/x', NULL);");
    const auto bids = [&](const char* table) {
        return store.Column(std::string("SELECT group_concat(bid) FROM (SELECT bid FROM ") + table +
                            " ORDER BY bid)");
    };
    DeleteBackupRun(store.TheStore(), 1);
    EXPECT_EQ(bids("Stamps"), std::vector<std::string>{"2,3,4"});
    DeleteRemovedSources(store.Ctx(), {"/a", "/c"});
    EXPECT_EQ(bids("Stamps"), std::vector<std::string>{"2,4"});
    EXPECT_EQ(bids("RunStamps"), std::vector<std::string>{"2,4"});
    store.Sql("DELETE FROM Backups WHERE bid = 4;");
    RecordingProgress progress;
    PruneCatalogue(store.Ctx(), &progress);
    EXPECT_EQ(bids("Stamps"), std::vector<std::string>{"2"});
    EXPECT_EQ(bids("RunStamps"), std::vector<std::string>{"2"});
}

}  // namespace
}  // namespace ark::test
