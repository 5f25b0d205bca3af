// The compaction's vacuum gives the catalogue's free pages back without needing its size again in
// free space: once rewritten whole (where there is room) it gives them back a budget at a time.
#include "catalogue/vacuum.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "catalogue_rows.h"
#include "test_support.h"

namespace ark::test {
namespace {

// A catalogue of a few megabytes of rows, most of them then deleted.
void FillAndEmpty(const std::string& db) {
    QueryRows(db,
              "CREATE TABLE IF NOT EXISTS Files (fid INTEGER PRIMARY KEY, bid INTEGER, file TEXT);"
              "CREATE INDEX IF NOT EXISTS IDX_Files_1 ON Files (file);"
              "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 19999) "
              "INSERT INTO Files (bid, file) SELECT i % 10, printf('/home/user/folder/%08d.txt', i) FROM n;"
              "DELETE FROM Files WHERE bid > 0;");
}

TEST(VacuumTest, FreePagesGoBackWithoutTheCatalogueSizeInFreeSpace) {
    TempDir dir;
    const std::string db = dir / "Backup.db";
    {
        sqlite3* created = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &created), SQLITE_OK);
        sqlite3_close(created);
    }
    FillAndEmpty(db);
    const auto filled = static_cast<std::int64_t>(std::filesystem::file_size(db));
    ASSERT_GT(filled, 1 << 20);

    VacuumResult result;
    // Not yet set for incremental vacuum, and no room for the one whole rewrite: left as it is.
    ASSERT_TRUE(VacuumWithinBudget(db, filled / 2, result).ok());
    EXPECT_EQ(result.kind, VacuumResult::Kind::kSkipped);
    EXPECT_GT(result.bytesNeeded, filled);
    EXPECT_EQ(static_cast<std::int64_t>(std::filesystem::file_size(db)), filled);

    // With room: rewritten once, and set for incremental vacuum from then on.
    ASSERT_TRUE(VacuumWithinBudget(db, 100 * filled, result).ok());
    EXPECT_EQ(result.kind, VacuumResult::Kind::kWhole);
    EXPECT_LT(result.bytesAfter, filled / 4);
    EXPECT_EQ(QueryRows(db, "PRAGMA auto_vacuum"), (Rows{{"2"}}));

    // From now on a disk with far less room than the catalogue still gets its free pages back.
    FillAndEmpty(db);
    const auto again = static_cast<std::int64_t>(std::filesystem::file_size(db));
    ASSERT_GT(again, 1 << 20);
    ASSERT_TRUE(VacuumWithinBudget(db, again / 8, result).ok());
    EXPECT_EQ(result.kind, VacuumResult::Kind::kIncremental);
    EXPECT_LT(result.bytesAfter, again / 4);
    EXPECT_EQ(QueryRows(db, "PRAGMA freelist_count"), (Rows{{"0"}}));
    EXPECT_EQ(QueryRows(db, "PRAGMA integrity_check"), (Rows{{"ok"}}));
    EXPECT_EQ(QueryRows(db, "SELECT count(*) FROM Files"),
              (Rows{{"4000"}}));  // both fillings keep their bid 0 rows
}

}  // namespace
}  // namespace ark::test
