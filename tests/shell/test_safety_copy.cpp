// The catalogue's safety copy kept current by what each job changed, and the record of clean ends
// that spares a clean catalogue its whole-file check: the copy holds every row and the schema of the
// catalogue after every job (without the indexes it leaves out), a crash at any point of its update
// leaves the old copy or the new one, and the next job repairs it.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "catalogue/changeset.h"
#include "catalogue/statement.h"
#include "catalogue_compare.h"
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
              "'/home/a/', printf('/home/a/%05d.txt', i), '', '1' FROM n;"
              "CREATE TABLE Holds (source TEXT, path TEXT, bid INTEGER);");
    }

    // Runs `sql` as a job's code does, on a connection of the catalogue layer.
    static void Write(const std::string& db, const std::string& sql) {
        CatalogueConnection connection;
        ASSERT_TRUE(connection.Open(db, CatalogueConnection::Mode::kReadWrite).ok());
        const Status done = connection.Exec(sql);
        ASSERT_TRUE(done.ok()) << done.message() << " in " << sql;
    }

    // The copy holds what the catalogue holds, and the same generation.
    void ExpectCopyIsTheCatalogue() {
        EXPECT_EQ(CatalogueContents(last_), CatalogueContents(db_));
        std::int64_t live = -1;
        std::int64_t copy = -2;
        EXPECT_TRUE(ReadGeneration(db_, live).ok());
        EXPECT_TRUE(ReadGeneration(last_, copy).ok());
        EXPECT_EQ(live, copy);
        EXPECT_GT(live, 0);
        EXPECT_FALSE(Exists(last_ + "-journal"));
    }

    // One job: what `write` does to the catalogue, then the job's end.
    Status Job(const std::string& write, SafetyCopyFigures* figures = nullptr, bool* clean = nullptr) {
        CatalogueJob job(db_, last_, state_, RunLog());
        if (clean)
            *clean = job.ClosedCleanly();
        if (!write.empty())
            Write(db_, write);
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
    ExpectCopyIsTheCatalogue();
    // The copy leaves out the index every run rewrites; the catalogue keeps it.
    EXPECT_EQ(Query(last_, "SELECT count(*) FROM sqlite_master WHERE name = 'IDX_Files_1'"), (Rows{{"0"}}));
    EXPECT_EQ(Query(db_, "SELECT count(*) FROM sqlite_master WHERE name = 'IDX_Files_1'"), (Rows{{"1"}}));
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
        {"rows changed", "UPDATE Files SET size = '9' WHERE fid BETWEEN 10 AND 20;"},
        {"nothing at all", ""},
        {"a table without a key", "INSERT INTO Holds VALUES ('/home/a', '/home/a/x', 2);"},
        {"rows of it deleted", "DELETE FROM Holds;"},
    };
    for (const auto& job : jobs) {
        SCOPED_TRACE(job.what);
        ASSERT_TRUE(Job(job.sql, &figures, &clean).ok());
        EXPECT_TRUE(clean);
        EXPECT_TRUE(figures.incremental);
        EXPECT_GT(figures.bytesWritten, 0);
        EXPECT_LT(figures.bytesWritten, size / 4);
        ExpectCopyIsTheCatalogue();
        EXPECT_EQ(Inode(last_), inode);  // updated in place, not replaced
    }
    EXPECT_EQ(Query(last_, "PRAGMA integrity_check"), (Rows{{"ok"}}));

    // What cannot be applied row by row makes the copy whole, and still the catalogue.
    const struct {
        const char* what;
        std::string sql;
    } whole[] = {
        {"a vacuum", "VACUUM;"},
        {"a new table",
         "CREATE TABLE Mine (id INTEGER PRIMARY KEY, v TEXT); INSERT INTO Mine (v) VALUES ('x');"},
        {"more rows than a whole copy writes",
         "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 6999) "
         "INSERT INTO Files (bid, md5, path, file, backup, size) SELECT 3, hex(randomblob(200)), "
         "'/home/b/', printf('/home/b/%05d.txt', i), '', '1' FROM n;"},
    };
    for (const auto& job : whole) {
        SCOPED_TRACE(job.what);
        ASSERT_TRUE(Job(job.sql, &figures, &clean).ok());
        EXPECT_TRUE(clean);
        EXPECT_FALSE(figures.incremental);
        ExpectCopyIsTheCatalogue();
        ASSERT_TRUE(Job("UPDATE Files SET size = '8' WHERE fid = 5;", &figures).ok());
        EXPECT_TRUE(figures.incremental);
        ExpectCopyIsTheCatalogue();
    }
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
             CatalogueJob job(t.db_, t.last_, t.state_, RunLog());
             QueryRows(t.db_, "DELETE FROM Files WHERE fid < 10;");
         }},
        {"the copy was written", [](SafetyCopyTest& t) { QueryRows(t.last_, "DELETE FROM Sources;"); }},
        {"no record", [](SafetyCopyTest& t) { std::filesystem::remove(t.state_); }},
        {"the copy is a generation behind",
         [](SafetyCopyTest& t) {
             // A copy that missed a job's changes while the record of clean ends says it is the
             // copy it knows: only the generations tell.
             Write(t.last_, "UPDATE CatalogueGeneration SET generation = generation - 1;");
             const CatalogueState copy = StateOfCatalogue(t.last_);
             std::istringstream in(ReadFile(t.state_));
             std::string text;
             for (std::string line; std::getline(in, line);)
                 text += (line.rfind("copy ", 0) == 0
                              ? "copy " + std::to_string(copy.stamp.device) + " " +
                                    std::to_string(copy.stamp.inode) + " " + std::to_string(copy.stamp.size) +
                                    " " + std::to_string(copy.stamp.mtimeNs) + " " +
                                    std::to_string(copy.stamp.ctimeNs) + " " + std::to_string(copy.counter)
                              : line) +
                         "\n";
             WriteFile(t.state_, text);
         }},
    };
    for (const auto& c : outside) {
        SCOPED_TRACE(c.what);
        c.change(*this);
        const bool copyOnly = std::string(c.what) == "the copy was written" ||
                              std::string(c.what) == "the copy is a generation behind";
        {
            CatalogueJob job(db_, last_, state_, RunLog());
            EXPECT_EQ(job.ClosedCleanly(), copyOnly);
            EXPECT_FALSE(job.CopyCurrent());
            std::filesystem::remove(db_ + "-journal");
            ASSERT_TRUE(job.Finish(&figures).ok());
        }
        EXPECT_FALSE(figures.incremental);
        ExpectCopyIsTheCatalogue();
        // A commit the tracker did not see while a job ran is found too.
        ASSERT_TRUE(Job("", &figures, &clean).ok());
        EXPECT_TRUE(clean);
    }
    {
        // A connection of this process that the job did not record writes during the job.
        CatalogueJob job(db_, last_, state_, RunLog());
        Write(db_, "INSERT INTO Sources (source) VALUES ('/recorded');");
        QueryRows(db_, "INSERT INTO Sources (source) VALUES ('/not recorded');");
        ASSERT_TRUE(job.Finish(&figures).ok());
        EXPECT_FALSE(figures.incremental);
        ExpectCopyIsTheCatalogue();
    }
    ASSERT_TRUE(Job("", &figures).ok());
    ASSERT_TRUE(figures.incremental);
    {
        CatalogueJob job(db_, last_, state_, RunLog());
        Write(db_, "INSERT INTO Sources (source) VALUES ('/mine');");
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
        Write(db_, "INSERT INTO Sources (source) VALUES ('/mine again');");
        ASSERT_TRUE(job.Finish(&figures).ok());
    }
    EXPECT_FALSE(figures.incremental);
    ExpectCopyIsTheCatalogue();
    EXPECT_EQ(Query(last_, "SELECT count(*) FROM Sources WHERE source = '/theirs'"), (Rows{{"1"}}));
}

TEST_F(SafetyCopyTest, AKillAtAnyPointOfTheUpdateLeavesTheOldCopyOrTheNewAndTheNextJobRepairsIt) {
    const std::string oldCatalogue = ReadFile(db_);
    // Kills that left the copy half written, which only its journal brings back.
    int mixed = 0;

    for (const FaultOp op : {FaultOp::kWrite, FaultOp::kFsync}) {
        for (int nth = 1;; ++nth) {
            SCOPED_TRACE((op == FaultOp::kWrite ? "write " : "fsync ") + std::to_string(nth));
            {
                std::ofstream out(db_, std::ios::binary | std::ios::trunc);
                out << oldCatalogue;
            }
            // A job that ends cleanly, so that the child's job may update the copy in place.
            ASSERT_TRUE(Job("").ok());
            const Rows oldCopy = CatalogueContents(last_);
            const pid_t child = ::fork();
            if (child == 0) {
                CatalogueJob job(db_, last_, state_, RunLog());
                Write(db_,
                      "INSERT INTO Backups (source, datebk) VALUES ('/home/a', '18/12/2026 10:00:00');"
                      "UPDATE Files SET size = '7' WHERE fid BETWEEN 1000 AND 1100;"
                      "INSERT INTO Holds VALUES ('/home/a', '/home/a/00001.txt', 2);");
                InjectFault({op, ".last", nth, 1, kFaultKillProcess});
                const bool incremental = job.CopyCurrent();
                SafetyCopyFigures figures;
                const Status done = job.Finish(&figures);
                ::_exit(done.ok() && incremental && figures.incremental ? 0 : 1);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            const Rows newCatalogue = CatalogueContents(db_);
            ASSERT_NE(newCatalogue, oldCopy);
            if (WIFEXITED(status)) {
                ASSERT_EQ(WEXITSTATUS(status), 0);
                ExpectCopyIsTheCatalogue();
                EXPECT_GT(nth, 1);
                break;
            }
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
            // The engine itself rolls an interrupted update back when it opens the copy.
            {
                SCOPED_TRACE("opened by the engine");
                const std::string probe = dir_ / "probe.db";
                std::filesystem::copy_file(last_, probe, std::filesystem::copy_options::overwrite_existing);
                if (Exists(last_ + "-journal")) {
                    ++mixed;
                    std::filesystem::copy_file(last_ + "-journal", probe + "-journal",
                                               std::filesystem::copy_options::overwrite_existing);
                }
                EXPECT_EQ(Query(probe, "PRAGMA integrity_check"), (Rows{{"ok"}}));
                const Rows rolled = CatalogueContents(probe);
                EXPECT_TRUE(rolled == oldCopy || rolled == newCatalogue);
                std::filesystem::remove(probe);
                std::filesystem::remove(probe + "-journal");
            }
            // The next job finds the catalogue changed since the last clean end and repairs the copy.
            bool clean = true;
            SafetyCopyFigures figures;
            ASSERT_TRUE(Job("", &figures, &clean).ok());
            EXPECT_FALSE(clean);
            EXPECT_FALSE(figures.incremental);
            ExpectCopyIsTheCatalogue();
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
        ExpectCopyIsTheCatalogue();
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
    ExpectCopyIsTheCatalogue();
}

// With an off-site copy configured, each job leaves its changes in the spool: applied in order to a
// copy of the catalogue at the first entry's generation, they give the catalogue; a job whose
// changes are not known leaves an entry that says so; without an off-site copy there is no spool.
TEST_F(SafetyCopyTest, TheSpoolHoldsEachJobsChangesWhileAnOffsiteCopyIsConfigured) {
    ASSERT_TRUE(Job("").ok());
    ASSERT_TRUE(Job("INSERT INTO Setup (key, value) VALUES ('OffsiteEndpoint', 'http://127.0.0.1:9'), "
                    "('OffsiteBucket', 'b');")
                    .ok());
    const std::string base = dir_ / "base.db";
    std::filesystem::copy_file(db_, base);
    std::int64_t baseGeneration = 0;
    ASSERT_TRUE(ReadGeneration(base, baseGeneration).ok());

    ASSERT_TRUE(Job("INSERT INTO Files (bid, md5, path, file, backup, size) VALUES "
                    "(1, 'bb', '/home/a/', '/home/a/b.txt', '', '2');")
                    .ok());
    ASSERT_TRUE(
        Job("DELETE FROM Files WHERE fid < 100; INSERT INTO Holds VALUES ('/home/a', '/x', 1);").ok());
    ASSERT_TRUE(Job("").ok());
    std::vector<SpoolEntry> entries;
    ASSERT_TRUE(ListSpool(db_, entries).ok());
    // The job that configured the off-site copy left the first entry.
    ASSERT_EQ(entries.size(), 4u);
    std::int64_t at = baseGeneration;
    for (const SpoolEntry& entry : entries) {
        if (entry.after <= baseGeneration)
            continue;
        EXPECT_EQ(entry.before, at);
        EXPECT_FALSE(entry.whole);
        std::string blob;
        ASSERT_TRUE(ReadSpoolEntry(entry, blob).ok());
        const Status applied = ApplyChangesToFile(base, blob);
        ASSERT_TRUE(applied.ok()) << applied.message();
        at = entry.after;
    }
    EXPECT_EQ(CatalogueContents(base), CatalogueContents(db_));

    // Another program's write: the next job's changes are not all known.
    QueryRows(db_, "UPDATE Files SET size = '0' WHERE fid = 200;");
    ASSERT_TRUE(Job("UPDATE Files SET size = '1' WHERE fid = 201;").ok());
    ASSERT_TRUE(ListSpool(db_, entries).ok());
    ASSERT_FALSE(entries.empty());
    EXPECT_TRUE(entries.back().whole);
    EXPECT_EQ(entries.back().before, at);
    ASSERT_TRUE(DropSpool(db_, entries.back().sequence).ok());

    // No off-site copy any more: the spool goes.
    ASSERT_TRUE(Job("DELETE FROM Setup WHERE key = 'OffsiteBucket';").ok());
    EXPECT_FALSE(Exists(SpoolFolder(db_)));
}

}  // namespace
}  // namespace ark::test
