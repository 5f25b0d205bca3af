// What keeps a job from writing into the wrong place or a broken catalogue: stores made only on
// purpose, the store's job lock, the check before a write and the catalogue's safety copy.
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "shell/store.h"
#include "shell_fixture.h"

namespace ark::test {
namespace {

class GuardTest : public ShellTest {
  protected:
    // A catalogue with a run and a thousand files, a few pages of each, so that damage can hit its
    // inside; the registry's store is then this one.
    std::string FilledStore(const std::string& name) {
        const std::string store = UseStore(name);
        EXPECT_TRUE(CreateStoreAt(store).ok());
        const std::string db = store + "/db/Backup.db";
        QueryRows(db,
                  "INSERT INTO Backups (source, datebk) VALUES ('/home/a', '17/12/2026 10:00:00');"
                  "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999) "
                  "INSERT INTO Files (bid, md5, path, file, backup, size) SELECT 1, hex(randomblob(16)), "
                  "'/home/a/', printf('/home/a/%04d.txt', i), '', '1' FROM n;");
        return db;
    }
};

std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(GuardTest, CreateStoreAtMakesAStoreOnlyWhereAFolderCanBe) {
    const std::string store = dir_ / "new";
    ASSERT_TRUE(CreateStoreAt(store + "/").ok());
    for (const char* folder : {"/db", "/Files", "/Logs"})
        EXPECT_TRUE(std::filesystem::is_directory(store + folder)) << folder;
    const std::string db = store + "/db/Backup.db";
    EXPECT_EQ(Query(db, "SELECT key, value FROM Setup"), (Rows{{"DBVersion", "1"}}));
    EXPECT_EQ(Query(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table'"), (Rows{{"5"}}));
    EXPECT_EQ(Names(store + "/db"), (std::vector<std::string>{"Backup.db"}));  // no temporary left
    EXPECT_EQ(Store::FromSettings().Folder(), "");                             // the registry is not touched

    // An existing store keeps its catalogue and gets its missing folders back.
    Query(db, "INSERT INTO Sources (source) VALUES ('/home/a')");
    std::filesystem::remove_all(store + "/Logs");
    ASSERT_TRUE(CreateStoreAt(store).ok());
    EXPECT_TRUE(std::filesystem::is_directory(store + "/Logs"));
    EXPECT_EQ(Query(db, "SELECT source FROM Sources"), (Rows{{"/home/a"}}));

    WriteFile(dir_ / "afile", "x");
    std::filesystem::create_directories(dir_ / "dbfile");
    WriteFile(dir_ / "dbfile/db", "x");
    const struct {
        std::string folder;
        const char* reason;
    } refused[] = {
        {dir_ / "afile", "is a file, not a folder"},
        {dir_ / "dbfile", "is a file, not a folder"},
        {dir_ / "unplugged/ARK", "No such file"},  // the parent must exist: nothing is made above it
        {"", "No folder"},
    };
    for (const auto& c : refused) {
        const Status status = CreateStoreAt(c.folder);
        EXPECT_FALSE(status.ok()) << c.folder;
        EXPECT_NE(status.message().find(c.reason), std::string::npos) << c.folder << ": " << status.message();
    }
    EXPECT_EQ(ReadFile(dir_ / "afile"), "x");
    EXPECT_FALSE(Exists(dir_ / "unplugged"));
    EXPECT_TRUE(ui_->boxes.empty());
}

TEST_F(GuardTest, JobLockIsHeldByOneJobAndNeverCreatesTheStore) {
    const std::string store = UseStore();
    EXPECT_EQ(Store::FromSettings().JobLockPath(), store + "/db/job.lock");
    {
        // An empty mount point: no db folder, so no lock and nothing made.
        std::filesystem::create_directories(store);
        const JobLock lock(Store::FromSettings());
        EXPECT_EQ(lock.State(), LockState::kError);
        EXPECT_NE(lock.Reason().find("no db folder"), std::string::npos) << lock.Reason();
        EXPECT_FALSE(Exists(store + "/db"));
    }
    ASSERT_TRUE(CreateStoreAt(store).ok());
    auto first = std::make_unique<JobLock>(Store::FromSettings());
    EXPECT_TRUE(first->Held());
    {
        const JobLock second(store);
        EXPECT_EQ(second.State(), LockState::kBusy);
        EXPECT_EQ(second.Reason(), "");
    }
    first.reset();
    EXPECT_TRUE(JobLock(store).Held());

    SaveRegSetting(kRegBackupPath, "");
    const JobLock none(Store::FromSettings());
    EXPECT_EQ(none.State(), LockState::kError);
    EXPECT_NE(none.Reason().find("No backup store"), std::string::npos);
}

void Overwrite(const std::string& path, std::streamoff at, const std::string& bytes) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(at);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST_F(GuardTest, CheckBeforeWriteRefusesADamagedCatalogueAndNamesItsSafetyCopy) {
    const std::string healthy = FilledStore("healthy");
    EXPECT_TRUE(Store::FromSettings().CheckCatalogueForWrite().ok())
        << Store::FromSettings().CheckCatalogueForWrite().message();

    const struct {
        const char* name;
        void (*damage)(const std::string& db);
    } cases[] = {
        {"truncated",
         [](const std::string& db) { std::filesystem::resize_file(db, std::filesystem::file_size(db) / 2); }},
        {"emptied", [](const std::string& db) { std::filesystem::resize_file(db, 0); }},
        {"header", [](const std::string& db) { Overwrite(db, 0, std::string(100, 'x')); }},
        {"pages", [](const std::string& db) { Overwrite(db, 4096 * 3, std::string(4096, '\x5a')); }},
    };
    for (const auto& c : cases) {
        const std::string db = FilledStore(c.name);
        c.damage(db);
        const std::string before = ReadFile(db);
        const Status status = Store::FromSettings().CheckCatalogueForWrite();
        EXPECT_FALSE(status.ok()) << c.name;
        EXPECT_NE(status.message().find("The catalogue " + db + " is damaged"), std::string::npos)
            << c.name << ": " << status.message();
        EXPECT_NE(status.message().find(db + ".last"), std::string::npos) << status.message();
        // One line that a person can read, in a box, on a terminal or in the log.
        EXPECT_EQ(status.message().find('\n'), std::string::npos) << c.name << ": " << status.message();
        EXPECT_LT(status.message().size(), 1500u) << c.name;
        EXPECT_EQ(ReadFile(db), before) << c.name;  // nothing written, not even a rollback
        EXPECT_FALSE(Exists(db + "-journal")) << c.name;
    }
    // A broken interior page makes the engine list many problems in one answer, one per line; the
    // refusal still says it in one line, whichever page it is.
    const std::string multi = FilledStore("multi");
    const std::string pristine = ReadFile(multi);
    for (std::size_t page = 1; page * 4096 < pristine.size(); ++page) {
        {
            std::ofstream out(multi, std::ios::binary | std::ios::trunc);
            out << pristine;
        }
        Overwrite(multi, page * 4096, '\x0d' + std::string(4095, '\x5a'));
        const Status status = Store::FromSettings().CheckCatalogueForWrite();
        if (status.ok())
            continue;
        EXPECT_EQ(status.message().find('\n'), std::string::npos)
            << "page " << page << ": " << status.message();
    }
    // With a safety copy present the message says how to bring it back.
    const std::string db = FilledStore("withcopy");
    ASSERT_TRUE(Store::FromSettings().WriteSafetyCopy().ok());
    Overwrite(db, 0, std::string(100, 'x'));
    const Status status = Store::FromSettings().CheckCatalogueForWrite();
    EXPECT_NE(status.message().find("copy " + db + ".last to " + db), std::string::npos) << status.message();
}

TEST_F(GuardTest, CheckBeforeWriteRefusesALockedOrMissingCatalogue) {
    const std::string db = FilledStore("locked");
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO Sources (source) VALUES ('x');", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    Status status = Store::FromSettings().CheckCatalogueForWrite(100);
    EXPECT_FALSE(status.ok());
    EXPECT_NE(status.message().find("is in use by another program"), std::string::npos) << status.message();
    sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_TRUE(Store::FromSettings().CheckCatalogueForWrite(100).ok());

    std::filesystem::remove(db);
    status = Store::FromSettings().CheckCatalogueForWrite();
    EXPECT_NE(status.message().find("is not there"), std::string::npos) << status.message();
    EXPECT_FALSE(Exists(db));
}

TEST_F(GuardTest, CheckBeforeWriteRefusesAReadOnlyCatalogue) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "file modes do not bind root";
    const std::string db = FilledStore("readonly");
    std::filesystem::permissions(db, std::filesystem::perms::owner_read);
    const Status status = Store::FromSettings().CheckCatalogueForWrite();
    EXPECT_NE(status.message().find("cannot be written"), std::string::npos) << status.message();
}

TEST_F(GuardTest, SafetyCopyIsAConsistentCopyThatReplacesTheLastOne) {
    const std::string db = FilledStore("copy");
    const std::string last = db + ".last";
    EXPECT_EQ(Store::FromSettings().SafetyCopyPath(), last);
    WriteFile(db + ".last.tmp-AbCdEf", "remains of a copy cut off by a crash");
    ASSERT_TRUE(Store::FromSettings().WriteSafetyCopy().ok());
    EXPECT_EQ(Query(last, "SELECT count(*) FROM Files"), (Rows{{"1000"}}));
    EXPECT_EQ(Query(last, "PRAGMA integrity_check"), (Rows{{"ok"}}));

    // A write still open in another connection is not in the copy: it is one committed state.
    QueryRows(db, "INSERT INTO Sources (source) VALUES ('/committed')");
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN; INSERT INTO Sources (source) VALUES ('/open');", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    ASSERT_TRUE(Store::FromSettings().WriteSafetyCopy().ok());
    sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_EQ(Query(last, "SELECT source FROM Sources"), (Rows{{"/committed"}}));
    EXPECT_EQ(Names(std::filesystem::path(db).parent_path()),
              (std::vector<std::string>{"Backup.db", "Backup.db.last"}));

    // Without a catalogue there is nothing to copy, and the last copy stays as it was.
    const std::string previous = ReadFile(last);
    std::filesystem::remove(db);
    EXPECT_FALSE(Store::FromSettings().WriteSafetyCopy().ok());
    EXPECT_EQ(ReadFile(last), previous);
    EXPECT_EQ(Names(std::filesystem::path(db).parent_path()), (std::vector<std::string>{"Backup.db.last"}));
}

TEST_F(GuardTest, SafetyCopyOfACatalogueWithAWriteAheadLogHoldsItsLatestRows) {
    // Another program may have switched the catalogue to a write-ahead log; its newest rows are then
    // in the log beside the file until a checkpoint, and a copy of the file alone would lose them.
    const std::string db = FilledStore("wal");
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other,
                           "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
                           "INSERT INTO Sources (source) VALUES ('/in-the-log');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    ASSERT_GT(std::filesystem::file_size(db + "-wal"), 0u);
    const Status copied = Store::FromSettings().WriteSafetyCopy();
    sqlite3_close(other);
    ASSERT_TRUE(copied.ok()) << copied.message();
    EXPECT_EQ(Query(db + ".last", "SELECT source FROM Sources"), (Rows{{"/in-the-log"}}));
    EXPECT_EQ(Query(db + ".last", "SELECT count(*) FROM Files"), (Rows{{"1000"}}));
}

}  // namespace
}  // namespace ark::test
