// A job's changes recorded on its connections and applied to another copy of the catalogue: the
// copy must then hold every row the catalogue holds, a change that cannot be known must be said
// (never a copy that is silently behind), a copy that is not the one the job started from must be
// refused whole, and the spool of changes must keep its order across drops.
#include "catalogue/changeset.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <thread>

#include "catalogue/statement.h"
#include "catalogue_rows.h"
#include "test_support.h"

namespace ark::test {
namespace {

// Every row of every table, with its rowid where it has one, table by table in name order.
Rows Everything(const std::string& path) {
    Rows all;
    for (const std::string& table :
         QueryColumn(path, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
        const bool rowid = QueryColumn(path, "SELECT count(*) FROM sqlite_master WHERE name = '" + table +
                                                 "' AND sql LIKE '%WITHOUT ROWID%'")[0] == "0";
        all.push_back({"table " + table});
        for (auto& row : QueryRows(path, std::string("SELECT ") + (rowid ? "rowid, " : "") + "* FROM \"" +
                                             table + "\" ORDER BY 1"))
            all.push_back(row);
    }
    return all;
}

class ChangesetTest : public ::testing::Test {
  public:
    void SetUp() override {
        WriteFile(db_, "");
        QueryRows(db_,
                  "CREATE TABLE Files (fid INTEGER PRIMARY KEY, bid INTEGER, md5 TEXT, file TEXT, size TEXT);"
                  "CREATE INDEX IDX_Files_1 ON Files (file);"
                  "CREATE TABLE Names (file TEXT PRIMARY KEY, name TEXT) WITHOUT ROWID;"
                  "CREATE TABLE Holds (source TEXT, path TEXT, bid INTEGER);"
                  "CREATE TABLE Setup (sid INTEGER PRIMARY KEY, key TEXT, value TEXT);"
                  "INSERT INTO Files (bid, md5, file, size) VALUES (1, 'a', '/a', '1'), (1, 'b', '/b', '2'), "
                  "(1, 'c', '/c', '3');"
                  "INSERT INTO Names VALUES ('/a', 'a');"
                  "INSERT INTO Holds VALUES ('/s', '/s/x', 1), ('/s', '/s/y', 1);");
        std::filesystem::copy_file(db_, copy_);
    }

    // Runs `sql` on a connection of the catalogue layer (so that a recorder sees it).
    void Write(const std::string& sql) {
        CatalogueConnection db;
        ASSERT_TRUE(db.Open(db_, CatalogueConnection::Mode::kReadWrite).ok());
        const Status done = db.Exec(sql);
        ASSERT_TRUE(done.ok()) << done.message();
    }

    TempDir dir_;
    std::string db_ = dir_ / "Backup.db";
    std::string copy_ = dir_ / "Backup.db.last";
};

TEST_F(ChangesetTest, TheChangesOfEveryConnectionBringTheCopyLevel) {
    ChangesetRecorder recorder(db_);
    ASSERT_TRUE(recorder.Active());
    // One connection opened before the recorder's job began its writes, attached by hand.
    CatalogueConnection early;
    ASSERT_TRUE(early.Open(db_, CatalogueConnection::Mode::kReadWrite).ok());
    recorder.Attach(early.Handle());
    ASSERT_TRUE(early.Exec("UPDATE Files SET size = '20' WHERE fid = 2;").ok());

    Write(
        "INSERT INTO Files (bid, md5, file, size) VALUES (2, 'd', '/d', '4');"
        "DELETE FROM Files WHERE fid = 1;"
        "INSERT INTO Names VALUES ('/d', 'd');"
        "UPDATE Names SET name = 'A' WHERE file = '/a';"
        "DELETE FROM Holds WHERE path = '/s/x';"
        "INSERT INTO Holds VALUES ('/t', '/t/z', 2);");
    // A transaction rolled back leaves nothing to apply.
    Write(
        "BEGIN; INSERT INTO Files (bid, md5, file, size) VALUES (9, 'z', '/z', '9'); "
        "UPDATE Files SET size = 'x' WHERE fid = 3; ROLLBACK;");
    // Read-only connections are never recorded, and cost nothing.
    CatalogueConnection reader;
    ASSERT_TRUE(reader.Open(db_, CatalogueConnection::Mode::kReadOnly).ok());

    std::string blob;
    const Status collected = recorder.Collect(blob);
    ASSERT_TRUE(collected.ok()) << collected.message();
    ASSERT_FALSE(blob.empty());
    ASSERT_NE(Everything(copy_), Everything(db_));
    const Status applied = ApplyChangesToFile(copy_, blob);
    ASSERT_TRUE(applied.ok()) << applied.message();
    EXPECT_EQ(Everything(copy_), Everything(db_));
    EXPECT_EQ(QueryRows(copy_, "PRAGMA integrity_check"), (Rows{{"ok"}}));

    // Once collected, the recorder is done: later changes are no longer taken for its job's.
    ASSERT_TRUE(early.Exec("UPDATE Files SET size = '21' WHERE fid = 2;").ok());
    EXPECT_FALSE(recorder.Collect(blob).ok());
}

TEST_F(ChangesetTest, TablesWithoutAKeyTravelRowByRowUnlessAUniqueIndexCouldDropRowsUnseen) {
    // A large table without a key of which the job changes three rows; one emptied and filled
    // again (the engine may empty a table without visiting its rows); and one with a unique index,
    // whose INSERT OR REPLACE deletes a row of another rowid without saying so.
    QueryRows(db_,
              "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 4999) "
              "INSERT INTO Holds SELECT '/big', '/big/' || i || hex(randomblob(8)), 1 FROM n;"
              "CREATE TABLE LastRun (pos INTEGER, what TEXT);"
              "INSERT INTO LastRun VALUES (0, 'a'), (1, 'b');"
              "CREATE TABLE Unique1 (v TEXT UNIQUE, n INTEGER);"
              "INSERT INTO Unique1 VALUES ('v', 1), ('w', 2);");
    std::filesystem::remove(copy_);
    std::filesystem::copy_file(db_, copy_);
    ChangesetRecorder recorder(db_);
    Write(
        "UPDATE Holds SET bid = 2 WHERE rowid = 10; DELETE FROM Holds WHERE rowid = 20;"
        "INSERT INTO Holds VALUES ('/t', '/t/new', 2);"
        "DELETE FROM LastRun; INSERT INTO LastRun VALUES (0, 'c');"
        "INSERT OR REPLACE INTO Unique1 VALUES ('v', 3); UPDATE Unique1 SET v = 'x' WHERE n = 3;");
    std::string blob;
    const Status collected = recorder.Collect(blob);
    ASSERT_TRUE(collected.ok()) << collected.message();
    // Holds whole would be some 200 KB.
    EXPECT_LT(blob.size(), 4096u);
    const Status applied = ApplyChangesToFile(copy_, blob);
    ASSERT_TRUE(applied.ok()) << applied.message();
    EXPECT_EQ(Everything(copy_), Everything(db_));
    EXPECT_EQ(QueryRows(copy_, "PRAGMA integrity_check"), (Rows{{"ok"}}));
}

TEST_F(ChangesetTest, ConnectionsOfSeveralThreadsAreRecordedWhileOtherRecordersComeAndGo) {
    // A backup's row writer and its stamp reader open and close their connections on threads of
    // their own, while recorders of other catalogues (another store's job) start and end.
    const std::string other = dir_ / "Other.db";
    WriteFile(other, "");
    QueryRows(other, "CREATE TABLE T (id INTEGER PRIMARY KEY, v TEXT);");
    ChangesetRecorder recorder(db_);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([this, t] {
            for (int i = 0; i < 20; ++i) {
                CatalogueConnection db;
                ASSERT_TRUE(db.Open(db_, CatalogueConnection::Mode::kReadWrite).ok());
                db.SetBusyTimeout(10000);
                const std::string n = std::to_string(t * 100 + i);
                ASSERT_TRUE(db.Exec("INSERT INTO Files (bid, md5, file, size) VALUES (5, 'm', '/t" + n +
                                    "', '1'); INSERT INTO Holds VALUES ('/t', '/t/" + n + "', 5);")
                                .ok());
            }
        });
    threads.emplace_back([other] {
        for (int i = 0; i < 20; ++i) {
            ChangesetRecorder passing(other);
            CatalogueConnection db;
            ASSERT_TRUE(db.Open(other, CatalogueConnection::Mode::kReadWrite).ok());
            ASSERT_TRUE(db.Exec("INSERT INTO T (v) VALUES ('x');").ok());
        }
    });
    for (std::thread& thread : threads)
        thread.join();
    std::string blob;
    const Status collected = recorder.Collect(blob);
    ASSERT_TRUE(collected.ok()) << collected.message();
    const Status applied = ApplyChangesToFile(copy_, blob);
    ASSERT_TRUE(applied.ok()) << applied.message();
    EXPECT_EQ(Everything(copy_), Everything(db_));
}

TEST_F(ChangesetTest, ChangesThatCannotBeKnownAreSaidAndNeverGivenAsComplete) {
    const struct {
        const char* what;
        void (*job)(ChangesetTest& t, ChangesetRecorder& recorder, CatalogueConnection& open);
    } cases[] = {
        {"a connection still inside a transaction",
         [](ChangesetTest&, ChangesetRecorder&, CatalogueConnection& open) {
             ASSERT_TRUE(open.Exec("BEGIN; UPDATE Files SET size = '5' WHERE fid = 1;").ok());
         }},
        {"a change of the schema",
         [](ChangesetTest& t, ChangesetRecorder&, CatalogueConnection&) {
             t.Write("CREATE TABLE Extra (id INTEGER PRIMARY KEY);");
         }},
        {"the job gave up recording",
         [](ChangesetTest& t, ChangesetRecorder& recorder, CatalogueConnection&) {
             recorder.GiveUp("a big compaction");
             t.Write("DELETE FROM Files;");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ChangesetRecorder recorder(db_);
        CatalogueConnection open;
        ASSERT_TRUE(open.Open(db_, CatalogueConnection::Mode::kReadWrite).ok());
        Write("UPDATE Files SET size = size || '+' WHERE fid = 2;");
        c.job(*this, recorder, open);
        std::string blob = "left";
        EXPECT_FALSE(recorder.Collect(blob).ok());
        EXPECT_TRUE(blob.empty());
        open.Exec("ROLLBACK;");
    }
    {
        // More rows changed than the recording may hold in memory (a table the session records:
        // rows carried by rowid hold a few runs of rowids however many there are).
        ChangesetRecorder small(db_, 64 * 1024);
        Write(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 4999) "
            "INSERT INTO Setup (key, value) SELECT 'k' || i, hex(randomblob(16)) FROM n;"
            "UPDATE Setup SET value = '2' WHERE key LIKE 'k%';");
        std::string blob;
        const Status held = small.Collect(blob);
        EXPECT_FALSE(held.ok());
        EXPECT_TRUE(blob.empty());
    }
    // More than the caller's limit: it would rather copy the whole file.
    ChangesetRecorder recorder(db_);
    Write("INSERT INTO Files (bid, md5, file, size) VALUES (3, hex(randomblob(100)), '/e', '1');");
    std::string blob;
    const Status big = recorder.Collect(blob, 64);
    EXPECT_FALSE(big.ok());
    EXPECT_NE(big.message().find("whole copy"), std::string::npos) << big.message();
}

TEST_F(ChangesetTest, ACopyThatIsNotWhereTheJobStartedIsRefusedAndLeftAsItWas) {
    std::filesystem::copy_file(db_, dir_ / "start.db");
    ChangesetRecorder recorder(db_);
    Write(
        "INSERT INTO Files (bid, md5, file, size) VALUES (3, 'd', '/d', '4');"
        "UPDATE Files SET size = '7' WHERE fid = 1; DELETE FROM Files WHERE fid = 3;"
        "UPDATE Names SET name = 'b' WHERE file = '/a';"
        "INSERT INTO Holds VALUES ('/u', '/u/1', 3);");
    std::string blob;
    ASSERT_TRUE(recorder.Collect(blob).ok());

    const struct {
        const char* what;
        const char* change;  // what makes the copy differ from the catalogue the job started from
    } cases[] = {
        {"a row the job changed differs", "UPDATE Names SET name = 'c' WHERE file = '/a';"},
        {"a row the job changed is gone", "DELETE FROM Files WHERE fid = 1;"},
        {"a row the job deleted is gone", "DELETE FROM Files WHERE fid = 3;"},
        {"a row the job added is there already",
         "INSERT INTO Files (fid, bid, md5, file, size) VALUES (4, 9, 'x', '/x', '1');"},
        {"a table is missing", "DROP TABLE Holds;"},
        {"a table has other columns", "DROP TABLE Holds; CREATE TABLE Holds (source TEXT, path TEXT);"},
        {"a keyed table has other columns", "ALTER TABLE Files DROP COLUMN size;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(copy_);
        std::filesystem::copy_file(dir_ / "start.db", copy_);
        QueryRows(copy_, c.change);
        const Rows before = Everything(copy_);
        EXPECT_FALSE(ApplyChangesToFile(copy_, blob).ok());
        EXPECT_EQ(Everything(copy_), before);
    }
    // Damaged changes are refused before anything is written.
    for (const std::string& bad : {blob.substr(0, blob.size() / 2), std::string("ARKJOB1") + '\0' + "W\x05",
                                   std::string("not changes at all")}) {
        std::filesystem::remove(copy_);
        std::filesystem::copy_file(dir_ / "start.db", copy_);
        const Rows before = Everything(copy_);
        EXPECT_FALSE(ApplyChangesToFile(copy_, bad).ok());
        EXPECT_EQ(Everything(copy_), before);
    }
}

TEST_F(ChangesetTest, TheSpoolKeepsEachJobsChangesInOrderUntilDropped) {
    EXPECT_FALSE(SpoolWanted(db_));
    QueryRows(db_,
              "INSERT INTO Setup (key, value) VALUES ('OffsiteEndpoint', 'http://127.0.0.1:1'), "
              "('OffsiteBucket', '');");
    EXPECT_FALSE(SpoolWanted(db_));
    QueryRows(db_, "UPDATE Setup SET value = 'b' WHERE key = 'OffsiteBucket';");
    EXPECT_TRUE(SpoolWanted(db_));

    ASSERT_TRUE(AppendSpool(db_, 3, 4, false, "four").ok());
    ASSERT_TRUE(AppendSpool(db_, 4, 5, true, "ignored").ok());
    ASSERT_TRUE(AppendSpool(db_, 5, 6, false, std::string("six\0six", 7)).ok());
    std::vector<SpoolEntry> entries;
    ASSERT_TRUE(ListSpool(db_, entries).ok());
    ASSERT_EQ(entries.size(), 3u);
    std::string blob;
    const std::string expected[] = {"four", "", std::string("six\0six", 7)};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].sequence, 4 + i);
        EXPECT_EQ(entries[i].before, static_cast<std::int64_t>(3 + i));
        EXPECT_EQ(entries[i].after, static_cast<std::int64_t>(4 + i));
        EXPECT_EQ(entries[i].whole, i == 1);
        ASSERT_TRUE(ReadSpoolEntry(entries[i], blob).ok());
        EXPECT_EQ(blob, expected[i]);
    }
    ASSERT_TRUE(DropSpool(db_, 5).ok());
    ASSERT_TRUE(ListSpool(db_, entries).ok());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].sequence, 6u);
    // A catalogue brought back from an older copy goes on from its own generation: the entries of
    // the history it no longer has are dropped, not mixed in.
    ASSERT_TRUE(AppendSpool(db_, 4, 5, false, "again").ok());
    ASSERT_TRUE(ListSpool(db_, entries).ok());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].sequence, 5u);
    ClearSpool(db_);
    EXPECT_FALSE(std::filesystem::exists(SpoolFolder(db_)));
}

TEST_F(ChangesetTest, TheGenerationGoesUpWithEachJobAndTravelsWithItsChanges) {
    std::int64_t generation = -1;
    ASSERT_TRUE(ReadGeneration(db_, generation).ok());
    EXPECT_EQ(generation, 0);
    {
        CatalogueConnection db;
        ASSERT_TRUE(db.Open(db_, CatalogueConnection::Mode::kReadWrite).ok());
        ASSERT_TRUE(RaiseGeneration(db.Handle(), generation).ok());
        EXPECT_EQ(generation, 1);
    }
    std::filesystem::remove(copy_);
    std::filesystem::copy_file(db_, copy_);
    ChangesetRecorder recorder(db_);
    {
        CatalogueConnection db;
        ASSERT_TRUE(db.Open(db_, CatalogueConnection::Mode::kReadWrite).ok());
        ASSERT_TRUE(RaiseGeneration(db.Handle(), generation).ok());
        EXPECT_EQ(generation, 2);
    }
    std::string blob;
    ASSERT_TRUE(recorder.Collect(blob).ok());
    ASSERT_TRUE(ApplyChangesToFile(copy_, blob).ok());
    ASSERT_TRUE(ReadGeneration(copy_, generation).ok());
    EXPECT_EQ(generation, 2);
}

}  // namespace
}  // namespace ark::test
