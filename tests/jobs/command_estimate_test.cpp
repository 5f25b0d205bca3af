// The whole backup command's share done and time left, from each source's previous run and its scan.
#include "jobs/command_estimate.h"

#include <gtest/gtest.h>

#include "jobs/backup_job.h"
#include "jobs_fixture.h"

namespace ark::test {
namespace {

TEST(CommandEstimate, PreviousRunsWeighTheSourcesUntilTheirScansCount) {
    CommandEstimate e({100, 300});
    e.FileDone(0, 50);
    EXPECT_DOUBLE_EQ(e.Share(), 50.0 / 400);
    e.SourceScanned(0, 200);  // more files than last time
    EXPECT_DOUBLE_EQ(e.Share(), 50.0 / 500);
    e.FileDone(0, 200);
    e.SourceEnded(0);
    e.FileDone(1, 150);
    EXPECT_DOUBLE_EQ(e.Share(), 350.0 / 500);
    EXPECT_DOUBLE_EQ(*e.SecondsLeft(70), 30);
    e.SourceScanned(1, 300);
    e.FileDone(1, 300);
    e.SourceEnded(1);
    EXPECT_DOUBLE_EQ(e.Share(), 1.0);
    EXPECT_DOUBLE_EQ(*e.SecondsLeft(100), 0);
}

TEST(CommandEstimate, TimeLeftWaitsForEverySourcesCountAndAFewSeconds) {
    // A source never backed up weighs the others' average, and no time is promised before its scan.
    CommandEstimate e({std::nullopt, 100});
    e.FileDone(0, 50);
    EXPECT_DOUBLE_EQ(e.Share(), 50.0 / 200);
    EXPECT_FALSE(e.SecondsLeft(60));
    e.SourceScanned(0, 100);
    EXPECT_DOUBLE_EQ(*e.SecondsLeft(60), 180);
    EXPECT_FALSE(e.SecondsLeft(2));  // too early to say
    // A skipped source (never scanned) weighs what it did: nothing.
    CommandEstimate skipped({100, 100});
    skipped.SourceEnded(0);
    skipped.FileDone(1, 25);
    EXPECT_DOUBLE_EQ(skipped.Share(), 0.25);
    EXPECT_DOUBLE_EQ(CommandEstimate({}).Share(), 1.0);
}

TEST(CommandEstimate, OverallTextInPlainWords) {
    const struct {
        double share;
        std::optional<double> left;
        const char* text;
    } cases[] = {
        {0.345, std::nullopt, "34 % of the whole backup"},
        {0.5, 30, "50 % of the whole backup, less than a minute left"},
        {0.5, 61, "50 % of the whole backup, about 2 minutes left"},
        {0.9, 300, "90 % of the whole backup, about 5 minutes left"},
        {0.01, 3700, "1 % of the whole backup, about 1 h 02 min left"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OverallText(c.share, c.left), c.text);
}

// The job tells its listener the whole command's share after each file, weighed by the catalogue's
// previous runs from the first file on.
class OverallProgressTest : public JobsTest {};

TEST_F(OverallProgressTest, TheFirstFileIsWeighedAgainstEverySourcesPreviousRun) {
    const std::string a = Source("a", {{"1", "1"}, {"2", "2"}});
    const std::string b =
        Source("b", {{"1", "x"}, {"2", "y"}, {"3", "z"}, {"4", "w"}, {"5", "v"}, {"6", "u"}});
    struct Shares : BackupJobListener {
        std::vector<double> shares;
        void Overall(double share, std::optional<double>) override { shares.push_back(share); }
    } heard;
    BackupJobOptions options;
    options.sources = {a, b};
    ASSERT_EQ(BackupJob(Ctx(), options).Run().exit, ExitCode::kOk);

    BackupJob again(Ctx(), options);
    again.SetListener(&heard);
    ASSERT_EQ(again.Run().exit, ExitCode::kOk);
    ASSERT_GE(heard.shares.size(), 8u);
    // The scan of a (2 files) and its first file: 1 of 8.
    EXPECT_DOUBLE_EQ(heard.shares[0], 0.0);
    EXPECT_DOUBLE_EQ(heard.shares[1], 1.0 / 8);
    EXPECT_DOUBLE_EQ(heard.shares.back(), 1.0);
    EXPECT_TRUE(std::is_sorted(heard.shares.begin(), heard.shares.end()));
}

}  // namespace
}  // namespace ark::test
