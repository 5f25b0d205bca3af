// Every job that writes the store leaves the catalogue's safety copy equal to the catalogue, and a
// catalogue changed or damaged since the last job ended is still checked whole and refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "catalogue/changeset.h"
#include "catalogue_compare.h"
#include "jobs/backup_job.h"
#include "jobs/maintenance_jobs.h"
#include "jobs/restore_job.h"
#include "jobs_fixture.h"
#include "platform/faults.h"
#include "shell/sources.h"

namespace ark::test {
namespace {

class SafetyCopyJobsTest : public JobsTest {
  public:
    std::string Last() const { return Db() + ".last"; }

    BackupJobResult Backup(const std::vector<std::string>& sources) {
        BackupJobOptions options;
        options.sources = sources;
        options.limitText = "2";
        return BackupJob(Ctx(), options).Run();
    }
};

TEST_F(SafetyCopyJobsTest, TheCopyIsTheCatalogueAfterEveryKindOfJob) {
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 300; ++i)
        files.emplace_back("f" + std::to_string(i) + ".txt", "content " + std::to_string(i));
    const std::string a = Source("a", files);
    const std::string b = Source("b", {{"x.txt", "x"}});
    SetSetupValue(TheStore(), kOptMaxBackups, "2");

    const struct {
        const char* what;
        std::function<ExitCode(SafetyCopyJobsTest&)> job;
    } jobs[] = {
        {"first backup",
         [&](SafetyCopyJobsTest& t) {
             return t.Backup({a, b}).exit;
         }},
        {"second backup",
         [&](SafetyCopyJobsTest& t) {
             WriteFile(a + "/f1.txt", "changed");
             return t.Backup({a, b}).exit;
         }},
        // A setting written outside any job goes into the copy in place, and the next backup
        // still finds a clean end (it would check and copy the whole catalogue otherwise).
        {"a setting changed outside any job",
         [this](SafetyCopyJobsTest&) {
             SetSetupValue(TheStore(), kOptExclude, "*.tmp");
             return ExitCode::kOk;
         }},
        {"a source added outside any job",
         [this](SafetyCopyJobsTest&) {
             return AddSource(Db(), Store(), dir_ / "c").change == SourceChange::kDone ? ExitCode::kOk
                                                                                       : ExitCode::kFailed;
         }},
        {"third backup, purging the first",
         [&](SafetyCopyJobsTest& t) {
             return t.Backup({a, b}).exit;
         }},
        {"purge", [this](SafetyCopyJobsTest&) { return RunPurgeJob(Ctx()).exit; }},
        {"delete of a removed source",
         [&, this](SafetyCopyJobsTest&) { return RunDeleteRemovedSourcesJob(Ctx(), {a}).exit; }},
        {"compaction", [this](SafetyCopyJobsTest&) { return RunCompactJob(Ctx()).exit; }},
        {"backup after compaction", [&](SafetyCopyJobsTest& t) { return t.Backup({a}).exit; }},
    };
    std::uintmax_t inode = 0;
    for (const auto& job : jobs) {
        SCOPED_TRACE(job.what);
        ASSERT_EQ(job.job(*this), ExitCode::kOk);
        EXPECT_EQ(CatalogueContents(Last()), CatalogueContents(Db()));
        std::int64_t live = -1;
        std::int64_t copy = -2;
        EXPECT_TRUE(ReadGeneration(Db(), live).ok());
        EXPECT_TRUE(ReadGeneration(Last(), copy).ok());
        EXPECT_EQ(live, copy);
        EXPECT_FALSE(Exists(Last() + "-journal"));
        // After the first, each job brings the copy level with its own changes, in place; the
        // compaction's vacuum rewrites the whole file, and so the whole copy.
        struct stat st {};
        ASSERT_EQ(::stat(Last().c_str(), &st), 0);
        const std::string what = job.what;
        if (what != "first backup" && what != "compaction") {
            EXPECT_EQ(st.st_ino, inode);
        }
        inode = st.st_ino;
    }
    EXPECT_EQ(QueryRows(Last(), "PRAGMA integrity_check"), (Rows{{"ok"}}));
    EXPECT_EQ(QueryRows(Last(), "SELECT count(*) FROM Backups WHERE source = " + SqlText(b)), (Rows{{"0"}}));
    for (const std::string& line : LogMessages())
        EXPECT_EQ(line.find("safety copy not written"), std::string::npos) << line;
}

TEST_F(SafetyCopyJobsTest, ACatalogueDamagedAfterACleanEndStillStopsEveryWritingJob) {
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 400; ++i)
        files.emplace_back("file-with-a-longer-name-" + std::to_string(i) + ".txt", std::to_string(i));
    const std::string a = Source("a", files);
    ASSERT_EQ(Backup({a}).exit, ExitCode::kOk);
    ASSERT_GT(std::filesystem::file_size(Db()), 4096u * 8);
    {
        std::fstream file(Db(), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(4096 * 4);
        const std::string junk(4096, '\x5a');
        file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    const std::string damaged = ReadFile(Db());
    const JobOutcome purge = RunPurgeJob(Ctx());
    EXPECT_EQ(purge.exit, ExitCode::kFailed);
    EXPECT_NE(purge.reason.find("The catalogue " + Db() + " is damaged"), std::string::npos) << purge.reason;
    const BackupJobResult backup = Backup({a});
    EXPECT_EQ(backup.exit, ExitCode::kFailed);
    EXPECT_NE(backup.closingText.find("is damaged"), std::string::npos) << backup.closingText;
    EXPECT_EQ(RunCompactJob(Ctx()).exit, ExitCode::kFailed);
    EXPECT_EQ(ReadFile(Db()), damaged);
    // The copy of the last good state is there to bring back.
    EXPECT_EQ(QueryRows(Last(), "PRAGMA integrity_check"), (Rows{{"ok"}}));
}

// The manual's recovery: the damaged catalogue moved away and the safety copy copied in its place.
// The copy is a catalogue of its own: a restore reads the runs from it, and the next writing job
// gives it back the index the copy leaves out.
TEST_F(SafetyCopyJobsTest, ACatalogueBroughtBackFromTheCopyRestoresAndGetsItsIndexBack) {
    const std::string a = Source("a", {{"one.txt", "first"}, {"two.txt", "two"}});
    ASSERT_EQ(Backup({a}).exit, ExitCode::kOk);
    WriteFile(a + "/one.txt", "second");
    ASSERT_EQ(Backup({a}).exit, ExitCode::kOk);
    const Rows runs = QueryRows(Db(), "SELECT bid FROM Backups ORDER BY bid");
    ASSERT_EQ(runs.size(), 2u);

    std::filesystem::create_directories(dir_ / "damaged");
    std::filesystem::rename(Db(), dir_ / "damaged/Backup.db");
    std::filesystem::copy_file(Last(), Db());
    EXPECT_EQ(QueryRows(Db(), "SELECT count(*) FROM sqlite_master WHERE name = 'IDX_Files_1'"),
              (Rows{{"0"}}));

    RestoreJobOptions options;
    options.run = std::stoi(runs[0][0]);
    options.destination = dir_ / "out";
    const RestoreJobResult restored = RunRestoreJob(Ctx(), options);
    ASSERT_TRUE(restored.status.ok()) << restored.status.message();
    EXPECT_EQ(restored.exit, ExitCode::kOk);
    EXPECT_EQ(restored.restored, 2u);
    EXPECT_EQ(ReadFile(dir_ / "out/one.txt"), "first");

    WriteFile(a + "/two.txt", "third");
    ASSERT_EQ(Backup({a}).exit, ExitCode::kOk);
    EXPECT_EQ(QueryRows(Db(), "SELECT count(*) FROM sqlite_master WHERE name = 'IDX_Files_1'"),
              (Rows{{"1"}}));
    EXPECT_EQ(QueryRows(Db(), "PRAGMA integrity_check"), (Rows{{"ok"}}));
    EXPECT_EQ(
        QueryRows(Db(), "SELECT count(*) FROM Files WHERE bid = (SELECT max(bid) FROM Backups) AND bid > " +
                            runs[1][0]),
        (Rows{{"2"}}));
    EXPECT_EQ(CatalogueContents(Last()), CatalogueContents(Db()));
}

// The safety copy of a maintenance job cannot be written (a full disk): the job's work is done and
// kept, but the job ends with problems and names the reason, as a backup does.
TEST_F(SafetyCopyJobsTest, AMaintenanceJobWhoseCopyCannotBeWrittenEndsWithProblems) {
    const std::string a = Source("a", {{"one.txt", "one"}});
    ASSERT_EQ(Backup({a}).exit, ExitCode::kOk);
    const std::vector<std::pair<std::string, std::function<JobOutcome()>>> jobs = {
        {"purge", [this] { return RunPurgeJob(Ctx()); }},
        {"delete", [&, this] { return RunDeleteRemovedSourcesJob(Ctx(), {a}); }},
        {"compaction", [this] { return RunCompactJob(Ctx()); }},
    };
    for (const auto& [name, run] : jobs) {
        SCOPED_TRACE(name);
        // A whole copy is written (never one brought up to date in place) when the copy is gone.
        std::filesystem::remove(Last());
        JobOutcome outcome;
        {
            FaultScope faults;
            faults.Fail({FaultOp::kRename, "Backup.db.last", 1, 0, ENOSPC});
            outcome = run();
            EXPECT_GT(faults.Fired(), 0);
        }
        EXPECT_TRUE(outcome.ran()) << outcome.reason;
        EXPECT_EQ(outcome.exit, ExitCode::kProblems);
        EXPECT_EQ(outcome.problem.rfind("Catalogue safety copy not written: ", 0), 0u) << outcome.problem;
    }
}

// A compaction whose pruning cannot delete the rows of a purged run (the disk full, here a trigger
// that refuses): the runs kept stay whole, the closing message stays, but the job ends with
// problems and names the step, so that a scheduled compaction is not taken for a clean one.
TEST_F(SafetyCopyJobsTest, ACompactionWhosePruningFailsEndsWithProblems) {
    const std::string a = Source("a", {{"one.txt", "one"}});
    ASSERT_EQ(Backup({a}).exit, ExitCode::kOk);
    WriteFile(a + "/one.txt", "two");
    ASSERT_EQ(Backup({a}).exit, ExitCode::kOk);
    // The first run deleted as Delete does (its Backups row only): its Files rows wait for the prune.
    QueryRows(Db(), "DELETE FROM Backups WHERE bid = (SELECT min(bid) FROM Backups)");
    QueryRows(Db(), "CREATE TRIGGER refuse BEFORE DELETE ON Files BEGIN SELECT RAISE(ABORT, 'refused'); END");
    const JobOutcome outcome = RunCompactJob(Ctx());
    EXPECT_TRUE(outcome.ran()) << outcome.reason;
    EXPECT_EQ(outcome.exit, ExitCode::kProblems);
    EXPECT_EQ(outcome.problem.rfind("Compaction completed with problems: Pruning DB tree stopped: ", 0), 0u)
        << outcome.problem;
    EXPECT_EQ(QueryRows(Db(), "SELECT count(*) FROM Backups"), (Rows{{"1"}}));
}

}  // namespace
}  // namespace ark::test
