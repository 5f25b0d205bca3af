// The catalogue's safety copy kept current by what each job changed, and the record of clean ends
// that spares a clean catalogue its whole-file check: the copy stays a byte copy of the catalogue
// after every job, a crash at any point of its update leaves the old copy or the new one, and the
// next job repairs it.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/faults.h"
#include "shell/catalogue_job.h"
#include "shell/store.h"
#include "shell_fixture.h"

namespace ark::test {
namespace {

class SafetyCopyTest : public ShellTest {
  protected:
    SafetyCopyTest() {
        store_ = UseStore();
        EXPECT_TRUE(CreateStoreAt(store_).ok());
        db_ = store_ + "/db/Backup.db";
        last_ = db_ + ".last";
        state_ = store_ + "/db/job.state";
        // A few hundred pages, so that a small change is a small part of the file.
        Query(db_,
              "INSERT INTO Backups (source, datebk) VALUES ('/home/a', '17/12/2026 10:00:00');"
              "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 5999) "
              "INSERT INTO Files (bid, md5, path, file, backup, size) SELECT 1, hex(randomblob(16)), "
              "'/home/a/', printf('/home/a/%05d.txt', i), '', '1' FROM n;");
    }

    // One job: what `write` does to the catalogue, then the job's end.
    Status Job(const std::string& write, SafetyCopyFigures* figures = nullptr, bool* clean = nullptr) {
        CatalogueJob job(db_, last_, state_);
        if (clean)
            *clean = job.ClosedCleanly();
        if (!write.empty())
            Query(db_, write);
        return job.Finish(figures);
    }

    std::uint64_t Inode(const std::string& path) const {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    }

  public:
    std::string store_, db_, last_, state_;
};

TEST_F(SafetyCopyTest, ANewCatalogueGivesItsFreePagesBackIncrementally) {
    EXPECT_EQ(Query(db_, "PRAGMA auto_vacuum"), (Rows{{"2"}}));
}

TEST_F(SafetyCopyTest, EachJobWritesOnlyWhatItChangedAndTheCopyIsTheCatalogue) {
    SafetyCopyFigures figures;
    bool clean = true;
    ASSERT_TRUE(Job("", &figures, &clean).ok());
    EXPECT_FALSE(clean);  // never a job before: the catalogue is checked whole
    EXPECT_FALSE(figures.incremental);
    EXPECT_EQ(ReadFile(last_), ReadFile(db_));
    const std::uint64_t inode = Inode(last_);
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size(db_));

    const struct {
        const char* what;
        const char* sql;
    } jobs[] = {
        {"a run added",
         "INSERT INTO Backups (source, datebk) VALUES ('/home/a', '18/12/2026 10:00:00');"
         "INSERT INTO Files (bid, md5, path, file, backup, size) VALUES "
         "(2, 'aa', '/home/a/', '/home/a/new.txt', '', '5');"},
        {"a purge", "DELETE FROM Backups WHERE bid = 1;"},
        {"rows pruned", "DELETE FROM Files WHERE fid BETWEEN 3000 AND 3100;"},
        {"nothing at all", ""},
        {"a table of our own",
         "CREATE TABLE IF NOT EXISTS Holds (source TEXT, path TEXT, bid INTEGER);"
         "INSERT INTO Holds VALUES ('/home/a', '/home/a/x', 2);"},
    };
    for (const auto& job : jobs) {
        SCOPED_TRACE(job.what);
        ASSERT_TRUE(Job(job.sql, &figures, &clean).ok());
        EXPECT_TRUE(clean);
        EXPECT_TRUE(figures.incremental);
        EXPECT_LT(figures.bytesWritten, size / 4);
        EXPECT_EQ(ReadFile(last_), ReadFile(db_));
        EXPECT_EQ(Inode(last_), inode);  // updated in place, not replaced
        EXPECT_FALSE(Exists(last_ + "-journal"));
    }
    EXPECT_EQ(Query(last_, "PRAGMA integrity_check"), (Rows{{"ok"}}));
    EXPECT_EQ(Query(last_, "SELECT count(*) FROM Holds"), (Rows{{"1"}}));

    // A vacuum rewrites every page: the copy is made whole, and still the catalogue.
    ASSERT_TRUE(Job("VACUUM;", &figures).ok());
    EXPECT_FALSE(figures.incremental);
    EXPECT_EQ(ReadFile(last_), ReadFile(db_));
}

TEST_F(SafetyCopyTest, AChangeTheJobDidNotMakeMeansAWholeCheckAndAWholeCopy) {
    ASSERT_TRUE(Job("").ok());
    SafetyCopyFigures figures;
    bool clean = false;
    ASSERT_TRUE(Job("", &figures, &clean).ok());
    EXPECT_TRUE(clean);

    const struct {
        const char* what;
        void (*change)(SafetyCopyTest& test);
    } outside[] = {
        {"another program committed",
         [](SafetyCopyTest& t) { QueryRows(t.db_, "UPDATE Files SET size = '2';"); }},
        {"a journal beside the catalogue", [](SafetyCopyTest& t) { WriteFile(t.db_ + "-journal", ""); }},
        {"a job that never ended",
         [](SafetyCopyTest& t) {
             CatalogueJob job(t.db_, t.last_, t.state_);
             QueryRows(t.db_, "DELETE FROM Files WHERE fid < 10;");
         }},
        {"the copy was written", [](SafetyCopyTest& t) { QueryRows(t.last_, "DELETE FROM Sources;"); }},
        {"no record", [](SafetyCopyTest& t) { std::filesystem::remove(t.state_); }},
    };
    for (const auto& c : outside) {
        SCOPED_TRACE(c.what);
        c.change(*this);
        const bool copyOnly = std::string(c.what) == "the copy was written";
        {
            CatalogueJob job(db_, last_, state_);
            EXPECT_EQ(job.ClosedCleanly(), copyOnly);
            EXPECT_FALSE(job.CopyCurrent());
            std::filesystem::remove(db_ + "-journal");
            ASSERT_TRUE(job.Finish(&figures).ok());
        }
        EXPECT_FALSE(figures.incremental);
        EXPECT_EQ(ReadFile(last_), ReadFile(db_));
        // A commit the tracker did not see while a job ran is found too.
        ASSERT_TRUE(Job("", &figures, &clean).ok());
        EXPECT_TRUE(clean);
    }
    {
        CatalogueJob job(db_, last_, state_);
        Query(db_, "INSERT INTO Sources (source) VALUES ('/mine');");
        // Another process's commit in the middle of the job: a child's connection.
        const pid_t child = ::fork();
        if (child == 0) {
            sqlite3* other = nullptr;
            sqlite3_open(db_.c_str(), &other);
            const int rc = sqlite3_exec(other, "INSERT INTO Sources (source) VALUES ('/theirs');", nullptr,
                                        nullptr, nullptr);
            sqlite3_close(other);
            ::_exit(rc == SQLITE_OK ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        Query(db_, "INSERT INTO Sources (source) VALUES ('/mine again');");
        ASSERT_TRUE(job.Finish(&figures).ok());
    }
    EXPECT_FALSE(figures.incremental);
    EXPECT_EQ(ReadFile(last_), ReadFile(db_));
    EXPECT_EQ(Query(last_, "SELECT count(*) FROM Sources WHERE source = '/theirs'"), (Rows{{"1"}}));
}

TEST_F(SafetyCopyTest, AKillAtAnyPointOfTheUpdateLeavesTheOldCopyOrTheNewAndTheNextJobRepairsIt) {
    const std::string oldCopy = ReadFile(db_);
    // Kills that left the copy half written, which only its journal brings back.
    int mixed = 0;

    for (const FaultOp op : {FaultOp::kWrite, FaultOp::kFsync}) {
        for (int nth = 1;; ++nth) {
            SCOPED_TRACE((op == FaultOp::kWrite ? "write " : "fsync ") + std::to_string(nth));
            {
                std::ofstream out(db_, std::ios::binary | std::ios::trunc);
                out << oldCopy;
            }
            // A job that ends cleanly, so that the child's job may update the copy in place.
            ASSERT_TRUE(Job("").ok());
            ASSERT_EQ(ReadFile(last_), oldCopy);
            const pid_t child = ::fork();
            if (child == 0) {
                CatalogueJob job(db_, last_, state_);
                QueryRows(db_,
                          "INSERT INTO Backups (source, datebk) VALUES ('/home/a', '18/12/2026 10:00:00');"
                          "UPDATE Files SET size = '7' WHERE fid BETWEEN 1000 AND 1100;");
                InjectFault({op, ".last", nth, 1, kFaultKillProcess});
                const bool incremental = job.CopyCurrent();
                SafetyCopyFigures figures;
                const Status done = job.Finish(&figures);
                ::_exit(done.ok() && incremental && figures.incremental ? 0 : 1);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            const std::string newCatalogue = ReadFile(db_);
            if (WIFEXITED(status)) {
                ASSERT_EQ(WEXITSTATUS(status), 0);
                EXPECT_EQ(ReadFile(last_), newCatalogue);
                EXPECT_GT(nth, 1);
                break;
            }
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
            // The engine itself rolls an interrupted update back when it opens the copy.
            {
                SCOPED_TRACE("opened by the engine");
                const std::string probe = dir_ / "probe.db";
                std::filesystem::copy_file(last_, probe, std::filesystem::copy_options::overwrite_existing);
                const std::string raw = ReadFile(last_);
                if (raw != oldCopy && raw != newCatalogue)
                    ++mixed;
                if (Exists(last_ + "-journal"))
                    std::filesystem::copy_file(last_ + "-journal", probe + "-journal",
                                               std::filesystem::copy_options::overwrite_existing);
                EXPECT_EQ(Query(probe, "PRAGMA integrity_check"), (Rows{{"ok"}}));
                const std::string rolled = ReadFile(probe);
                EXPECT_TRUE(rolled == oldCopy || rolled == newCatalogue);
                std::filesystem::remove(probe);
                std::filesystem::remove(probe + "-journal");
            }
            // The next job finds the catalogue changed since the last clean end and repairs the copy.
            bool clean = true;
            SafetyCopyFigures figures;
            ASSERT_TRUE(Job("", &figures, &clean).ok());
            EXPECT_FALSE(clean);
            EXPECT_EQ(ReadFile(last_), ReadFile(db_));
            EXPECT_FALSE(Exists(last_ + "-journal"));
            ASSERT_LT(nth, 200) << "the update never ended";
        }
    }
    EXPECT_GT(mixed, 0);
}

TEST_F(SafetyCopyTest, AFailedUpdateIsRolledBackAndTheCopyMadeWholeOrLeftAsItWas) {
    ASSERT_TRUE(Job("").ok());
    const std::string before = ReadFile(last_);
    {
        // The copy in place fails half-way; the whole copy that follows succeeds.
        FaultScope faults;
        faults.Fail({FaultOp::kWrite, "Backup.db.last", 3, 1, EIO});
        SafetyCopyFigures figures;
        ASSERT_TRUE(Job("UPDATE Files SET size = '3' WHERE fid BETWEEN 2000 AND 2100;", &figures).ok());
        EXPECT_GT(faults.Fired(), 0);
        EXPECT_FALSE(figures.incremental);
        EXPECT_EQ(ReadFile(last_), ReadFile(db_));
    }
    {
        // Nothing can be written: the reason comes back and the previous copy stays whole.
        const std::string previous = ReadFile(last_);
        FaultScope faults;
        faults.Fail({FaultOp::kWrite, "Backup.db.last", 1, 0, ENOSPC});
        const Status status = Job("UPDATE Files SET size = '4' WHERE fid BETWEEN 2000 AND 2100;");
        EXPECT_FALSE(status.ok());
        EXPECT_NE(status.message().find("safety copy was not written"), std::string::npos)
            << status.message();
        EXPECT_EQ(ReadFile(last_), previous);
        EXPECT_FALSE(Exists(last_ + "-journal"));
    }
    EXPECT_NE(ReadFile(last_), before);
    // The next job without faults brings it level again.
    ASSERT_TRUE(Job("").ok());
    EXPECT_EQ(ReadFile(last_), ReadFile(db_));
}

}  // namespace
}  // namespace ark::test
