// Files a run loses without ever opening them: those in a folder the scan could not list, and those
// of a source that went away (an unplugged disk, a lazy unmount) after the scan. Each must be named
// and the run must not end as a complete one.
#include <filesystem>
#include <string>

#include "backup/backup.h"
#include "backup_fixture.h"
#include "platform/faults.h"

namespace ark {
namespace {

using test::Count;
using test::WriteFile;

class LostToTheScanTest : public test::StoreFixture {
  protected:
    void SetUp() override {
        StoreFixture::SetUp();
        options.source = source;
        options.catalogue = dbPath;
        options.filesFolder = files;
        backup.SetListener(&recorder);
        // Exact call counts: no helper reads ahead.
        options.digestAhead = DigestAheadLimits{};
    }
    CBackup backup{log, errors};
    BackupRunOptions options;
    test::Recorder recorder;
};

TEST_F(LostToTheScanTest, AFolderThatCannotBeListedIsNamedAndTheRunHasProblems) {
    WriteFile(source + "/fine", "fine");
    WriteFile(source + "/locked/inside", "never seen");
    FaultScope faults;
    faults.Fail({FaultOp::kOpen, "/locked/", 1, 0, EACCES});
    EXPECT_EQ(backup.Exec(options), BackupOutcome::CompletedWithProblems);
    EXPECT_TRUE(Logged("Not backed up: " + source + "/locked: Permission denied"));
    ASSERT_EQ(backup.LostFiles().size(), 1u);
    EXPECT_EQ(backup.LostFiles()[0].path, source + "/locked");
}

TEST_F(LostToTheScanTest, ASourceThatGoesAwayMidRunIsNotACompleteRun) {
    for (int i = 0; i < 20; ++i)
        WriteFile(source + "/f" + std::to_string(i), "content " + std::to_string(i));
    const std::string elsewhere = tmp / "unplugged";
    bool pulled = false;
    // After the scan, the disk goes: its mount point is an empty folder again.
    options.checkpoint = [&] {
        if (!pulled && recorder.progress == 3) {
            pulled = true;
            std::filesystem::rename(source, elsewhere);
            std::filesystem::create_directories(source);
        }
    };
    const BackupOutcome outcome = backup.Exec(options);
    ASSERT_TRUE(pulled);
    EXPECT_NE(outcome, BackupOutcome::Completed);
    EXPECT_FALSE(Logged("Backup Complete."));
    // Either the run is rolled back, or every file it does not hold is named as lost: a run that
    // quietly holds a few of the files would count against the limit like a complete one.
    if (Count(dbPath, "Backups") == 1) {
        EXPECT_EQ(Count(dbPath, "Files") + static_cast<int>(backup.LostFiles().size()), 20);
    }
}

}  // namespace
}  // namespace ark
