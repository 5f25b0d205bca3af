// The backup command as one engine job: what it does first (store, lock), how it ends (closing
// texts and exit codes), and that its callers get the same result whichever they are.
#include "jobs/backup_job.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "files/store_layout.h"
#include "jobs/maintenance_jobs.h"
#include "jobs/unattended.h"
#include "jobs_fixture.h"
#include "platform/faults.h"
#include "platform/instance_lock.h"
#include "restore/restore.h"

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
        const BackupJobResult result = BackupJob(Ctx(), options).Run();
        EXPECT_EQ(result.exit, ExitCode::kOk);
        EXPECT_TRUE(StartsWith(result.closingText, "Backup Complete. ")) << result.closingText;
    }
    {
        SCOPED_TRACE("a source missing: the others are done, the command says it had problems");
        BackupJobOptions options;
        options.sources = {gone, a};
        const BackupJobResult result = BackupJob(Ctx(), options).Run();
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
        const BackupJobResult result = BackupJob(Ctx(), options).Run();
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

// A disk full, an I/O error or a failed rename while the catalogue's safety copy is written: the
// runs are kept, but the command did not do everything asked and says so before its closing line.
TEST_F(BackupJobTest, ASafetyCopyThatCannotBeWrittenEndsTheCommandWithProblemsAndSaysSo) {
    const std::string a = Source("a", {{"one.txt", "one"}});
    BackupJobOptions options;
    options.sources = {a};
    BackupJobResult result;
    {
        FaultScope faults;
        faults.Fail({FaultOp::kRename, "Backup.db.last", 1, 0, ENOSPC});
        result = BackupJob(Ctx(), options).Run();
        EXPECT_GT(faults.Fired(), 0);
    }
    EXPECT_EQ(result.exit, ExitCode::kProblems);
    EXPECT_TRUE(StartsWith(result.closingText, "Backup completed with problems. ")) << result.closingText;
    EXPECT_NE(result.closingText.find("Catalogue safety copy not written: "), std::string::npos)
        << result.closingText;
    EXPECT_EQ(Query("SELECT COUNT(*) FROM Backups")[0][0], "1");
    const std::vector<std::string> log = LogMessages();
    const auto line = [&](const std::string& prefix) {
        return std::find_if(log.begin(), log.end(),
                            [&](const std::string& m) { return StartsWith(m, prefix); }) -
               log.begin();
    };
    ASSERT_LT(line("Catalogue safety copy not written: "), static_cast<long>(log.size()));
    EXPECT_LT(line("Catalogue safety copy not written: "), line("Backup completed with problems. "));
    EXPECT_EQ(log.back(), "Backup complete");

    // The next command writes the copy whole and ends well again.
    const BackupJobResult next = BackupJob(Ctx(), options).Run();
    EXPECT_EQ(next.exit, ExitCode::kOk) << next.closingText;
    EXPECT_TRUE(Exists(Store() + "/db/Backup.db.last"));
}

TEST_F(BackupJobTest, AStoreWithoutItsCatalogueIsNeverWrittenOrRemade) {
    const std::string a = Source("a", {{"one.txt", "one"}});
    log_.StopLogger();
    std::filesystem::remove(Db());
    BackupJobOptions options;
    options.sources = {a};
    const BackupJobResult result = BackupJob(Ctx(), options).Run();
    EXPECT_EQ(result.exit, ExitCode::kFailed);
    EXPECT_TRUE(
        StartsWith(result.closingText, "Backup failed: The folder " + Store() + " holds no ARK catalogue"))
        << result.closingText;
    EXPECT_FALSE(Exists(Db()));
    EXPECT_EQ(RunUnattendedWords(Ctx(), {"backup"}), ExitCode::kFailed);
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
    BackupJob job(Ctx(), options);
    listener.job = &job;
    job.SetListener(&listener);
    const BackupJobResult result = job.Run();
    EXPECT_TRUE(result.cancelled);
    EXPECT_EQ(result.closingText, "Backup cancelled");
    EXPECT_NE(result.exit, ExitCode::kOk);
    EXPECT_EQ(Query("SELECT COUNT(*) FROM Backups")[0][0], "0");
}

// The night that cannot read a file must not cost that file's only stored copy: with a limit of 2,
// two such nights and a compaction once deleted it.
TEST_F(BackupJobTest, AFileLostTwoNightsRunningKeepsTheRunThatHoldsIt) {
    const std::string a = Source("a", {{"mail.box", "the only copy of my mail"}, {"other.txt", "other"}});
    BackupJobOptions options;
    options.sources = {a};
    options.limitText = "2";
    ASSERT_EQ(BackupJob(Ctx(), options).Run().exit, ExitCode::kOk);
    const std::string firstRun = Query("SELECT MAX(bid) FROM Backups")[0][0];
    const std::string md5 = Query("SELECT md5 FROM Files WHERE file LIKE '%mail.box'")[0][0];
    // The mailbox is rewritten, and from now on it cannot be read.
    WriteFile(a + "/mail.box", "the mail, rewritten since");
    for (int night = 0; night < 3; ++night) {
        SCOPED_TRACE(night);
        FaultScope faults;
        faults.Fail({FaultOp::kOpen, "mail.box", 1, 0, EIO});
        const BackupJobResult result = BackupJob(Ctx(), options).Run();
        EXPECT_EQ(result.exit, ExitCode::kProblems);
        EXPECT_EQ(result.lostFiles, 1);
        EXPECT_TRUE(StartsWith(result.closingText, "Backup completed with problems. ")) << result.closingText;
    }
    ASSERT_TRUE(RunCompactJob(Ctx()).ok());
    // The newest two runs and the held one stay; the held run still names the stored copy.
    const Rows runs = Query("SELECT bid FROM Backups ORDER BY bid");
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0][0], firstRun);
    EXPECT_EQ(Query("SELECT COUNT(*) FROM Files WHERE md5 = '" + md5 + "'")[0][0], "1");
    EXPECT_FALSE(FindStoredFile(Store() + "/Files", StoredFileName(md5)).empty());
    const std::vector<std::string> log = LogMessages();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& m) {
        return StartsWith(m, "Not backed up: " + a + "/mail.box: ");
    }));

    // Backed up again, the file ends the hold, and the next purge may take the old run.
    const BackupJobResult again = BackupJob(Ctx(), options).Run();
    EXPECT_EQ(again.exit, ExitCode::kOk);
    EXPECT_EQ(Query("SELECT COUNT(*) FROM Backups")[0][0], "2");
}

// The purge leaves the rows of the runs it removes; the next night's run of the source prunes them,
// so a store nobody compacts holds its kept runs and the run purged last, not every run ever made.
TEST_F(BackupJobTest, EachNightPrunesTheRowsOfTheRunsPurgedBefore) {
    const std::string a =
        Source("a", {{"one.txt", "one"}, {"sub/two.txt", "two"}, {"old/three.txt", "three"}});
    BackupJobOptions options;
    options.sources = {a};
    options.limitText = "2";
    for (int night = 1; night <= 5; ++night) {
        SCOPED_TRACE(night);
        // A folder the later runs no longer write: its rows go with what is left of a run.
        if (night == 3)
            std::filesystem::remove_all(a + "/old");
        WriteFile(a + "/one.txt", "night " + std::to_string(night));
        ASSERT_EQ(BackupJob(Ctx(), options).Run().exit, ExitCode::kOk);
        const Rows purged =
            Query("SELECT DISTINCT bid FROM Files WHERE bid NOT IN (SELECT bid FROM Backups)");
        EXPECT_LE(purged.size(), 1u);
        EXPECT_EQ(Query("SELECT DISTINCT bid FROM Paths WHERE bid NOT IN (SELECT bid FROM Backups)").size(),
                  purged.size());
        // The kept runs keep every row.
        const std::string files = night < 3 ? "3" : "2";
        EXPECT_EQ(Query("SELECT count(*) FROM Files WHERE bid = (SELECT max(bid) FROM Backups)")[0][0],
                  files);
    }
    EXPECT_EQ(Query("SELECT count(*) FROM Backups")[0][0], "2");
    EXPECT_EQ(Query("SELECT count(*) FROM Files WHERE bid IN (SELECT bid FROM Backups)")[0][0], "4");
    EXPECT_EQ(Query("PRAGMA integrity_check")[0][0], "ok");
}

TEST_F(BackupJobTest, AnEmptiedSourceIsSkippedUntilSomeoneSaysItIsRight) {
    const std::string a = Source("a", {{"one.txt", "one"}});
    BackupJobOptions options;
    options.sources = {a};
    ASSERT_EQ(BackupJob(Ctx(), options).Run().exit, ExitCode::kOk);
    std::filesystem::remove(a + "/one.txt");

    struct Answer : BackupJobListener {
        bool yes = false;
        int asked = 0;
        bool AcceptEmptySource(const std::string&, std::int64_t previous) override {
            ++asked;
            EXPECT_EQ(previous, 1);
            return yes;
        }
    } answer;
    {
        SCOPED_TRACE("no answer, or No: skipped, the command had problems");
        BackupJob job(Ctx(), options);
        job.SetListener(&answer);
        const BackupJobResult result = job.Run();
        EXPECT_EQ(result.exit, ExitCode::kProblems);
        EXPECT_EQ(result.emptySources, std::vector<std::string>{a});
        EXPECT_EQ(answer.asked, 1);
        EXPECT_EQ(Query("SELECT COUNT(*) FROM Backups")[0][0], "1");
    }
    {
        SCOPED_TRACE("Yes: recorded as empty");
        answer.yes = true;
        BackupJob job(Ctx(), options);
        job.SetListener(&answer);
        EXPECT_EQ(job.Run().exit, ExitCode::kOk);
        EXPECT_EQ(Query("SELECT COUNT(*) FROM Backups")[0][0], "2");
    }
    {
        SCOPED_TRACE("headless, accepted by name");
        options.acceptChange = {a};
        EXPECT_EQ(BackupJob(Ctx(), options).Run().exit, ExitCode::kOk);
    }
}

}  // namespace
}  // namespace ark::test
