#include "platform/faults.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/unique_fd.h"
#include "platform/volume.h"
#include "test_support.h"

namespace ark {
namespace {

class FaultsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        test::WriteFile(dir / "target.txt", std::string(100, 't'));
        test::WriteFile(dir / "other.txt", std::string(100, 'o'));
    }
    // The errno of each of `reads` one-byte reads of a fresh descriptor of `name` (0: it read).
    std::vector<int> ReadResults(const std::string& name, int reads) {
        UniqueFd fd(::open((dir / name).c_str(), O_RDONLY | O_CLOEXEC));
        std::vector<int> results;
        for (int i = 0; i < reads; ++i) {
            char c;
            errno = 0;
            results.push_back(FaultRead(fd.get(), &c, 1) == 1 ? 0 : errno);
        }
        return results;
    }
    test::TempDir dir;
    FaultScope faults;
};

TEST_F(FaultsTest, NthAndCountChooseTheFailingCallsOfMatchingPathsOnly) {
    struct Case {
        int nth, count;
        std::vector<int> want;
    };
    for (const Case& c :
         {Case{1, 1, {EIO, 0, 0, 0}}, Case{2, 2, {0, EIO, EIO, 0}}, Case{3, 0, {0, 0, EIO, EIO}}}) {
        ClearFaults();
        faults.Fail({FaultOp::kRead, "target", c.nth, c.count, EIO});
        EXPECT_EQ(ReadResults("other.txt", 4), (std::vector<int>{0, 0, 0, 0})) << c.nth;
        EXPECT_EQ(ReadResults("target.txt", 4), c.want) << c.nth << "," << c.count;
    }
}

TEST_F(FaultsTest, EachWrappedCallFailsWithTheChosenError) {
    faults.Fail({FaultOp::kOpen, "target", 1, 1, EACCES});
    faults.Fail({FaultOp::kWrite, "other", 1, 1, ENOSPC});
    faults.Fail({FaultOp::kFsync, "other", 1, 1, EIO});
    faults.Fail({FaultOp::kRename, "renamed", 1, 1, EXDEV});

    errno = 0;
    EXPECT_EQ(FaultOpen((dir / "target.txt").c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, EACCES);
    // The read-only open of the engine goes through the same rule, once only.
    UniqueFd again(OpenRegularForReading((dir / "target.txt").c_str()));
    EXPECT_GE(again.get(), 0);

    UniqueFd out(FaultOpen((dir / "other.txt").c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_GE(out.get(), 0);
    errno = 0;
    EXPECT_FALSE(WriteAll(out.get(), "x", 1));
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(FaultFsync(out.get()), -1);
    EXPECT_EQ(errno, EIO);
    // The destination matches too; the failed rename leaves the source where it was.
    EXPECT_EQ(FaultRename((dir / "other.txt").c_str(), (dir / "renamed").c_str()), -1);
    EXPECT_EQ(errno, EXDEV);
    EXPECT_TRUE(test::Exists(dir / "other.txt"));
    EXPECT_FALSE(test::Exists(dir / "renamed"));
    EXPECT_EQ(faults.Fired(), 4);

    // Past their counts every call runs for real.
    EXPECT_TRUE(WriteAll(out.get(), "x", 1));
    EXPECT_EQ(FaultFsync(out.get()), 0);
    EXPECT_EQ(FaultRename((dir / "other.txt").c_str(), (dir / "renamed").c_str()), 0);
}

TEST_F(FaultsTest, ADescriptorIsMatchedUnderTheNameItHasNow) {
    UniqueFd fd(::open((dir / "other.txt").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::rename((dir / "other.txt").c_str(), (dir / "placed.ARK").c_str()), 0);
    faults.Fail({FaultOp::kRead, "placed.ARK", 1, 0, EIO});
    char c;
    EXPECT_EQ(ReadExactly(fd.get(), &c, 1), EIO);
}

TEST_F(FaultsTest, FakeFreeSpaceAndClearing) {
    const std::int64_t real = VolumeFreeBytes(dir.Path());
    ASSERT_GT(real, 0);
    faults.SetFreeBytes(dir.Path(), 4096);
    EXPECT_EQ(VolumeFreeBytes(dir / "deeper/file"), 4096);
    EXPECT_NE(VolumeFreeBytes("/"), 4096);
    faults.Fail({FaultOp::kRead, "", 1, 0, EIO});
    ClearFaults();
    EXPECT_NE(VolumeFreeBytes(dir.Path()), 4096);
    EXPECT_EQ(ReadResults("target.txt", 1), (std::vector<int>{0}));
    EXPECT_EQ(FaultsFired(), 0);
}

}  // namespace
}  // namespace ark
