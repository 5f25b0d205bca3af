// The restore job over a catalogue written through CDatabase: what it records of the files it
// cannot restore, and what the listener decides per file.
#include "jobs/restore_job.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../restore/restore_fixture.h"

namespace ark::test {
namespace {

class RestoreJobTest : public ::testing::Test, protected RestoreFixture {};

TEST_F(RestoreJobTest, APathNotInTheRunIsLoggedAndReportedLikeAFileThatCannotBeRestored) {
    const auto bid = AddRun(At("src"));
    AddFile(bid, At("src/a.txt"), "a");
    ErrHandler().SetDisplayMsgOnError(false);
    RestoreJobOptions options;
    options.run = bid;
    options.paths = {At("src/a.txt"), At("src/gone.txt")};
    options.destination = At("out");
    const RestoreJobResult result = RunRestoreJob(options);
    ASSERT_TRUE(result.status) << result.status.message();
    EXPECT_EQ(result.restored, 1u);
    EXPECT_EQ(result.failedPaths, std::vector<std::string>{At("src/gone.txt")});
    EXPECT_EQ(result.exit, ExitCode::kProblems);
    EXPECT_NE(RunLogText().find("Failed to restore " + At("src/gone.txt")), std::string::npos);
    EXPECT_NE(ReadFile(ReportPath()).find("Error Number   : 10005"), std::string::npos);
    EXPECT_EQ(ReadFile(At("out/a.txt")), "a");
}

// Verifies only the files it is told to, whatever the options said at the start.
class VerifySecond : public RestoreJobListener {
  public:
    bool VerifyFile(bool) override { return ++asked_ == 2; }

  private:
    int asked_ = 0;
};

TEST_F(RestoreJobTest, TheListenerDecidesVerificationPerFileAndFailuresOfItAreNamed) {
    const auto bid = AddRun(At("src"));
    WriteFile(AddFile(bid, At("src/1"), "one"), "rotten one");
    WriteFile(AddFile(bid, At("src/2"), "two"), "rotten two");
    AddFile(bid, At("src/3"), "three");
    RestoreJobOptions options;
    options.run = bid;
    options.paths = {At("src/1"), At("src/2"), At("src/3")};
    options.destination = At("out");
    options.verify = true;
    VerifySecond listener;
    const RestoreJobResult result = RunRestoreJob(options, &listener);
    ASSERT_TRUE(result.status) << result.status.message();
    EXPECT_EQ(ReadFile(At("out/1")), "rotten one");  // not verified: copied as it stands
    EXPECT_FALSE(Exists(At("out/2")));
    EXPECT_EQ(ReadFile(At("out/3")), "three");
    EXPECT_EQ(result.failedPaths, std::vector<std::string>{At("src/2")});
    EXPECT_EQ(result.failedVerification, std::vector<std::string>{At("src/2")});
    ASSERT_EQ(ui->boxes.size(), 1u);
    EXPECT_EQ(ui->boxes[0].prompt, "Restored file failed verification " + At("src/2"));
}

// The store's disk pulled during a restore: the restore stops at the first file that then fails,
// says why once, and ends with exit 1 instead of a failure line for every file left.
class PullTheDiskAfterTheFirstFile : public RestoreJobListener {
  public:
    explicit PullTheDiskAfterTheFirstFile(std::string files) : files_(std::move(files)) {}
    void FileDone(const std::string&, const std::string&, RestoreOutcome, const std::string&,
                  std::uint64_t) override {
        if (++done_ == 1)
            std::filesystem::remove_all(files_);
    }
    int done_ = 0;

  private:
    std::string files_;
};

TEST_F(RestoreJobTest, AStoreThatGoesAwayStopsTheRestoreWithItsReason) {
    const auto bid = AddRun(At("src"));
    for (const char* name : {"1", "2", "3", "4"})
        AddFile(bid, At(std::string("src/") + name), std::string("content ") + name);
    RestoreJobOptions options;
    options.run = bid;
    options.destination = At("out");
    ErrHandler().SetDisplayMsgOnError(false);
    PullTheDiskAfterTheFirstFile listener(FilesPath());
    const RestoreJobResult result = RunRestoreJob(options, &listener);
    ASSERT_TRUE(result.status) << result.status.message();
    EXPECT_EQ(result.restored, 1u);
    EXPECT_EQ(result.failed, 1u);
    EXPECT_EQ(listener.done_, 2);
    EXPECT_EQ(result.exit, ExitCode::kFailed);
    EXPECT_NE(result.stopReason.find("The backup store has gone"), std::string::npos) << result.stopReason;
}

}  // namespace
}  // namespace ark::test
