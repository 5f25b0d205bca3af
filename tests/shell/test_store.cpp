#include <sqlite3.h>
#include <sys/stat.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "log/error_handler.h"
#include "shell/run_log.h"
#include "shell/startup.h"
#include "shell/store.h"
#include "shell_fixture.h"

namespace ark::test {
namespace {

using StoreTest = ShellTest;

// Every file name in `folder` that begins with `prefix`.
std::vector<std::string> NamesStartingWith(const std::string& folder, const std::string& prefix) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0)
            names.push_back(name);
    }
    return names;
}

TEST_F(StoreTest, PathsFollowTheBackupPath) {
    EXPECT_EQ(Store::FromSettings().Folder(), "");
    EXPECT_EQ(Store::FromSettings().CataloguePath(), "");
    EXPECT_EQ(Store::FromSettings().FilesPath(), "Files");
    EXPECT_EQ(Store::FromSettings().LogsPath(), "Logs");
    EXPECT_FALSE(Store::FromSettings().Ready());

    SaveRegSetting(kRegBackupPath, "/media/usb/ARK/");
    EXPECT_TRUE(Store::FromSettings().Configured());
    EXPECT_EQ(Store::FromSettings().CataloguePath(), "/media/usb/ARK/db/Backup.db");
    EXPECT_EQ(Store::FromSettings().FilesPath(), "/media/usb/ARK/Files");
    EXPECT_EQ(Store::FromSettings().LogsPath(), "/media/usb/ARK/Logs");
    EXPECT_EQ(Store::FromSettings().JournalPath(), "/media/usb/ARK/db/Backup.db-journal");
}

// Two stores side by side, neither of them the configured one: every path and check follows the
// Store's own folder, never the registry stand-in or the override.
TEST_F(StoreTest, AStoreAnswersForItsOwnFolderWhateverTheSettingsSay) {
    const std::string configured = UseStore("configured");
    ASSERT_TRUE(CreateStoreAt(configured).ok());
    const Store other(dir_ / "other/");
    const Store absent(dir_ / "absent");
    ASSERT_TRUE(CreateStoreAt(other.Folder()).ok());

    const std::string root = dir_ / "other";
    EXPECT_EQ(other.DbFolder(), root + "/db");
    EXPECT_EQ(other.CataloguePath(), root + "/db/Backup.db");
    EXPECT_EQ(other.FilesPath(), root + "/Files");
    EXPECT_EQ(other.LogsPath(), root + "/Logs");
    EXPECT_EQ(other.JournalPath(), root + "/db/Backup.db-journal");
    EXPECT_EQ(other.SafetyCopyPath(), root + "/db/Backup.db.last");
    EXPECT_EQ(other.JobLockPath(), root + "/db/job.lock");
    EXPECT_EQ(other.JobStatePath(), root + "/db/job.state");
    const std::string md5 = "0123456789abcdef0123456789abcdef";
    EXPECT_EQ(other.StoredPlace(md5), root + "/Files/01/23/" + md5 + ".ARK");
    EXPECT_EQ(other.LegacyStoredPlace(md5), root + "/Files/" + md5 + ".ARK");

    EXPECT_TRUE(other.Ready());
    EXPECT_TRUE(other.CheckCatalogueForWrite(kCatalogueWaitMs, true).ok());
    ASSERT_TRUE(other.WriteSafetyCopy().ok());
    EXPECT_TRUE(std::filesystem::exists(other.SafetyCopyPath()));
    EXPECT_FALSE(std::filesystem::exists(configured + "/db/Backup.db.last"));

    const Status notThere = absent.CheckReady();
    EXPECT_EQ(notThere.code(), StatusCode::kNotReady);
    EXPECT_NE(notThere.message().find("is not there"), std::string::npos) << notThere.message();
    EXPECT_EQ(absent.CheckCatalogueForWrite(kCatalogueWaitMs, true).code(), StatusCode::kNotFound);

    // The settings name their store.
    EXPECT_EQ(Store::FromSettings(), Store(configured));

    // No store configured: the paths the program always answered, and every check says so.
    const Store none;
    EXPECT_FALSE(none.Configured());
    EXPECT_EQ(none.CataloguePath(), "");
    EXPECT_EQ(none.JobLockPath(), "");
    EXPECT_EQ(none.FilesPath(), "Files");
    EXPECT_EQ(none.CheckReady().code(), StatusCode::kNotReady);
    EXPECT_EQ(none.WriteSafetyCopy().code(), StatusCode::kNotReady);
}

// The kinds a job acts on: a damaged, a read-only and a busy catalogue each say which they are.
TEST_F(StoreTest, TheCatalogueCheckNamesTheKindOfFault) {
    const Store store(UseStore());
    ASSERT_TRUE(CreateStoreAt(store.Folder()).ok());
    {
        // Another connection holds the write lock for the whole check.
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open(store.CataloguePath().c_str(), &other), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
        EXPECT_EQ(store.CheckCatalogueForWrite(50, false).code(), StatusCode::kBusy);
        sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(other);
    }
    WriteFile(store.CataloguePath(), std::string(4096, 'x'));
    const Status damaged = store.CheckCatalogueForWrite(kCatalogueWaitMs, true);
    EXPECT_EQ(damaged.code(), StatusCode::kCorruption) << damaged.message();
}

TEST_F(StoreTest, DriveIsReadyOnlyWhenThePathHoldsACatalogue) {
    std::filesystem::create_directories(dir_ / "mounted/ARK/db");
    WriteFile(dir_ / "mounted/ARK/db/Backup.db", "");
    std::filesystem::create_directories(dir_ / "emptymount/ARK");  // an unplugged disk's mount point
    WriteFile(dir_ / "afile", "x");
    const struct {
        std::string path;
        bool ready;
        const char* reason;
    } cases[] = {
        {dir_ / "mounted/ARK", true, ""},
        {dir_ / "mounted/ARK/", true, ""},
        {dir_ / "emptymount/ARK", false, "holds no ARK catalogue"},
        {dir_ / "mounted/new", false, "is not there"},  // its volume is there, the store is not
        {dir_ / "unplugged/ARK/", false, "is not there"},
        {dir_ / "afile", false, "is a file, not a folder"},
        {"", false, "No backup store is configured"},
    };
    for (const auto& c : cases) {
        SaveRegSetting(kRegBackupPath, c.path);
        EXPECT_EQ(Store::FromSettings().Ready(), c.ready) << c.path;
        const Status status = Store::FromSettings().CheckReady();
        EXPECT_EQ(status.ok(), c.ready) << c.path;
        EXPECT_NE(status.message().find(c.reason), std::string::npos) << c.path << ": " << status.message();
    }
}

TEST_F(StoreTest, CreateStoreBuildsTheFoldersTheSchemaAndTheVersionOnce) {
    const std::string store = UseStore();
    ASSERT_TRUE(CreateStore(Store::FromSettings(), ErrHandler()));
    for (const char* folder : {"", "/db", "/Files", "/Logs"})
        EXPECT_TRUE(std::filesystem::is_directory(store + folder)) << folder;
    const std::string db = store + "/db/Backup.db";
    const auto objects = Query(db, "SELECT type, name FROM sqlite_master ORDER BY type, name");
    const std::vector<std::vector<std::string>> expected = {
        {"index", "IDX_Files_1"}, {"index", "IDX_Files_2"}, {"index", "IDX_Paths_1"}, {"table", "Backups"},
        {"table", "Files"},       {"table", "Paths"},       {"table", "Setup"},       {"table", "Sources"}};
    EXPECT_EQ(objects, expected);
    EXPECT_EQ(
        Query(db, "SELECT sql FROM sqlite_master WHERE name = 'Files'")[0][0],
        "CREATE TABLE Files (fid INTEGER PRIMARY KEY, bid INTEGER, md5 TEXT, path TEXT, file TEXT, backup "
        "TEXT, size TEXT, filedate DATETIME)");
    EXPECT_EQ(Query(db, "SELECT key, value FROM Setup"),
              (std::vector<std::vector<std::string>>{{"DBVersion", "1"}}));
    EXPECT_TRUE(ui_->boxes.empty());
    EXPECT_FALSE(Exists(db + "-journal"));

    // An existing store only gets its missing folders back; the catalogue is left as it is.
    Query(db, "INSERT INTO Sources (source) VALUES ('/home/bob')");
    std::filesystem::remove_all(store + "/Logs");
    ASSERT_TRUE(CreateStore(Store::FromSettings(), ErrHandler()));
    EXPECT_TRUE(std::filesystem::is_directory(store + "/Logs"));
    EXPECT_EQ(Query(db, "SELECT count(*) FROM Setup")[0][0], "1");
    EXPECT_EQ(Query(db, "SELECT source FROM Sources")[0][0], "/home/bob");

    // A deleted catalogue is created afresh, empty.
    std::filesystem::remove(db);
    ASSERT_TRUE(CreateStore(Store::FromSettings(), ErrHandler()));
    EXPECT_EQ(Query(db, "SELECT count(*) FROM Sources")[0][0], "0");
    EXPECT_EQ(Query(db, "SELECT value FROM Setup WHERE key = 'DBVersion'")[0][0], "1");
}

TEST_F(StoreTest, CatalogueThatCannotBeCreatedIsReportedAsADatabaseError) {
    // Neither the store nor its parent exists, so no folder can be made and the file cannot be opened.
    SaveRegSetting(kRegBackupPath, dir_ / "unplugged/ARK");
    EXPECT_FALSE(CreateStore(Store::FromSettings(), ErrHandler()));
    ASSERT_FALSE(ui_->boxes.empty());
    const auto& last = ui_->boxes.back();
    EXPECT_EQ(last.prompt.rfind("Database error: ", 0), 0u) << last.prompt;
    EXPECT_EQ(last.style, kCritical);
    EXPECT_EQ(last.title, "ARK - Hoardwell");
    EXPECT_FALSE(Exists(dir_ / "unplugged"));
}

// A store made for a job with an error sink of its own tells that sink, not the program's handler.
TEST_F(StoreTest, ACatalogueThatCannotBeCreatedIsToldToTheSinkGiven) {
    CErrHandler own;
    std::vector<std::string> told;
    own.SetNoticePresenter(
        [&](const std::string& text, int, const std::string& title) { told.push_back(title + ": " + text); });
    EXPECT_FALSE(CreateStore(Store(dir_ / "unplugged/ARK"), own));
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].rfind("ARK - Hoardwell: Database error: ", 0), 0u) << told[0];
    EXPECT_TRUE(ui_->boxes.empty());
}

TEST_F(StoreTest, CatalogueThatIsNotADatabaseIsLeftAloneAndFailsTheCheck) {
    const std::string store = UseStore();
    WriteFile(store + "/db/Backup.db", std::string(5000, 'x'));
    EXPECT_TRUE(CreateStore(Store::FromSettings(), ErrHandler()));  // the file exists: nothing else is done
    EXPECT_EQ(ReadFile(store + "/db/Backup.db"), std::string(5000, 'x'));
    EXPECT_EQ(GetSetupValue(Store::FromSettings(), kOptDBVersion), "");
    EXPECT_FALSE(IntegrityCheck(Store::FromSettings(), RunLog()));
}

TEST_F(StoreTest, IntegrityCheckPassesOnlyAHealthyCatalogue) {
    UseStore();
    EXPECT_FALSE(IntegrityCheck(Store::FromSettings(), RunLog()));  // no catalogue yet
    ASSERT_TRUE(CreateStore(Store::FromSettings(), ErrHandler()));
    EXPECT_TRUE(IntegrityCheck(Store::FromSettings(), RunLog()));
}

// A catalogue whose index disagrees with its table: the engine opens it and answers the check with
// a list of problems instead of an error.
void DamageIndex(const std::string& db) {
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(handle,
                           "PRAGMA page_size = 4096; CREATE TABLE t (a TEXT); CREATE INDEX ix ON t (a);"
                           "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 49) "
                           "INSERT INTO t SELECT printf('value-%03d', i) FROM n;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(handle);
    std::fstream file(db, std::ios::in | std::ios::out | std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Page 3 is the index; "value-010" becomes "value-00:", which still sorts between its neighbours.
    const auto at = content.find("value-010", 2 * 4096);
    ASSERT_NE(at, std::string::npos);
    ASSERT_LT(at, 3u * 4096);
    file.seekp(static_cast<std::streamoff>(at + 7));
    file.write("0:", 2);
}

TEST_F(StoreTest, DamagedCatalogueThatStillOpensFailsTheCheck) {
    const std::string store = UseStore();
    std::filesystem::create_directories(store + "/db");
    DamageIndex(store + "/db/Backup.db");
    // The engine answers the check with rows naming the problems, not with an error.
    const auto rows = Query(store + "/db/Backup.db", "PRAGMA integrity_check");
    ASSERT_FALSE(rows.empty());
    ASSERT_NE(rows[0][0], "ok");
    EXPECT_FALSE(IntegrityCheck(Store::FromSettings(), RunLog()));
}

// Writes a started-up run log into a temporary folder so the shell's lines can be read back.
std::string StartTestLog(const TempDir& dir) {
    const std::string path = dir / "test.log";
    RunLog().SetLogFile(path);
    RunLog().StartLogger();
    RunLog().SetLogLevel(3);
    return path;
}

TEST_F(StoreTest, LeftoverJournalBesideAHealthyCatalogueIsKept) {
    const std::string store = UseStore();
    ASSERT_TRUE(CreateStore(Store::FromSettings(), ErrHandler()));
    const std::string log = StartTestLog(dir_);
    // A journal the engine does not take for a hot one (a zeroed header) stays where it is.
    WriteFile(store + "/db/Backup.db-journal", std::string(512, '\0'));
    ASSERT_TRUE(Store::FromSettings().JournalExists());
    EXPECT_TRUE(RunRecoveryCheck(ProcessContext(), true).ok());
    EXPECT_TRUE(Store::FromSettings().JournalExists());
    EXPECT_TRUE(ui_->boxes.empty());
    RunLog().StopLogger();
    const std::string text = ReadFile(log);
    EXPECT_NE(text.find("Previous Backup process interrupted. Running Integrity Check\r\n"),
              std::string::npos);
    EXPECT_NE(text.find("Running Integrity Check\r\n"), std::string::npos);
    EXPECT_EQ(text.find("Killed DB Journal"), std::string::npos);
}

TEST_F(StoreTest, HotJournalOfAnInterruptedRunIsRolledBackByTheEngine) {
    const std::string store = UseStore();
    ASSERT_TRUE(CreateStore(Store::FromSettings(), ErrHandler()));
    const std::string db = store + "/db/Backup.db";
    Query(db,
          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1999) "
          "INSERT INTO Sources (source) SELECT printf('/original/%04d/%s', i, hex(zeroblob(200))) FROM n");

    // A run that changed pages of the file and was cut off before its commit: the file is copied
    // mid-transaction with its journal, as a crash would leave them.
    const std::string work = dir_ / "work.db";
    const std::string committed = ReadFile(db);
    std::filesystem::copy_file(db, work);
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(work.c_str(), &handle), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(handle, "PRAGMA cache_size = 2; BEGIN; UPDATE Sources SET source = 'changed';",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    std::filesystem::copy_file(work, db, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(work + "-journal", db + "-journal");
    sqlite3_exec(handle, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(handle);
    ASSERT_TRUE(Store::FromSettings().JournalExists());
    ASSERT_NE(ReadFile(db), committed);  // changed pages reached the file

    EXPECT_TRUE(RunRecoveryCheck(ProcessContext(), true).ok());
    EXPECT_TRUE(ui_->boxes.empty());
    EXPECT_EQ(Query(db, "SELECT count(*) FROM Sources WHERE source LIKE '/original/%'")[0][0], "2000");
    EXPECT_EQ(Query(db, "PRAGMA integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}}));
}

TEST_F(StoreTest, JournalBesideADamagedCatalogueIsLeftInPlaceAndTheStartStops) {
    for (const bool unattended : {false, true}) {
        SCOPED_TRACE(unattended ? "unattended" : "interactive");
        const std::string store = UseStore(unattended ? "unattended" : "interactive");
        std::filesystem::create_directories(store + "/db");
        DamageIndex(store + "/db/Backup.db");
        const std::string catalogueBytes = ReadFile(store + "/db/Backup.db");
        const std::string journalBytes(512, '\0');
        WriteFile(store + "/db/Backup.db-journal", journalBytes);
        ui_->boxes.clear();
        const std::string log = StartTestLog(dir_);

        const Status status = RunRecoveryCheck(ProcessContext(), unattended);
        EXPECT_FALSE(status.ok());
        // Nothing is moved, renamed or deleted: the journal may be what puts the catalogue right.
        EXPECT_EQ(ReadFile(store + "/db/Backup.db-journal"), journalBytes);
        EXPECT_EQ(ReadFile(store + "/db/Backup.db"), catalogueBytes);
        EXPECT_TRUE(NamesStartingWith(store + "/db", "Backup.db-journal.").empty());
        EXPECT_EQ(status.message().rfind("Possible ARK database corruption", 0), 0u) << status.message();
        EXPECT_NE(status.message().find(store + "/db/Backup.db.last"), std::string::npos) << status.message();

        RunLog().StopLogger();
        const std::string text = ReadFile(log);
        EXPECT_EQ(text.find("Killed DB Journal"), std::string::npos);
        EXPECT_NE(text.find(": Possible ARK database corruption"), std::string::npos);
        if (unattended) {
            ASSERT_EQ(ui_->boxes.size(), 1u);
            EXPECT_EQ(ui_->boxes[0].prompt, status.message());
            EXPECT_EQ(ui_->boxes[0].style, kCritical);
            EXPECT_EQ(ui_->boxes[0].title, "ARK - Hoardwell");
        } else {
            EXPECT_TRUE(ui_->boxes.empty());
        }
        std::filesystem::remove(log);
    }
}

TEST_F(StoreTest, RunLogOfAStoreWithoutLogsFolderStartsOnlyTheNextTime) {
    const std::string store = UseStore();
    ASSERT_TRUE(CreateStore(Store::FromSettings(), ErrHandler()));
    std::filesystem::remove_all(store + "/Logs");

    StartRunLog(ProcessContext());  // the folder is missing: the log stays closed
    EXPECT_FALSE(RunLog().IsOpen());
    ASSERT_TRUE(CreateStore(Store::FromSettings(),
                            ErrHandler()));  // later in the same start-up the folder comes back
    EXPECT_TRUE(std::filesystem::is_empty(store + "/Logs"));

    RunLog().StopLogger();
    StartRunLog(ProcessContext());
    StartRunLog(ProcessContext());  // a second start of the same day appends to the same file
    RunLog().StopLogger();
    const auto logs = NamesStartingWith(store + "/Logs", "ARK-");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].size(), std::string("ARK-yyyymmdd.LOG").size());
    EXPECT_EQ(logs[0].substr(logs[0].size() - 4), ".LOG");
    const std::string text = ReadFile(store + "/Logs/" + logs[0]);
    // Each start: a line holding one space, then the start line (the level message comes before the
    // log is open the first time, and at level 1 into the open log the second time).
    const std::string started = ": ARK 1.1.3 Started\r\n";
    const auto first = text.find(started);
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.rfind(" \r\n", first), 0u);
    EXPECT_EQ(text.substr(3 + 19, started.size()), started);  // " \r\n", then "dd/mm/yyyy hh:mm:ss"
    EXPECT_NE(text.find(started, first + 1), std::string::npos);
}

TEST_F(StoreTest, ErrorHandlerIsConfiguredForStartUp) {
    ConfigureErrorHandler(ErrHandler());
    EXPECT_EQ(ErrHandler().AppTitle(), "Hoardwell");
    EXPECT_EQ(ErrHandler().Destination(), dir_ / "ARKERR.LOG");
    EXPECT_TRUE(ErrHandler().DisplayMsgOnError());
    EXPECT_TRUE(ErrHandler().IncludeExpandedInfo());
    EXPECT_EQ(ErrHandler().MaxProcStackItems(), 100);
}

TEST(CommandWords, SplitAtSingleSpacesAndLowerCased) {
    using Words = std::vector<std::string>;
    EXPECT_EQ(SplitCommandWords(""), Words{});
    EXPECT_EQ(SplitCommandWords("backup"), Words{"backup"});
    EXPECT_EQ(SplitCommandWords("Backup  COMPACT"), (Words{"backup", "", "compact"}));
    EXPECT_EQ(SplitCommandWords("xyz "), (Words{"xyz", ""}));
    EXPECT_EQ(SplitCommandWords("BACKUP backup"), (Words{"backup", "backup"}));
}

}  // namespace
}  // namespace ark::test
