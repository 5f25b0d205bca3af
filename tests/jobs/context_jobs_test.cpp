// A job given an engine context works on that context's store, under that store's lock, and logs
// to that context's log, whatever store the settings name.
#include <gtest/gtest.h>

#include "jobs/backup_job.h"
#include "jobs/check_job.h"
#include "jobs/maintenance_jobs.h"
#include "jobs_fixture.h"
#include "platform/instance_lock.h"
#include "shell/engine_context.h"
#include "shell/settings.h"

namespace ark::test {
namespace {

class ContextJobsTest : public JobsTest {
  protected:
    ContextJobsTest() {
        EXPECT_TRUE(CreateStoreAt(other_).ok());
        log_.SetLogFile(dir_ / "other.log");
        EXPECT_TRUE(log_.StartLogger());
        log_.SetLogLevel(kLogTrace);
        errors_.SetDestination(dir_ / "other-ARKERR.LOG");
        errors_.SetDisplayMsgOnError(false);
    }

    // One run of `source` in the catalogue `db`; its bid.
    static std::string AddRun(const std::string& db, const std::string& source) {
        QueryRows(db,
                  "INSERT INTO Backups (source, datebk) VALUES ('" + source + "', '17/12/2026 10:00:00')");
        return QueryRows(db, "SELECT max(bid) FROM Backups")[0][0];
    }

    const std::string other_ = dir_ / "other";
    const std::string otherDb_ = other_ + "/db/Backup.db";
    CLogger log_;
    CErrHandler errors_;
    const EngineContext ctx_{ark::Store(other_), log_, errors_};
};

TEST_F(ContextJobsTest, MaintenanceJobsLockAndChangeTheContextsStoreOnly) {
    const std::string mine = AddRun(Db(), "/configured");
    const std::string theirs = AddRun(otherDb_, "/other");
    ASSERT_EQ(mine, theirs);  // the same bid in both: only the store tells them apart
    const std::int32_t bid = std::stoi(theirs);
    {
        // Another job holds the context's store; the configured store's lock is free.
        const InstanceLock held(other_ + "/db/job.lock");
        ASSERT_TRUE(held.Acquired());
        const JobOutcome refused = RunDeleteRunsJob(ctx_, {bid});
        EXPECT_EQ(refused.exit, ExitCode::kLocked) << refused.reason;
        EXPECT_NE(refused.reason.find(other_), std::string::npos) << refused.reason;
    }
    const JobOutcome deleted = RunDeleteRunsJob(ctx_, {bid});
    ASSERT_TRUE(deleted.ok()) << deleted.reason << deleted.problem;
    EXPECT_EQ(QueryRows(otherDb_, "SELECT count(*) FROM Backups")[0][0], "0");
    EXPECT_EQ(Query("SELECT count(*) FROM Backups")[0][0], "1");
    // The clean end and the safety copy are recorded beside the catalogue the job wrote.
    EXPECT_TRUE(Exists(other_ + "/db/job.state"));
    EXPECT_TRUE(Exists(other_ + "/db/Backup.db.last"));
    EXPECT_FALSE(Exists(Store() + "/db/job.state"));

    log_.StopLogger();
    EXPECT_NE(ReadFile(dir_ / "other.log").find("Deleting run " + theirs), std::string::npos);
    for (const std::string& line : LogMessages())
        EXPECT_EQ(line.find("Deleting run"), std::string::npos) << line;
}

// The store check reads the context's catalogue and Files folder: a copy missing there is found,
// though the configured store is whole.
TEST_F(ContextJobsTest, TheStoreCheckReadsTheContextsStore) {
    const std::string bid = AddRun(otherDb_, "/other");
    QueryRows(otherDb_, "INSERT INTO Files (bid, md5, path, file, backup, size) VALUES (" + bid +
                            ", '0123456789abcdef0123456789abcdef', '/other/', '/other/a', "
                            "'0123456789abcdef0123456789abcdef.ARK', '3')");
    EXPECT_EQ(RunCheckJob(Ctx(), CheckJobOptions{}).exit, ExitCode::kOk);
    const CheckJobResult checked = RunCheckJob(ctx_, CheckJobOptions{});
    EXPECT_EQ(checked.exit, ExitCode::kProblems) << checked.status.message();
    ASSERT_EQ(checked.damaged.size(), 1u);
    EXPECT_EQ(checked.damaged[0].problem, "missing");
}

// The purge's stored limit is the context's store's own: the configured store keeping one run must
// not make the other store's purge delete runs its own limit keeps.
TEST_F(ContextJobsTest, ThePurgeReadsTheLimitOfTheContextsStore) {
    SetSetupValue(TheStore(), kOptMaxBackups, "1");
    SetSetupValue(ctx_.store, kOptMaxBackups, "3");
    QueryRows(otherDb_, "INSERT INTO Sources (source) VALUES ('/other')");
    for (int i = 0; i < 3; ++i)
        AddRun(otherDb_, "/other");

    const JobOutcome purged = RunPurgeJob(ctx_);
    ASSERT_TRUE(purged.ok()) << purged.reason << purged.problem;
    EXPECT_EQ(QueryRows(otherDb_, "SELECT count(*) FROM Backups")[0][0], "3");
}

// The backup command records its runs and stored copies in the context's store and says so in the
// context's log; the configured store is not touched.
TEST_F(ContextJobsTest, TheBackupCommandWritesTheContextsStoreOnly) {
    const std::string source = Source("src", {{"a.txt", "alpha"}, {"b.txt", "beta"}});
    BackupJobOptions options;
    options.sources = {source};
    const BackupJobResult result = BackupJob(ctx_, options).Run();
    ASSERT_EQ(result.exit, ExitCode::kOk) << result.closingText;

    EXPECT_EQ(QueryRows(otherDb_, "SELECT count(*) FROM Backups WHERE source = '" + source + "'")[0][0], "1");
    EXPECT_EQ(QueryRows(otherDb_, "SELECT count(*) FROM Files")[0][0], "2");
    EXPECT_EQ(Query("SELECT count(*) FROM Backups")[0][0], "0");
    EXPECT_EQ(Query("SELECT count(*) FROM Files")[0][0], "0");
    EXPECT_TRUE(Exists(other_ + "/db/job.state"));
    EXPECT_FALSE(Exists(Store() + "/db/job.state"));
    log_.StopLogger();
    const std::string text = ReadFile(dir_ / "other.log");
    for (const char* line : {"Backup started", "Backup complete"})
        EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
    for (const std::string& line : LogMessages())
        EXPECT_EQ(line.find("Backup started"), std::string::npos) << line;
}

}  // namespace
}  // namespace ark::test
