// The record a backup command leaves of how it ended, per source, for the next start and the report.
#include "jobs/backup_result.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "jobs/backup_job.h"
#include "jobs_fixture.h"
#include "platform/faults.h"
#include "platform/instance_lock.h"
#include "shell/last_run.h"

namespace ark::test {
namespace {

// Runs each backup as a fresh job with no listener and default options apart from the sources,
// then reads the record back from the catalogue as a later start would.
class BackupResultTest : public JobsTest {
  protected:
    BackupJobResult Backup(const std::vector<std::string>& sources) {
        BackupJobOptions options;
        options.sources = sources;
        return BackupJob(Ctx(), options).Run();
    }
};

TEST_F(BackupResultTest, EveryCommandRecordsHowEachSourceEndedAndWhyInPlainWords) {
    // one.txt and two.txt hold the same four bytes, so the second needs no copy of its own.
    const std::string a = Source("a", {{"one.txt", "same"}, {"two.txt", "same"}, {"broken.txt", "bad disk"}});
    const std::string b = Source("b", {{"letter.txt", "Dear Ann"}});
    const std::string gone = dir_ / "gone";
    // Leaves an earlier record naming only b, which the next command must replace.
    ASSERT_EQ(Backup({b}).exit, ExitCode::kOk);

    BackupJobResult result;
    {
        FaultScope faults;
        faults.Fail({FaultOp::kRead, "broken.txt", 1, 0, EIO});
        faults.Fail({FaultOp::kOpen, b, 1, 1, EACCES});
        result = Backup({a, b, gone});
    }
    const std::optional<BackupCommandResult> last = LoadLastBackupResult(Db());
    ASSERT_TRUE(last);
    EXPECT_TRUE(ParseRunDateText(last->started)) << last->started;
    EXPECT_EQ(last->closing, result.closingText);
    EXPECT_EQ(last->exit, 3);
    // The sources keep the order in which they were given: a, b, gone.
    ASSERT_EQ(last->sources.size(), 3u);

    const SourceResult& sa = last->sources[0];
    EXPECT_EQ(sa.source, a);
    EXPECT_EQ(sa.state, kSourceProblems);
    // The 3 files found are 2 recorded plus 1 lost. Unchanged is a part of recorded, so 2 - 1 = 1
    // file was copied, and the bytes are 4 + 4 = 8.
    EXPECT_EQ(sa.files, 3);
    EXPECT_EQ(sa.recorded, 2);
    EXPECT_EQ(sa.unchanged, 1);
    EXPECT_EQ(sa.bytes, 8);  // the file that could not be read counts nothing
    EXPECT_EQ(sa.notBackedUp, 1);
    ASSERT_EQ(sa.lost.size(), 1u);
    EXPECT_EQ(sa.lost[0].path, a + "/broken.txt");
    EXPECT_FALSE(sa.lost[0].reason.empty());
    EXPECT_EQ(sa.detail, "1 file not backed up");

    EXPECT_EQ(last->sources[1].state, kSourceSkipped);
    EXPECT_EQ(last->sources[1].detail, "cannot be read: Permission denied");
    EXPECT_EQ(last->sources[2].state, kSourceSkipped);
    EXPECT_EQ(last->sources[2].detail, "not accessible");

    const std::string words = DescribeBackupResult(*last);
    // Only phrases are looked for, since the times in the text differ from run to run. Source a
    // counts as backed up in "1 of 3" despite its lost file; the two skipped ones do not.
    for (const std::string& said :
         {"ended: " + result.closingText, std::string("1 of 3 sources backed up."),
          a + ": done with problems", std::string("1 was copied, 1 already in the store"),
          "1 file was not backed up:\n    " + a + "/broken.txt: " + sa.lost[0].reason,
          b + ": skipped: cannot be read: Permission denied", gone + ": skipped: not accessible",
          std::string("Time taken in all: ")})
        EXPECT_NE(words.find(said), std::string::npos) << said << "\n---\n" << words;

    // The next command replaces the record; one that could not start leaves it as it was.
    ASSERT_EQ(Backup({a}).exit, ExitCode::kOk);
    {
        const InstanceLock other(Store() + "/db/job.lock");
        ASSERT_TRUE(other.Acquired());
        EXPECT_EQ(Backup({b}).exit, ExitCode::kLocked);
    }
    // The record must still be that of a: the locked command for b wrote nothing over it.
    const std::optional<BackupCommandResult> again = LoadLastBackupResult(Db());
    ASSERT_TRUE(again);
    ASSERT_EQ(again->sources.size(), 1u);
    EXPECT_EQ(again->sources[0].state, kSourceDone);
    // The faults are gone, so broken.txt is now copied, while the other two are already stored: 3
    // recorded, 2 unchanged.
    EXPECT_EQ(again->sources[0].recorded, 3);
    EXPECT_EQ(again->sources[0].unchanged, 2);
    EXPECT_TRUE(again->sources[0].lost.empty());
    // Rows of lost files from the replaced record must go too, or they would pile up with each
    // command.
    EXPECT_EQ(Query("SELECT count(*) FROM LastBackupLost")[0][0], "0");
}

TEST_F(BackupResultTest, AStoreWithoutARecordedResultHasNone) {
    // A catalogue in which no backup has run and a path with no file both give an empty optional,
    // so a caller needs just one test.
    EXPECT_FALSE(LoadLastBackupResult(Db()));
    EXPECT_FALSE(LoadLastBackupResult(dir_ / "nowhere.db"));
}

}  // namespace
}  // namespace ark::test
