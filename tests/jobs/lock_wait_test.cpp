// A backup asked to wait for another job's hold on the store (the scheduled one, which may meet
// the weekly compaction) waits for it for at most the time given, and only then ends with exit 4.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "jobs/backup_job.h"
#include "jobs_fixture.h"
#include "platform/instance_lock.h"

namespace ark::test {
namespace {

// Runs backups against a store whose job.lock the test itself holds, through InstanceLock, to see
// how lockWaitSeconds plays out. The first part frees the lock during the wait and expects a
// finished run; the second keeps it beyond the wait and expects kLocked. Both parts share one
// store, so the single run recorded by the first is the count the second must find unchanged.
class LockWaitTest : public JobsTest {
  protected:
    BackupJobResult Backup(int waitSeconds) {
        BackupJobOptions options;
        options.sources = {source_};
        options.lockWaitSeconds = waitSeconds;
        return BackupJob(Ctx(), options).Run();
    }
    std::string source_ = Source("a", {{"one.txt", "one"}});
};

TEST_F(LockWaitTest, AWaitingBackupRunsOnceTheOtherJobEndsAndGivesUpAfterItsTime) {
    {
        SCOPED_TRACE("the other job ends while the backup waits");
        auto other = std::make_unique<InstanceLock>(Store() + "/db/job.lock");
        ASSERT_TRUE(other->Acquired());
        std::thread release([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            other.reset();
        });
        // The lock is freed after 0.7 of these 30 seconds, so the backup first meets it held. The
        // wait is logged in whole minutes, rounded up: 30 seconds read as "at most 1 minute".
        const BackupJobResult result = Backup(30);
        // Joined before any check, since the thread resets `other` by reference.
        release.join();
        EXPECT_EQ(result.exit, ExitCode::kOk) << result.closingText;
        EXPECT_EQ(Query("SELECT count(*) FROM Backups")[0][0], "1");
        const std::vector<std::string> log = LogMessages();
        EXPECT_EQ(
            std::count(
                log.begin(), log.end(),
                "Another ARK job is using the backup store: waiting for it to finish (at most 1 minute)"),
            1);
    }
    {
        SCOPED_TRACE("the other job outlasts the wait");
        const InstanceLock other(Store() + "/db/job.lock");
        ASSERT_TRUE(other.Acquired());
        const auto start = std::chrono::steady_clock::now();
        const BackupJobResult result = Backup(1);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        EXPECT_EQ(result.exit, ExitCode::kLocked);
        EXPECT_EQ(result.closingText.rfind("Backup failed: another ARK job", 0), 0u) << result.closingText;
        // Still the first part's run: the refused backup recorded none.
        EXPECT_EQ(Query("SELECT count(*) FROM Backups")[0][0], "1");
    }
}

}  // namespace
}  // namespace ark::test
