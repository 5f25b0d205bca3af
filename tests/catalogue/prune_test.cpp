// The compaction's prune of the rows of deleted runs: the same rows go as with one statement, but a
// step at a time, each with a journal within the budget.
#include "catalogue/prune.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdio>
#include <filesystem>

#include "catalogue/ado_sqlite.h"
#include "catalogue_rows.h"
#include "test_support.h"

namespace ark::test {
namespace {

constexpr int kRuns = 12, kFiles = 3000;

// A catalogue of the store's shape with kRuns runs of the same kFiles files, each with its stamp.
std::string MakeCatalogue(const TempDir& dir) {
    const std::string db = dir / "Backup.db";
    {
        ADOSQLite created;
        EXPECT_TRUE(created.Connect(db, true));
    }
    QueryRows(db,
              "CREATE TABLE Backups (bid INTEGER PRIMARY KEY, source TEXT, datebk DATETIME);"
              "CREATE TABLE Files (fid INTEGER PRIMARY KEY, bid INTEGER, md5 TEXT, path TEXT, file TEXT, "
              "backup TEXT, size TEXT, filedate DATETIME);"
              "CREATE TABLE Paths (pid INTEGER PRIMARY KEY, bid INTEGER, path TEXT);"
              "CREATE INDEX IDX_Files_1 ON Files (file);"
              "CREATE INDEX IDX_Files_2 ON Files (bid, path);"
              "CREATE INDEX IDX_Paths_1 ON Paths (bid);"
              "CREATE TABLE FileStamps (fid INTEGER PRIMARY KEY, bid INTEGER, device INTEGER, inode INTEGER, "
              "size INTEGER, mtime_ns INTEGER, ctime_ns INTEGER, mode INTEGER, uid INTEGER, gid INTEGER, "
              "xattrs INTEGER, holes INTEGER);");
    for (int run = 1; run <= kRuns; ++run) {
        const std::string bid = std::to_string(run);
        QueryRows(db,
                  "BEGIN; INSERT INTO Backups (bid, source) VALUES (" + bid +
                      ", '/home/user');"
                      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " +
                      std::to_string(kFiles) + ") INSERT INTO Files (bid, md5, path, file, size) SELECT " +
                      bid +
                      ", lower(hex(randomblob(16))), printf('/home/user/d%02d/', i % 50), "
                      "printf('/home/user/d%02d/file-%06d.txt', i % 50, i), 100 FROM n;"
                      "INSERT INTO FileStamps (fid, bid, device, inode, size) SELECT fid, bid, 1, fid, 100 "
                      "FROM Files WHERE bid = " +
                      bid + "; INSERT INTO Paths (bid, path) VALUES (" + bid + ", '/home/user/'); COMMIT;");
    }
    return db;
}

TEST(PruneTest, DeletedRunsGoAStepAtATimeWithinTheJournalBudget) {
    TempDir dir;
    const std::string db = MakeCatalogue(dir);
    // Every other run deleted, as purges of two sources would leave them; run 7 keeps nothing but
    // its Backups row.
    QueryRows(db, "DELETE FROM Backups WHERE bid % 2 = 1; DELETE FROM Files WHERE bid = 8;");
    const Rows kept = QueryRows(db, "SELECT count(*), sum(bid) FROM Files WHERE bid % 2 = 0");

    constexpr std::int64_t kBudget = 1 << 20;
    std::int64_t largestJournal = 0, calls = 0, lastDone = -1;
    PruneResult result;
    const Status done = PruneDeletedRuns(db, kBudget, result, [&](std::int64_t files, std::int64_t total) {
        ++calls;
        EXPECT_GT(files, lastDone);
        EXPECT_EQ(total, (kRuns / 2) * kFiles);
        lastDone = files;
        std::error_code error;
        const auto size = std::filesystem::file_size(db + "-journal", error);
        EXPECT_FALSE(error) << "no journal while a step's transaction is open";
        largestJournal = std::max<std::int64_t>(largestJournal, error ? 0 : static_cast<std::int64_t>(size));
    });
    ASSERT_TRUE(done.ok()) << done.message();
    EXPECT_EQ(result.runs, kRuns / 2);
    EXPECT_EQ(result.files, (kRuns / 2) * kFiles);
    EXPECT_EQ(result.steps, calls);
    EXPECT_GT(result.steps, kRuns / 2);  // more than one step a run
    EXPECT_GT(largestJournal, 0);
    EXPECT_LE(largestJournal, kBudget);

    EXPECT_EQ(QueryRows(db, "SELECT count(*) FROM Files WHERE bid % 2 = 1"), (Rows{{"0"}}));
    EXPECT_EQ(QueryRows(db, "SELECT count(*), sum(bid) FROM Files WHERE bid % 2 = 0"), kept);
    EXPECT_EQ(QueryRows(db, "SELECT count(*) FROM FileStamps WHERE fid NOT IN (SELECT fid FROM Files)"),
              (Rows{{std::to_string(kFiles)}}));  // run 8's: its Files rows went behind the prune's back
    EXPECT_EQ(QueryRows(db, "SELECT group_concat(bid) FROM Paths"), (Rows{{"2,4,6,8,10,12"}}));
    EXPECT_EQ(QueryRows(db, "PRAGMA integrity_check"), (Rows{{"ok"}}));

    // Nothing left to do: no step, nothing removed.
    ASSERT_TRUE(PruneDeletedRuns(db, kBudget, result).ok());
    EXPECT_EQ(result.steps, 0);
    EXPECT_EQ(result.files, 0);
}

// A backup run prunes, in its own transaction, the rows of deleted runs of its source folder by
// folder, then what is left of them when that is little; other sources' runs and runs beyond the
// limit a run takes wait.
TEST(PruneTest, ARunPrunesDeletedRunsOfItsSourceFolderByFolder) {
    TempDir dir;
    const std::string db = MakeCatalogue(dir);
    QueryRows(db,
              // Run 1, the oldest, of another source; runs 2 and 3 with folders gone from the source
              // since: a few rows of run 2, more than the budget of run 3.
              "UPDATE Files SET path = '/srv/', file = '/srv/f' || fid WHERE bid = 1;"
              "UPDATE Files SET path = '/home/user/old/', file = '/home/user/old/f' || fid "
              "  WHERE (bid = 2 AND fid % 300 = 0) OR (bid = 3 AND fid % 10 = 0);"
              "INSERT INTO Paths (bid, path) VALUES (3, '/home/user/old/');"
              "DELETE FROM Backups WHERE bid <= 4;");
    const Rows kept = QueryRows(db, "SELECT count(*), sum(fid) FROM Files WHERE bid > 4 OR bid IN (1, 4)");
    const Rows keptStamps = QueryRows(db, "SELECT count(*) FROM FileStamps WHERE bid > 4 OR bid IN (1, 4)");

    ADOSQLite conn;
    ASSERT_TRUE(conn.Connect(db));
    ASSERT_EQ(sqlite3_exec(conn.Handle(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    Status found;
    RunRowsPruner pruner(conn.Handle(), "/home/user/", 2, 100, found);
    ASSERT_TRUE(found.ok()) << found.message();
    ASSERT_TRUE(pruner.Active());
    for (int folder = 0; folder < 50; ++folder) {
        char name[32];
        std::snprintf(name, sizeof name, "/home/user/d%02d/", folder);
        const Status done = pruner.Folder(name);
        ASSERT_TRUE(done.ok()) << done.message();
    }
    const Status finished = pruner.Finish();
    ASSERT_TRUE(finished.ok()) << finished.message();
    EXPECT_TRUE(pruner.TransactionOpen());
    ASSERT_EQ(sqlite3_exec(conn.Handle(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);

    EXPECT_EQ(pruner.FilesRemoved(), kFiles + (kFiles - kFiles / 10));
    EXPECT_EQ(pruner.RunsFinished(), 1);
    EXPECT_EQ(QueryRows(db, "SELECT bid, count(*) FROM Files WHERE bid <= 4 GROUP BY bid"),
              (Rows{{"1", std::to_string(kFiles)},
                    {"3", std::to_string(kFiles / 10)},
                    {"4", std::to_string(kFiles)}}));
    EXPECT_EQ(QueryRows(db, "SELECT count(*), sum(fid) FROM Files WHERE bid > 4 OR bid IN (1, 4)"), kept);
    // The stamps of the rows that went, and only those; run 2's folders with its last rows.
    EXPECT_EQ(QueryRows(db, "SELECT count(*) FROM FileStamps WHERE fid NOT IN (SELECT fid FROM Files)"),
              (Rows{{"0"}}));
    EXPECT_EQ(QueryRows(db, "SELECT count(*) FROM FileStamps WHERE bid > 4 OR bid IN (1, 4)"), keptStamps);
    EXPECT_EQ(
        QueryRows(db, "SELECT group_concat(bid) FROM (SELECT bid FROM Paths WHERE bid <= 4 ORDER BY pid)"),
        (Rows{{"1,3,4,3"}}));
    EXPECT_EQ(QueryRows(db, "PRAGMA integrity_check"), (Rows{{"ok"}}));
}

}  // namespace
}  // namespace ark::test
