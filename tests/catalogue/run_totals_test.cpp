// The listing of runs reads each run's totals from RunTotals instead of adding up Files: the figures
// must be the ones the rows give, for runs recorded before the table existed too, and a row that
// belongs to an earlier run of the same number must never be shown for a later one.
#include "catalogue/run_totals.h"

#include <gtest/gtest.h>

#include "catalogue_rows.h"
#include "test_support.h"

namespace ark::test {
namespace {

class RunTotalsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(access_.Connect(db_, true));
        QueryRows(db_,
                  "CREATE TABLE Backups (bid INTEGER PRIMARY KEY, source TEXT, datebk DATETIME);"
                  "CREATE TABLE Files (fid INTEGER PRIMARY KEY, bid INTEGER, md5 TEXT, path TEXT, file TEXT, "
                  "backup TEXT, size TEXT, filedate DATETIME);"
                  "CREATE INDEX IDX_Files_2 ON Files (bid, path);");
        ASSERT_TRUE(access_.Connect(db_));
    }
    // A run of `source` with files of the given sizes (as the backup writes them: digits, or text).
    void AddRun(std::int64_t bid, const std::string& source, const std::string& date,
                const std::vector<std::string>& sizes) {
        QueryRows(db_, "INSERT INTO Backups (bid, source, datebk) VALUES (" + std::to_string(bid) + ", '" +
                           source + "', '" + date + "');");
        for (const std::string& size : sizes)
            QueryRows(db_, "INSERT INTO Files (bid, md5, path, file, size) VALUES (" + std::to_string(bid) +
                               ", 'x', '/s/', '/s/f', " + size + ");");
    }
    // What the listing shows, as "bid source files bytes" lines.
    std::vector<std::string> Listed(const std::string& source = {}) {
        CatalogueConnection db;
        EXPECT_TRUE(db.Open(db_, CatalogueConnection::Mode::kReadOnly).ok());
        std::vector<RunSummary> runs;
        const Status read = LoadRunSummaries(db, source, runs);
        EXPECT_TRUE(read.ok()) << read.message();
        std::vector<std::string> lines;
        for (const RunSummary& run : runs)
            lines.push_back(std::to_string(run.bid) + " " + run.source + " " + run.date + " " +
                            std::to_string(run.files) + " " + std::to_string(run.bytes));
        return lines;
    }

    TempDir dir_;
    std::string db_ = dir_ / "Backup.db";
    ADOSQLite access_;
};

TEST_F(RunTotalsTest, KeptTotalsAreTheFilesRowsFiguresForOldAndNewRuns) {
    // Runs of a program that kept no totals, one of them without files.
    AddRun(1, "/a", "01/01/2024 00:00:00", {"10", "20"});
    AddRun(2, "/b", "02/01/2024 00:00:00", {});
    const std::vector<std::string> before = {"1 /a 01/01/2024 00:00:00 2 30", "2 /b 02/01/2024 00:00:00 0 0"};
    EXPECT_EQ(Listed(), before);  // worked out from Files, no table yet

    AddRun(3, "/a", "03/01/2024 00:00:00", {"5", "'7'", "'not a number'"});
    ASSERT_TRUE(RecordRunTotals(access_, 3).ok());
    // The run's own row and those of the older runs, filled in once.
    EXPECT_EQ(QueryRows(db_, "SELECT bid, files, bytes FROM RunTotals ORDER BY bid"),
              (Rows{{"1", "2", "30"}, {"2", "0", "0"}, {"3", "3", "12"}}));
    // Rows of Files the listing no longer reads cannot change what it says.
    QueryRows(db_, "UPDATE Files SET size = 1000");
    EXPECT_EQ(Listed("/a"),
              (std::vector<std::string>{"1 /a 01/01/2024 00:00:00 2 30", "3 /a 03/01/2024 00:00:00 3 12"}));
}

TEST_F(RunTotalsTest, ARowOfAnEarlierRunOfTheSameNumberIsNotUsed) {
    AddRun(1, "/a", "01/01/2024 00:00:00", {"10"});
    AddRun(2, "/a", "02/01/2024 00:00:00", {"10", "10"});
    ASSERT_TRUE(RecordRunTotals(access_, 2).ok());
    // The newest run deleted and its rows pruned, then its number given again by a program that
    // keeps no totals.
    QueryRows(db_, "DELETE FROM Backups WHERE bid = 2; DELETE FROM Files WHERE bid = 2;");
    AddRun(2, "/a", "05/01/2024 00:00:00", {"1", "1", "1"});
    EXPECT_EQ(Listed(),
              (std::vector<std::string>{"1 /a 01/01/2024 00:00:00 1 10", "2 /a 05/01/2024 00:00:00 3 3"}));
    // The next run that keeps them replaces the stale row.
    AddRun(3, "/a", "06/01/2024 00:00:00", {});
    ASSERT_TRUE(RecordRunTotals(access_, 3).ok());
    EXPECT_EQ(QueryRows(db_, "SELECT bid, files, bytes FROM RunTotals ORDER BY bid"),
              (Rows{{"1", "1", "10"}, {"2", "3", "3"}, {"3", "0", "0"}}));
}

}  // namespace
}  // namespace ark::test
