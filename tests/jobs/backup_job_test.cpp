// The backup command as one engine job: what it does first (store, lock), how it ends (closing
// texts and exit codes), and that its callers get the same result whichever they are.
#include "jobs/backup_job.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "jobs/unattended.h"
#include "jobs_fixture.h"
#include "platform/instance_lock.h"

namespace ark::test {
namespace {

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

TEST(ExitCodes, TheHighestRankedCodeWins) {
    struct Case {
        ExitCode a, b, wins;
    };
    const Case cases[] = {
        {ExitCode::kOk, ExitCode::kProblems, ExitCode::kProblems},
        {ExitCode::kProblems, ExitCode::kLocked, ExitCode::kLocked},
        {ExitCode::kLocked, ExitCode::kFailed, ExitCode::kFailed},
        {ExitCode::kFailed, ExitCode::kProblems, ExitCode::kFailed},
        {ExitCode::kOk, ExitCode::kOk, ExitCode::kOk},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CombineExit(c.a, c.b), c.wins);
        EXPECT_EQ(CombineExit(c.b, c.a), c.wins);
    }
}

class BackupJobTest : public JobsTest {};

TEST_F(BackupJobTest, ClosingTextAndExitCodeSayHowTheCommandEnded) {
    const std::string a = Source("a", {{"one.txt", "one"}, {"two.txt", "two"}});
    const std::string gone = dir_ / "gone";

    {
        SCOPED_TRACE("every source done");
        BackupJobOptions options;
        options.sources = {a};
        const BackupJobResult result = BackupJob(options).Run();
        EXPECT_EQ(result.exit, ExitCode::kOk);
        EXPECT_TRUE(StartsWith(result.closingText, "Backup Complete. ")) << result.closingText;
    }
    {
        SCOPED_TRACE("a source missing: the others are done, the command says it had problems");
        BackupJobOptions options;
        options.sources = {gone, a};
        const BackupJobResult result = BackupJob(options).Run();
        EXPECT_EQ(result.exit, ExitCode::kProblems);
        EXPECT_TRUE(StartsWith(result.closingText, "Backup completed with problems. ")) << result.closingText;
        EXPECT_EQ(Query("SELECT COUNT(*) FROM Backups WHERE source = " + SqlText(a))[0][0], "2");
    }
    {
        SCOPED_TRACE("another job holds the store");
        const InstanceLock other(Store() + "/db/job.lock");
        ASSERT_TRUE(other.Acquired());
        BackupJobOptions options;
        options.sources = {a};
        const BackupJobResult result = BackupJob(options).Run();
        EXPECT_EQ(result.exit, ExitCode::kLocked);
        EXPECT_TRUE(StartsWith(result.closingText, "Backup failed: another ARK job")) << result.closingText;
        EXPECT_EQ(Query("SELECT COUNT(*) FROM Backups")[0][0], "2");
    }
    // Each closing text is also the log's line.
    const std::vector<std::string> log = LogMessages();
    for (const char* prefix :
         {"Backup Complete. ", "Backup completed with problems. ", "Backup failed: another ARK job"})
        EXPECT_EQ(std::count_if(log.begin(), log.end(),
                                [&](const std::string& m) { return StartsWith(m, prefix); }),
                  1)
            << prefix;
}

TEST_F(BackupJobTest, AStoreWithoutItsCatalogueIsNeverWrittenOrRemade) {
    const std::string a = Source("a", {{"one.txt", "one"}});
    RunLog().StopLogger();
    std::filesystem::remove(Db());
    BackupJobOptions options;
    options.sources = {a};
    const BackupJobResult result = BackupJob(options).Run();
    EXPECT_EQ(result.exit, ExitCode::kFailed);
    EXPECT_TRUE(StartsWith(result.closingText, "Backup failed: The folder " + Store() + " holds no ARK catalogue")) << result.closingText;
    EXPECT_FALSE(Exists(Db()));
    EXPECT_EQ(RunUnattendedWords({"backup"}), ExitCode::kFailed);
    EXPECT_FALSE(Exists(Db()));
}

TEST_F(BackupJobTest, CancelStopsTheCommandAndNothingOfTheRunStays) {
    const std::string a = Source("a", {{"one.txt", "one"}, {"two.txt", "two"}});
    const std::string b = Source("b", {{"three.txt", "three"}});
    struct CancelAtFirstFile : BackupJobListener {
        BackupJob* job = nullptr;
        void FileProgress(std::int32_t, float) override { job->Cancel(); }
    } listener;
    BackupJobOptions options;
    options.sources = {a, b};
    BackupJob job(options);
    listener.job = &job;
    job.SetListener(&listener);
    const BackupJobResult result = job.Run();
    EXPECT_TRUE(result.cancelled);
    EXPECT_EQ(result.closingText, "Backup cancelled");
    EXPECT_NE(result.exit, ExitCode::kOk);
    EXPECT_EQ(Query("SELECT COUNT(*) FROM Backups")[0][0], "0");
}

}  // namespace
}  // namespace ark::test
