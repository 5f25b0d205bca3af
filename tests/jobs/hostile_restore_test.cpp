// Restores from a store that may be damaged or someone else's: rows that name places outside the
// run's source, links planted in the destination or in the store, and the temporary files a killed
// restore leaves behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../restore/restore_fixture.h"
#include "files/file_copy.h"
#include "jobs/restore_job.h"
#include "platform/unique_fd.h"
#include "restore/restore.h"

namespace ark::test {
namespace {

// The reasons given for the files that failed, in the order told.
class Reasons : public RestoreJobListener {
  public:
    void FileDone(const std::string&, const std::string&, RestoreOutcome outcome, const std::string& reason,
                  std::uint64_t) override {
        if (outcome == RestoreOutcome::kFailed)
            reasons.push_back(reason);
    }
    std::vector<std::string> reasons;
};

class HostileRestoreTest : public ::testing::Test, protected RestoreFixture {
  protected:
    HostileRestoreTest() { Errors().SetDisplayMsgOnError(false); }

    RestoreJobResult InPlace(std::int32_t bid) {
        RestoreJobOptions options;
        options.run = bid;
        options.inPlace = true;
        options.overwrite = OverwritePolicy::kAlways;
        return RunRestoreJob(Ctx(), options);
    }
    RestoreJobResult Below(std::int32_t bid, const std::string& out, RestoreJobListener* listener = nullptr) {
        RestoreJobOptions options;
        options.run = bid;
        options.destination = out;
        options.overwrite = OverwritePolicy::kAlways;
        return RunRestoreJob(Ctx(), options, listener);
    }
};

TEST_F(HostileRestoreTest, AnInPlaceRestoreWritesNothingOutsideTheRunsSourceFolder) {
    const std::string src = At("src");
    std::filesystem::create_directories(src);
    std::filesystem::create_directories(At("elsewhere"));
    const auto bid = AddRun(src);
    AddFile(bid, src + "/ok.txt", "ok");
    // A hostile catalogue: a row that climbs out, one with a place that is not below the source at
    // all, one whose name merely begins like the source's, and one through a folder of the source
    // that is now a link to another folder.
    AddFile(bid, src + "/../climbed.txt", "climbed");
    AddFile(bid, At("elsewhere/absolute.txt"), "absolute");
    AddFile(bid, src + "x/sibling.txt", "sibling");
    AddFile(bid, src + "/sub/through.txt", "through");
    std::filesystem::create_directory_symlink(At("elsewhere"), src + "/sub");

    const RestoreJobResult result = InPlace(bid);
    ASSERT_TRUE(result.status) << result.status.message();
    EXPECT_EQ(result.restored, 1u);
    EXPECT_EQ(result.failed, 4u);
    EXPECT_EQ(result.exit, ExitCode::kProblems);
    EXPECT_EQ(ReadFile(src + "/ok.txt"), "ok");
    for (const std::string& outside : {At("climbed.txt"), At("elsewhere/absolute.txt"),
                                       At("srcx/sibling.txt"), At("elsewhere/through.txt")}) {
        SCOPED_TRACE(outside);
        EXPECT_FALSE(Exists(outside));
        EXPECT_NE(RunLogText().find("Failed to restore"), std::string::npos);
    }
}

TEST_F(HostileRestoreTest, ALinkBelowTheChosenFolderIsNotWrittenThroughEither) {
    const std::string src = At("src");
    const auto bid = AddRun(src);
    AddFile(bid, src + "/sub/through.txt", "through");
    const std::string out = At("out");
    std::filesystem::create_directories(out);
    std::filesystem::create_directories(At("elsewhere"));
    std::filesystem::create_directory_symlink(At("elsewhere"), out + "/sub");
    const RestoreJobResult result = Below(bid, out);
    EXPECT_EQ(result.failed, 1u);
    EXPECT_FALSE(Exists(At("elsewhere/through.txt")));
}

TEST_F(HostileRestoreTest, AStoredCopyThatIsNoRegularFileOfTheRecordedSizeIsDamagedNotRestored) {
    const std::string src = At("src");
    const auto bid = AddRun(src);
    WriteFile(At("secret"), "a secret of 23 bytes..!");
    struct Case {
        const char* name;
        std::string content;  // recorded
        int kind;             // 0 link to the secret, 1 wrong size, 2 FIFO
    };
    const std::vector<Case> cases = {
        {"link.txt", "twenty-three bytes here", 0},
        {"short.txt", "the recorded content", 1},
        {"fifo.txt", "a fifo in its place", 2},
    };
    for (const Case& c : cases) {
        const std::string stored = AddFile(bid, src + "/" + c.name, c.content);
        std::filesystem::remove(stored);
        if (c.kind == 0)
            std::filesystem::create_symlink(At("secret"), stored);
        else if (c.kind == 1)
            WriteFile(stored, "cut");
        else
            ASSERT_EQ(::mkfifo(stored.c_str(), 0600), 0);
    }
    AddFile(bid, src + "/sound.txt", "sound");

    const std::string out = At("out");
    Reasons reasons;
    const RestoreJobResult result = Below(bid, out, &reasons);
    ASSERT_TRUE(result.status) << result.status.message();
    EXPECT_EQ(result.restored, 1u);
    EXPECT_EQ(result.failed, cases.size());
    EXPECT_EQ(result.exit, ExitCode::kProblems);
    EXPECT_EQ(ReadFile(out + "/sound.txt"), "sound");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(Exists(out + "/" + c.name));
    }
    const std::vector<std::string> expected = {
        "its stored copy is damaged: not a regular file",  // the FIFO, in the run's order
        "its stored copy is damaged: a link, not a stored copy",
        "its stored copy is damaged: size 3, recorded 20",
    };
    EXPECT_EQ(reasons.reasons, expected);
    EXPECT_EQ(RunLogText().find("Failed copy on"), std::string::npos);
    EXPECT_NE(ReadFile(ReportPath()).find("Damaged stored copy "), std::string::npos);
}

TEST_F(HostileRestoreTest, TheNextRestoreRemovesOnlyTheUnlockedTemporariesThisMachineMade) {
    const std::string src = At("src");
    const auto bid = AddRun(src);
    AddFile(bid, src + "/a.txt", "a");
    const std::string out = At("out");
    std::filesystem::create_directories(out);
    const std::string host = TempHostName();
    const std::string stale = out + "/" + TempFileName(host, 99999, 0x0123456789abcdefull);
    const std::string held = out + "/" + TempFileName(host, 99998, 0xfedcba9876543210ull);
    const std::string otherHost = out + "/" + TempFileName(host + "x", 99997, 1);
    const std::string otherForm = out + "/.ark-tmp-notes";
    const std::string users = out + "/.ark-tmp-" + host + "-1-mine";
    for (const std::string& path : {stale, held, otherHost, otherForm, users})
        WriteFile(path, "left");
    // A copy still being written holds its lock.
    UniqueFd writer(::open(held.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(writer.get(), LOCK_EX | LOCK_NB), 0);

    const RestoreJobResult result = Below(bid, out);
    ASSERT_TRUE(result.status) << result.status.message();
    EXPECT_EQ(result.restored, 1u);
    EXPECT_FALSE(Exists(stale));
    for (const std::string& kept : {held, otherHost, otherForm, users}) {
        SCOPED_TRACE(kept);
        EXPECT_TRUE(Exists(kept));
    }
}

TEST(TempNames, ACopysTemporaryCarriesHostProcessAndRandomPartAndIsLockedWhileItLives) {
    TempDir dir;
    CLogger log;
    CErrHandler errors;
    DirectReport report(log, errors);
    const std::string destination = dir / "file";
    std::string path;
    const std::string name = [&] {
        TempLock lock;
        UniqueFd fd(CreateLockedTemp(destination, 0600, path, lock));
        EXPECT_GE(fd.get(), 0);
        const std::string made = path.substr(path.rfind('/') + 1);
        EXPECT_TRUE(IsTempFileNameOf(made, TempHostName())) << made;
        EXPECT_NE(made.find("-" + std::to_string(::getpid()) + "-"), std::string::npos) << made;
        // Held: a clean-up leaves it, even once the writer has closed its own descriptor.
        fd.Close();
        EXPECT_EQ(RemoveStaleTempFiles(report, dir / ""), 0);
        EXPECT_TRUE(Exists(path));
        return made;
    }();
    // Its writer gone, the lock is free and the next clean-up takes it.
    EXPECT_EQ(RemoveStaleTempFiles(report, dir / ""), 1);
    EXPECT_FALSE(Exists(path));

    std::string other;
    TempLock second;
    UniqueFd fd(CreateLockedTemp(destination, 0600, other, second));
    EXPECT_NE(other.substr(other.rfind('/') + 1), name);  // the random part differs

    struct Form {
        std::string name;
        bool ours;
    };
    const std::vector<Form> forms = {
        {TempFileName("host", 12, 0xabcdef), true},
        {".ark-tmp-123-456-7", true},    // an older copy's
        {".ark-tmp-123-ahead-7", true},  // an older copy made ahead
        {".ark-tmp-notes", false},
        {".ark-tmp-host-12-ABCDEF0123456789", false},
        {"report.pdf", false},
    };
    for (const Form& f : forms)
        EXPECT_EQ(IsTempFileName(f.name), f.ours) << f.name;
}

}  // namespace
}  // namespace ark::test
