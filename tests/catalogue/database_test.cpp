/*
 * Runs CDatabase against a real SQLite file: the fixture writes the tables through one connection,
 * closes it, then connects the object under test. Each test calls CDatabase and then reads the
 * file back through a separate connection, so an expected row has to be in the file and not just
 * in the object's memory. Outcomes are checked at three levels: the returned value or status, the
 * text of the last statement, and the stored rows. Expected failures must come back to the caller,
 * so the tests that look at the list of recorded boxes want it empty.
 */
#include "catalogue/database.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <regex>

#include "catalogue/text_rules.h"
#include "log/error_handler.h"
#include "platform/ui_ports.h"
#include "scripted_ui.h"
#include "test_support.h"

namespace ark {
namespace {

using test::TempDir;

// A catalogue with the store's tables and a CDatabase connected to it; scripted boxes.
class DatabaseTest : public ::testing::Test {
  protected:
    // The file has to exist before db_ connects, because CDatabase does not create a missing one.
    // ASSERT is used so that a broken setup stops the test instead of producing misleading
    // failures later.
    void SetUp() override {
        ADOSQLite create;
        ASSERT_TRUE(create.Connect(path_, true));
        create.SetAction(kActionRaw);
        const Status made = create.Exec(
            "CREATE TABLE Setup (sid INTEGER PRIMARY KEY, key TEXT, value TEXT);"
            "CREATE TABLE Backups (bid INTEGER PRIMARY KEY, source TEXT, datebk DATETIME);"
            "CREATE TABLE Files (fid INTEGER PRIMARY KEY, bid INTEGER, md5 TEXT, path TEXT, file TEXT,"
            " backup TEXT, size TEXT, filedate DATETIME);"
            "CREATE TABLE Paths (pid INTEGER PRIMARY KEY, bid INTEGER, path TEXT);");
        ASSERT_TRUE(made) << made.message();
        create.CloseConnection();
        db_.Connect(path_);
        ASSERT_TRUE(db_.Connected());
    }

    // Every row of a query through a connection of its own, cells joined by '|'.
    std::vector<std::string> Rows(const std::string& sql) {
        // Also used to run writes and schema changes, where the returned list is ignored. A
        // statement that fails is reported here but does not stop the calling test.
        ADOSQLite read;
        EXPECT_TRUE(read.Connect(path_));
        read.SetAction(kActionRaw);
        const Status ran = read.Exec(sql);
        EXPECT_TRUE(ran) << ran.message();
        std::vector<std::string> rows;
        // Index 0 of the result is not a data row, so a count(*) query gives one line here, not
        // two.
        for (std::size_t r = 1; r < read.Result().size(); ++r) {
            std::string line;
            // A NULL in the last column shows as a trailing bar, as the unset filedate does in
            // PathAndFileRecords.
            for (const auto& cell : read.Result()[r])
                line += (line.empty() ? "" : "|") + cell;
            rows.push_back(line);
        }
        return rows;
    }

    // Keep dir_ first: members are initialised in declaration order, and path_ and scripted_ build
    // their paths from it. Destruction runs in reverse, so db_ goes before the directory object
    // does.
    TempDir dir_;
    std::string path_ = dir_ / "Backup.db";
    CDatabase db_;
    test::ScriptedUi scripted_{dir_ / "ARKERR.LOG"};
    // Borrowed from scripted_, which owns it and therefore has to be declared earlier.
    ScriptedUiPorts* ui_ = scripted_.ports();
};

TEST_F(DatabaseTest, BackupRunsGetNewBidsAndTheRunDate) {
    const std::time_t before = std::time(nullptr);
    const std::int32_t first = db_.BackupRun("/home/Bob's files").value;
    const std::int32_t second = db_.BackupRun("/home/Bob's files").value;
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);
    // rfind with position 0 tests for a prefix, since the date that follows changes with each run.
    // The apostrophe is doubled in the statement but single in the stored row checked below.
    EXPECT_EQ(db_.Access().LastStatement().rfind(
                  "INSERT INTO Backups (bid, source, datebk) SELECT 2, '/home/Bob''s files', '", 0),
              0u);
    // One second of slack on each side absorbs rounding to whole seconds.
    EXPECT_GE(db_.RunDate(), before - 1);
    EXPECT_LE(db_.RunDate(), std::time(nullptr) + 1);

    const auto rows = Rows("SELECT bid, source, datebk FROM Backups ORDER BY bid");
    ASSERT_EQ(rows.size(), 2u);
    const std::regex form(R"(\d\|/home/Bob's files\|\d\d/\d\d/\d{4} \d\d:\d\d:\d\d)");
    EXPECT_TRUE(std::regex_match(rows[0], form)) << rows[0];
    EXPECT_TRUE(std::regex_match(rows[1], form)) << rows[1];
    EXPECT_TRUE(ui_->boxes.empty());
}

TEST_F(DatabaseTest, RunNumbersAreNeverGivenTwice) {
    // The newest run deleted: its number stays taken, and so do the rows a failed deletion left.
    ASSERT_EQ(db_.BackupRun("/a").value, 1);
    ASSERT_EQ(db_.BackupRun("/b").value, 2);
    // The highest bid in Backups is now 1, so counting from that table alone would hand out 2
    // again. LastBid in Setup still says 2, which makes the next number 3.
    Rows("DELETE FROM Backups WHERE bid = 2;");
    EXPECT_EQ(db_.BackupRun("/a").value, 3);
    EXPECT_EQ(Rows("SELECT value FROM Setup WHERE key = 'LastBid'"), (std::vector<std::string>{"3"}));

    // Catalogues made before LastBid was kept, or with runs left in some tables only.
    struct Case {
        const char* name;
        // SQL that seeds the case; an empty string means nothing is seeded.
        const char* rows;
        std::int32_t next;
    };
    // The expected number is one more than the highest bid found in LastBid or in a table with a
    // bid column, except for stamps that can no longer match a file. In the last case 30.5 counts
    // as 30 and gives 31, while text, NULL and -4 must not disturb the result. SQLite orders text
    // above numbers, so a plain max(bid) would pick 'abc'.
    const Case cases[] = {
        {"empty", "", 1},
        {"file rows of a deleted run", "INSERT INTO Files (bid, md5) VALUES (5, 'x');", 6},
        {"folder rows of a deleted run", "INSERT INTO Paths (bid, path) VALUES (7, '/p/');", 8},
        {"a table of our own",
         "CREATE TABLE Holds (bid INTEGER, path TEXT); INSERT INTO Holds VALUES (11, '/h');", 12},
        {"a name that needs quoting",
         "CREATE TABLE \"Odd\"\"name\" (bid INTEGER); INSERT INTO \"Odd\"\"name\" VALUES (13);", 14},
        // A file's stamp is read only with the Files row of its fid: stamps above the largest
        // fid could meet this run's rows, stamps below it never can.
        {"file stamps above every file row",
         "CREATE TABLE FileStamps (fid INTEGER PRIMARY KEY, bid INTEGER);"
         "INSERT INTO Files (fid, bid) VALUES (3, 2); INSERT INTO FileStamps VALUES (9, 15);",
         16},
        {"file stamps of removed rows below the largest fid",
         "CREATE TABLE FileStamps (fid INTEGER PRIMARY KEY, bid INTEGER);"
         "INSERT INTO Files (fid, bid) VALUES (10, 2); INSERT INTO FileStamps VALUES (4, 40);",
         3},
        {"LastBid only", "INSERT INTO Setup (key, value) VALUES ('LastBid', '20');", 21},
        {"odd values",
         "INSERT INTO Files (bid) VALUES ('abc'), (30.5), (NULL), (-4);"
         "INSERT INTO Setup (key, value) VALUES ('LastBid', 'junk');",
         31},
    };
    for (const Case& c : cases) {
        // Setup is emptied too, because a LastBid left by the previous case would raise the next
        // expected number.
        Rows(
            "DELETE FROM Backups; DELETE FROM Files; DELETE FROM Paths; DELETE FROM Setup;"
            "DROP TABLE IF EXISTS Holds; DROP TABLE IF EXISTS FileStamps;"
            "DROP TABLE IF EXISTS \"Odd\"\"name\";");
        if (*c.rows)
            Rows(c.rows);
        // A new object for each case, so that nothing db_ holds from the runs above can influence
        // the number.
        CDatabase fresh;
        fresh.Connect(path_);
        EXPECT_EQ(fresh.BackupRun("/src").value, c.next) << c.name;
        EXPECT_EQ(Rows("SELECT bid FROM Backups"), (std::vector<std::string>{std::to_string(c.next)}))
            << c.name;
        // Setup has no unique constraint on key, so the single expected row also shows that an
        // existing '20' or 'junk' was replaced and not joined by a second LastBid.
        EXPECT_EQ(Rows("SELECT value FROM Setup WHERE key = 'LastBid'"),
                  (std::vector<std::string>{std::to_string(c.next)}))
            << c.name;
    }
    EXPECT_TRUE(ui_->boxes.empty());
}

TEST_F(DatabaseTest, NoRunNumberLeftIsAFailure) {
    // This is the largest std::int32_t, so adding one would overflow. The run must be refused with
    // -1 and leave no row in Backups.
    Rows("INSERT INTO Files (bid) VALUES (2147483647);");
    const Result<std::int32_t> run = db_.BackupRun("/src");
    EXPECT_EQ(run.value, -1);
    EXPECT_EQ(run.status.message(), "no run number is left above 2147483647");
    EXPECT_TRUE(ui_->boxes.empty());
    EXPECT_EQ(Rows("SELECT count(*) FROM Backups"), (std::vector<std::string>{"0"}));
}

TEST_F(DatabaseTest, PathAndFileRecords) {
    db_.AddPath(7, "/docs/Bob's/");
    EXPECT_EQ(db_.Access().LastStatement(), "INSERT INTO Paths (bid, path) SELECT 7, '/docs/Bob''s/'");
    // The folder is not passed in: the path column is derived from the file name, up to and
    // including its last slash. A size made of digits goes into the statement unquoted.
    db_.AddBackupRecord(7, "0123abcd", "/docs/Bob's/it's; --x.txt", "/store/Files/01/23/0123abcd.ARK",
                        "1234");
    EXPECT_EQ(db_.Access().LastStatement(),
              "INSERT INTO Files (md5, file, backup, path, bid, size) SELECT '0123abcd', "
              "'/docs/Bob''s/it''s; --x.txt', "
              "'/store/Files/01/23/0123abcd.ARK', '/docs/Bob''s/', 7, 1234");
    EXPECT_EQ(Rows("SELECT bid, path FROM Paths"), (std::vector<std::string>{"7|/docs/Bob's/"}));
    EXPECT_EQ(
        Rows("SELECT md5, file, backup, path, bid, size, filedate FROM Files"),
        (std::vector<std::string>{
            "0123abcd|/docs/Bob's/it's; --x.txt|/store/Files/01/23/0123abcd.ARK|/docs/Bob's/|7|1234|"}));

    // A size that is not plain digits goes in as a text value, never as statement text.
    db_.AddBackupRecord(7, "ffff", "/docs/y", "/store/y", "1); DELETE FROM Paths; --");
    EXPECT_EQ(Rows("SELECT count(*) FROM Paths"), (std::vector<std::string>{"1"}));
    EXPECT_TRUE(ui_->boxes.empty());
}

TEST_F(DatabaseTest, DigestLookup) {
    // Two runs hold the same digest; both lookups answer with the file of the row added first.
    db_.AddBackupRecord(1, "aaaa", "/first", "/s/aaaa.ARK", "1");
    db_.AddBackupRecord(2, "aaaa", "/second", "/s/aaaa.ARK", "1");
    EXPECT_EQ(db_.GetFileFromMD5("aaaa"), "/first");
    EXPECT_EQ(db_.Access().LastStatement(), "SELECT * FROM  Files WHERE md5 = 'aaaa'");
    EXPECT_EQ(db_.LookupMD5("aaaa"), "/first");
    EXPECT_EQ(db_.GetFileFromMD5("bbbb"), "");
    EXPECT_EQ(db_.LookupMD5("bbbb"), std::string());
    // Pasted in unescaped, this text would make the condition true for every row and return
    // "/first". Quoted as a value it matches nothing.
    EXPECT_EQ(db_.LookupMD5("' OR '1'='1"), std::string());

    // A failed lookup is not "no row".
    ADOSQLite drop;
    ASSERT_TRUE(drop.Connect(path_));
    drop.SetAction(kActionRaw);
    ASSERT_TRUE(drop.Exec("DROP TABLE Files;"));
    // LookupMD5 separates the two outcomes: an empty string when no row matches, nullopt when the
    // query fails. GetFileFromMD5 gives an empty string for both, so its callers cannot tell them
    // apart.
    EXPECT_EQ(db_.LookupMD5("aaaa"), std::nullopt);
    EXPECT_EQ(db_.GetFileFromMD5("aaaa"), "");
}

TEST_F(DatabaseTest, FailuresShowTheEngineText) {
    ADOSQLite drop;
    ASSERT_TRUE(drop.Connect(path_));
    drop.SetAction(kActionRaw);
    ASSERT_TRUE(drop.Exec("DROP TABLE Paths; DROP TABLE Backups;"));

    // The run's writes answer the engine's words; the run that called them shows them.
    EXPECT_EQ(db_.AddPath(1, "/x/").message(), "no such table: Paths");
    const Result<std::int32_t> noBackups = db_.BackupRun("/src");
    EXPECT_EQ(noBackups.value, -1);
    EXPECT_EQ(noBackups.status.message(), "no such table: Backups");

    // Without the Setup table no number can be kept: no run either.
    Rows("CREATE TABLE Backups (bid INTEGER PRIMARY KEY, source TEXT, datebk DATETIME); DROP TABLE Setup;");
    EXPECT_TRUE(db_.Connect(path_));
    const Result<std::int32_t> noSetup = db_.BackupRun("/src");
    EXPECT_EQ(noSetup.value, -1);
    EXPECT_EQ(noSetup.status.message(), "no such table: Setup");
    // A run whose number could not be recorded must not leave its Backups row behind.
    EXPECT_EQ(Rows("SELECT count(*) FROM Backups"), (std::vector<std::string>{"0"}));
    EXPECT_TRUE(ui_->boxes.empty());

    // Each operation answers for itself: an earlier failure does not leak into it.
    EXPECT_TRUE(db_.Begin());
    // SQLite does not nest BEGIN, so the second call fails while the first transaction stays open.
    // The record and the commit that follow belong to that first transaction.
    EXPECT_FALSE(db_.Begin());
    EXPECT_TRUE(db_.AddBackupRecord(1, "cc", "/f", "/s/cc.ARK", "3"));
    EXPECT_TRUE(db_.Commit());
    // Read through another connection, which could not see the row had the commit not taken
    // effect.
    EXPECT_EQ(Rows("SELECT md5 FROM Files"), (std::vector<std::string>{"cc"}));
}

TEST_F(DatabaseTest, UnconnectedDoesNothing) {
    CDatabase none;
    none.Connect(dir_ / "missing.db");
    EXPECT_FALSE(none.Connected());
    // Without a connection the value is 0, unlike the -1 of a run that was tried and failed.
    EXPECT_EQ(none.BackupRun("/src").value, 0);
    EXPECT_EQ(none.AddPath(1, "/x/").message(), "No database connection");
    EXPECT_EQ(none.AddBackupRecord(1, "aa", "/f", "/s", "1").message(), "No database connection");
    EXPECT_EQ(none.GetFileFromMD5("aa"), "");
    EXPECT_EQ(none.LookupMD5("aa"), std::nullopt);
    EXPECT_EQ(none.Begin().message(), "No database connection");
    EXPECT_TRUE(ui_->boxes.empty());
    // Neither the failed connect nor the calls after it may leave an empty database file behind.
    EXPECT_FALSE(test::Exists(dir_ / "missing.db"));

    // Connecting again follows the new attempt.
    db_.Connect(dir_ / "missing.db");
    // A failed attempt drops the connection that worked before; db_ does not fall back to the old
    // catalogue.
    EXPECT_FALSE(db_.Connected());
    db_.Connect(path_);
    EXPECT_TRUE(db_.Connected());
}

}  // namespace
}  // namespace ark
