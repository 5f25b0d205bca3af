/*
 * Runs the SQLite catalogue wrapper against a real database file in a temporary folder and checks
 * the statements it builds, the result table and cursor, the Status of each call and transactions.
 * The fixture creates the schema on one connection and then connects db_, because the wrapper
 * learns the table names when it connects. A built statement takes its table, action, pairs and
 * conditions from setters and runs on Exec; the outcome is read from the Status, LastStatement,
 * RecordCount, Result or the cursor. Settings outlive Exec, so tests call Reset before describing
 * an unrelated statement.
 */
#include "catalogue/ado_sqlite.h"

#include <gtest/gtest.h>

#include <memory>

#include "catalogue/text_rules.h"
#include "log/error_handler.h"
#include "platform/events.h"
#include "platform/ui_ports.h"
#include "scripted_ui.h"
#include "test_support.h"

namespace ark {
namespace {

using test::TempDir;
using test::WriteFile;

// HostileValuesStayValues counts these five tables plus a heading row, so a table added here
// changes its expected 6. An INTEGER PRIMARY KEY left out of an insert is numbered by the engine,
// which gives the Setup rows sid 1 to 3, as the cursor test expects.
constexpr const char* kSchema =
    "CREATE TABLE Setup (sid INTEGER PRIMARY KEY, key TEXT, value TEXT);"
    "CREATE TABLE Backups (bid INTEGER PRIMARY KEY, source TEXT, datebk DATETIME);"
    "CREATE TABLE Files (fid INTEGER PRIMARY KEY, bid INTEGER, md5 TEXT, path TEXT, file TEXT, backup TEXT,"
    " size TEXT, filedate DATETIME);"
    "CREATE TABLE Sources (sid INTEGER PRIMARY KEY, source TEXT);"
    "CREATE TABLE Paths (pid INTEGER PRIMARY KEY, bid INTEGER, path TEXT);";

// A catalogue with the store's schema and a few Setup rows, connected afresh so that its table
// list knows the tables; scripted boxes and a counting event pump.
class AdoSqliteTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SetEventPump([this] { ++pumps_; });

        ADOSQLite create;
        // The second argument lets Connect create the file; without it, as for db_ below, the file
        // must already exist.
        ASSERT_TRUE(create.Connect(path_, true));
        create.SetAction(kActionRaw);
        ASSERT_TRUE(create.Exec(kSchema));
        const Status filled = create.Exec(
            "INSERT INTO Setup (key, value) VALUES ('Log', '3');"
            "INSERT INTO Setup (key, value) VALUES ('Limit', NULL);"
            "INSERT INTO Setup (key, value) VALUES ('Mode', 'x');");
        ASSERT_TRUE(filled) << filled.message();
        create.CloseConnection();
        ASSERT_TRUE(db_.Connect(path_));
    }
    // The pump handler captures this fixture, so it must be gone before the fixture is destroyed.
    void TearDown() override { SetEventPump({}); }

    // Runs a select of all of Setup (or a condition) and returns the row count.
    int SelectSetup(const std::string& where = "", const std::string& sort = "") {
        // An empty where or sort leaves its clause out. The select and its rows stay in db_
        // afterwards, so callers go on to read Field, Eof or Result.
        db_.Reset();
        db_.SetTable("Setup");
        db_.SetAction(kActionSelect);
        db_.SetWhere(where);
        db_.SetSort(sort);
        db_.Exec();
        return db_.RecordCount();
    }

    // Members are built in this order and destroyed in reverse: path_ and scripted_ need dir_ to
    // exist first, and the folder outlives the database object.
    TempDir dir_;
    std::string path_ = dir_ / "Backup.db";
    ADOSQLite db_;
    test::ScriptedUi scripted_{dir_ / "ARKERR.LOG"};
    ScriptedUiPorts* ui_ = scripted_.ports();
    int pumps_ = 0;
};

TEST_F(AdoSqliteTest, BuiltStatementTexts) {
    struct Case {
        int action;
        std::string table, where, sort;
        std::vector<std::pair<std::string, std::string>> pairs;
        std::string statement;
    };
    // The texts are compared to the letter, double spaces included. A sort is given to an update,
    // a delete and an insert as well, and must appear only in selects. A delete uses the names of
    // its pairs and drops their values.
    const Case cases[] = {
        {kActionSelect, "Setup", "", "", {}, "SELECT * FROM  Setup"},
        {kActionSelect,
         "Setup",
         "key = 'Log'",
         "sid DESC",
         {},
         "SELECT * FROM  Setup WHERE key = 'Log' ORDER BY sid DESC"},
        {kActionSelect, "Setup", "", "key", {}, "SELECT * FROM  Setup ORDER BY key"},
        {kActionUpdate,
         "Setup",
         "sid = 3",
         "key",
         {{"key", "1"}, {"value", "2"}},
         "UPDATE Setup SET key = 1, value = 2 WHERE sid = 3"},
        {kActionDelete, "Setup", "key = 'Log'", "key", {}, "DELETE  FROM Setup WHERE key = 'Log'"},
        {kActionDelete,
         "Setup",
         "",
         "",
         {{"key", "x"}, {"value", "y"}},
         "DELETE Setup.key, Setup.value FROM Setup"},
        {kActionInsert,
         "Paths",
         "",
         "pid",
         {{"bid", "5"}, {"path", "'\\x'"}},
         "INSERT INTO Paths (bid, path) SELECT 5, '\\x'"},
        {kActionInsert, "Paths", "", "", {}, "INSERT INTO Paths"},
        {kActionRaw, "Setup", "", "", {}, "PRAGMA user_version;"},
    };
    for (const auto& c : cases) {
        db_.Reset();
        db_.SetTable(c.table);
        db_.SetWhere(c.where);
        db_.SetSort(c.sort);
        db_.SetAction(c.action);
        for (const auto& [name, value] : c.pairs)
            db_.Field(name, value);
        // The text passed in is used only by the raw action; the other cases build their own. The
        // Status is left unchecked because the engine rejects some of these texts, such as an
        // insert without values, and LastStatement must hold the text even then.
        db_.Exec("PRAGMA user_version;");
        EXPECT_EQ(db_.LastStatement(), c.statement);
    }
}

TEST_F(AdoSqliteTest, StatementsHaveTheirEffect) {
    db_.Reset();
    db_.SetTable("Paths");
    db_.SetAction(kActionInsert);
    db_.Field("bid", "5");
    // Field puts its value into the statement as SQL, so a string has to go through SqlText to
    // become a literal, while the number 5 above can be passed bare.
    db_.Field("path", SqlText("/x/"));
    const Status inserted = db_.Exec();
    ASSERT_TRUE(inserted) << inserted.message();
    EXPECT_EQ(db_.LastRowID(), 1);
    EXPECT_EQ(db_.RecordCount(), 0);  // only a select sizes the result

    db_.Reset();
    db_.SetTable("Setup");
    db_.SetAction(kActionUpdate);
    db_.Field("value", SqlText("9"));
    db_.SetWhere("key = 'Log'");
    db_.Exec();
    EXPECT_EQ(SelectSetup("value = '9'"), 1);

    db_.Reset();
    db_.SetTable("Setup");
    db_.SetAction(kActionDelete);
    db_.SetWhere("key = 'Log'");
    const Status deleted = db_.Exec();
    ASSERT_TRUE(deleted) << deleted.message();
    // Three rows from SetUp less 'Log' leaves 'Limit' and 'Mode'.
    EXPECT_EQ(SelectSetup(), 2);

    // The insert without pairs is rejected by the engine.
    db_.Reset();
    db_.SetTable("Paths");
    db_.SetAction(kActionInsert);
    EXPECT_FALSE(db_.Exec());
}

TEST_F(AdoSqliteTest, ResultTableAndCursor) {
    ASSERT_EQ(SelectSetup("", "sid"), 3);
    EXPECT_EQ(db_.FieldCount(), 3);
    const auto& table = db_.Result();
    // One heading row plus three records, so record n is at index n, in step with the cursor,
    // which counts from 1.
    ASSERT_EQ(table.size(), 4u);
    EXPECT_EQ(table[0], (std::vector<std::string>{"sid", "key", "value"}));
    EXPECT_EQ(table[2], (std::vector<std::string>{"2", "Limit", ""}));  // NULL reads as empty text

    EXPECT_TRUE(db_.BOF());
    EXPECT_EQ(db_.Field(1), "1");
    EXPECT_EQ(db_.Field("key"), "Log");
    EXPECT_EQ(db_.Field("Key"), std::nullopt);  // names are case-sensitive
    // Columns count from 1 to FieldCount, here 3, so 0 and 4 both lie outside and give no value.
    EXPECT_EQ(db_.Field(0), std::nullopt);
    EXPECT_EQ(db_.Field(4), std::nullopt);

    std::vector<std::string> keys;
    while (!db_.Eof()) {
        keys.push_back(*db_.Field("key"));
        db_.MoveNext();
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"Log", "Limit", "Mode"}));
    EXPECT_EQ(db_.Idx(), 3);  // EOF put the cursor back on the last row
    EXPECT_FALSE(db_.BOF());

    // Positions outside 1 to 3 are ignored and the cursor stays where it was.
    db_.MoveAbs(0);
    EXPECT_EQ(db_.Idx(), 3);
    db_.MoveAbs(4);
    EXPECT_EQ(db_.Idx(), 3);
    db_.MoveAbs(2);
    EXPECT_EQ(db_.Field("key"), "Limit");
    // The first step goes from row 2 to row 1; the second has nowhere to go and stays there.
    db_.MovePrevious();
    db_.MovePrevious();
    EXPECT_EQ(db_.Idx(), 1);
    db_.MoveLast();
    EXPECT_EQ(db_.Field(2), "Mode");

    // Exec does not move the cursor.
    db_.Exec();
    EXPECT_EQ(db_.Idx(), 3);
}

// With no rows the column count is 0 as well, and Eof is true at once, so a loop on !Eof() never
// reads a field.
TEST_F(AdoSqliteTest, EmptySelect) {
    EXPECT_EQ(SelectSetup("key = 'none'"), 0);
    EXPECT_EQ(db_.FieldCount(), 0);
    EXPECT_TRUE(db_.Eof());
    EXPECT_EQ(db_.Idx(), 0);
    EXPECT_EQ(db_.Field(1), std::nullopt);
}

// Each call answers for itself: a failure is told by the call that failed, with the engine's
// words and kind, the next call's answer is its own, and nothing is reported or shown from here.
TEST_F(AdoSqliteTest, EachCallAnswersItsOwnFailure) {
    // A good select comes first so that the rejected one below has sizes it could spoil.
    ASSERT_EQ(SelectSetup(), 3);
    const int fields = db_.FieldCount();
    ErrHandler().SetCurrentOperation("the caller's step");
    db_.SetAction(kActionRaw);
    const Status missing = db_.Exec("SELECT * FROM NoSuchTable");
    EXPECT_FALSE(missing.ok());
    EXPECT_EQ(missing.message(), "no such table: NoSuchTable");
    EXPECT_EQ(missing.code(), StatusCode::kFailed);
    EXPECT_EQ(db_.RecordCount(), 3);  // a rejected statement leaves the sizes as they were
    EXPECT_EQ(db_.FieldCount(), fields);
    EXPECT_TRUE(db_.Exec("SELECT 1").ok());

    ADOSQLite a;
    const Status absent = a.Connect(dir_ / "missing.db");
    EXPECT_EQ(absent.message(), "DB not found");
    EXPECT_EQ(absent.code(), StatusCode::kNotFound);
    EXPECT_FALSE(test::Exists(dir_ / "missing.db"));
    EXPECT_EQ(a.Exec("SELECT 1").message(), "No database connection");

    // SQLite does not read the file's header on opening, so the bad content only shows when
    // Connect asks for the table list, hence the wording of the message.
    WriteFile(dir_ / "text.db", std::string(4096, 'n') + "not a database at all");
    ADOSQLite b;
    const Status notADatabase = b.Connect(dir_ / "text.db");
    EXPECT_EQ(notADatabase.message(), "Could not get table list: file is not a database");
    EXPECT_EQ(notADatabase.code(), StatusCode::kCorruption);

    // A table the connection does not know, and no text of the caller's: nothing to run.
    db_.Reset();
    db_.SetTable("Nowhere");
    db_.SetAction(kActionSelect);
    EXPECT_EQ(db_.Exec().message(), "No SQL statement");

    // A writer holding the catalogue: the kind says so, for a caller that would wait.
    ADOSQLite holder;
    ASSERT_TRUE(holder.Connect(path_));
    holder.SetAction(kActionRaw);
    // BEGIN IMMEDIATE takes the write lock before anything is written, yet readers still get in,
    // so the waiter can connect and load its table list. With its busy timeout at 0, its insert
    // then fails at once instead of waiting.
    ASSERT_TRUE(holder.Exec("BEGIN IMMEDIATE;"));
    ADOSQLite waiter;
    ASSERT_TRUE(waiter.Connect(path_));
    waiter.SetAction(kActionRaw);
    ASSERT_TRUE(waiter.Exec("PRAGMA busy_timeout = 0;"));
    const Status busy = waiter.Exec("INSERT INTO Sources (source) VALUES ('x');");
    EXPECT_EQ(busy.code(), StatusCode::kBusy) << busy.message();
    holder.Exec("ROLLBACK;");

    EXPECT_EQ(ErrHandler().CurrentOperation(), "the caller's step");
    EXPECT_TRUE(ui_->boxes.empty());
}

TEST_F(AdoSqliteTest, CreatedDatabaseKnowsItsTablesOnlyAfterReconnecting) {
    const std::string fresh = dir_ / "fresh.db";
    ADOSQLite a;
    ASSERT_TRUE(a.Connect(fresh, true));
    // No tables means not even a heading row; after the reconnect below the size is 2, the heading
    // "name" and "Setup".
    EXPECT_EQ(a.TableList().size(), 0u);
    a.SetAction(kActionRaw);
    ASSERT_TRUE(a.Exec("CREATE TABLE Setup (sid INTEGER PRIMARY KEY, key TEXT, value TEXT);"));
    a.SetTable("Setup");
    a.SetAction(kActionSelect);
    // Setup is in the file by now, but the list taken at Connect does not have it, so no statement
    // is built.
    EXPECT_EQ(a.Exec().message(), "No SQL statement");

    // Connecting again needs no CloseConnection first and reads the table list afresh.
    ASSERT_TRUE(a.Connect(fresh));
    a.Reset();
    a.SetTable("Setup");
    a.SetAction(kActionSelect);
    const Status selected = a.Exec();
    EXPECT_TRUE(selected) << selected.message();
    ASSERT_EQ(a.TableList().size(), 2u);
    EXPECT_EQ(a.TableList()[0][0], "name");
    EXPECT_EQ(a.TableList()[1][0], "Setup");
    EXPECT_TRUE(a.CloseConnection());
    // Closing a connection that is already closed counts as success.
    EXPECT_TRUE(a.CloseConnection());
    EXPECT_FALSE(a.Connected());
}

TEST_F(AdoSqliteTest, HostileValuesStayValues) {
    const std::string values[] = {
        "'",
        "Bob's",
        "a;b",
        "--c",
        "x'); DROP TABLE Setup; --",
        "'; DELETE FROM Setup; --",
        "\x01\x02\x7f\x80 binary-looking \x1b[0m",
        "bad utf-8 \xff\xfe\xc3",
        "caf\xc3\xa9 \xe2\x98\x83",
        " lead and trail ",
    };
    // Each value passes through SqlText twice, as the inserted literal and in the condition that
    // looks it up, and must then read back byte for byte.
    for (const auto& value : values) {
        db_.Reset();
        db_.SetTable("Setup");
        db_.SetAction(kActionInsert);
        db_.Field("key", SqlText("hostile"));
        db_.Field("value", SqlText(value));
        const Status inserted = db_.Exec();
        ASSERT_TRUE(inserted) << inserted.message();
        ASSERT_EQ(SelectSetup("value = " + SqlText(value)), 1) << value;
        EXPECT_EQ(db_.Field("value"), value);
    }
    EXPECT_EQ(SelectSetup("key = 'hostile'"), static_cast<int>(std::size(values)));
    // The three rows from SetUp are still there, which they would not be had the embedded DELETE
    // run; the table count below does the same for the DROP.
    EXPECT_EQ(SelectSetup("key <> 'hostile'"), 3);
    db_.SetAction(kActionRaw);
    db_.Exec("SELECT name FROM sqlite_master WHERE type='table'");
    EXPECT_EQ(db_.Result().size(), 6u);
}

TEST_F(AdoSqliteTest, RawTextRunsEveryStatement) {
    db_.Reset();
    db_.SetAction(kActionRaw);
    const Status ran = db_.Exec(
        "INSERT INTO Sources (source) VALUES ('a'); INSERT INTO Sources (source) VALUES ('b');"
        "SELECT source FROM Sources ORDER BY source; -- done");
    ASSERT_TRUE(ran) << ran.message();
    // The heading, 'a' and 'b': the rows come from the select, and the comment after it does not
    // clear them.
    ASSERT_EQ(db_.Result().size(), 3u);
    EXPECT_EQ(db_.Result()[2][0], "b");
    EXPECT_EQ(db_.RecordCount(), 0);  // sized only for Action 0
    EXPECT_EQ(db_.Field(1), "a");     // yet readable at the cursor
}

TEST_F(AdoSqliteTest, TransactionsAndJournal) {
    EXPECT_TRUE(db_.Begin());
    // The refused Begin leaves the first transaction open, so the Rollback below still has
    // something to undo and brings back all three rows.
    EXPECT_FALSE(db_.Begin());  // no nested transactions
    db_.Reset();
    db_.SetAction(kActionRaw);
    db_.Exec("DELETE FROM Setup;");
    EXPECT_EQ(SelectSetup(), 0);
    EXPECT_TRUE(db_.Rollback());
    EXPECT_EQ(SelectSetup(), 3);

    db_.SetAction(kActionRaw);
    db_.Exec("PRAGMA journal_mode;");
    ASSERT_EQ(db_.Result().size(), 2u);
    EXPECT_EQ(db_.Result()[1][0], "delete");  // start-up looks for the rollback journal
    // SQLite refuses VACUUM inside a transaction, so this also depends on the Rollback above
    // having ended it.
    const Status vacuumed = db_.Compress();
    EXPECT_TRUE(vacuumed) << vacuumed.message();
    EXPECT_EQ(db_.LastStatement(), "VACUUM;");
}

// The catalogue never runs the window's message loop: a click arriving inside a statement or a
// read would re-enter the window while the catalogue is half way through.
TEST_F(AdoSqliteTest, NoMessageLoopRunsInsideAStatementOrARead) {
    // Counting starts here, so that only the calls below matter: a select, reads by position and
    // by name, a pair being set and a prepared insert.
    pumps_ = 0;
    SelectSetup();
    db_.Field(1);
    db_.Field("key");
    db_.Field("bid", "1");
    const Status inserted = db_.InsertPrepared(
        "Setup", "key, value", {BoundValue{std::nullopt, "k"}, BoundValue{std::nullopt, "v"}});
    EXPECT_TRUE(inserted) << inserted.message();
    EXPECT_EQ(pumps_, 0);
}

}  // namespace
}  // namespace ark
