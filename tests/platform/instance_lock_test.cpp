#include "platform/instance_lock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "test_support.h"

namespace ark {
namespace {

TEST(InstanceLock, OnlyOneHolderAtATime) {
    test::TempDir dir;
    const std::string path = dir / "not/yet/there/registry.ini.lock";
    auto first = std::make_unique<InstanceLock>(path);
    EXPECT_TRUE(first->Acquired());
    EXPECT_EQ(first->State(), LockState::kHeld);
    EXPECT_TRUE(test::Exists(path));
    {
        InstanceLock second(path);
        EXPECT_FALSE(second.Acquired());
        EXPECT_EQ(second.State(), LockState::kBusy);
        EXPECT_EQ(second.Reason(), "");
    }
    first.reset();
    InstanceLock third(path);
    EXPECT_TRUE(third.Acquired());
}

// A lock that cannot be made at all is a failure with its reason, never "another instance".
TEST(InstanceLock, LockThatCannotBeMadeIsAnErrorWithItsReason) {
    test::TempDir dir;
    test::WriteFile(dir / "file", "x");
    std::filesystem::create_directory(dir / "folder");
    std::filesystem::create_symlink(dir / "elsewhere", dir / "planted.lock");
    const struct {
        std::string path;
        bool createFolders;
        const char* reason;
    } cases[] = {
        {dir / "file/sub/lock", true, "Not a directory"},
        {dir / "missing/job.lock", false, "No such file"},
        {dir / "folder", false, "Is a directory"},
        {dir / "planted.lock", true, "it is a link"},
    };
    for (const auto& c : cases) {
        InstanceLock lock(c.path, c.createFolders);
        EXPECT_FALSE(lock.Acquired()) << c.path;
        EXPECT_EQ(lock.State(), LockState::kError) << c.path;
        EXPECT_NE(lock.Reason().find(c.reason), std::string::npos) << c.path << ": " << lock.Reason();
        EXPECT_NE(lock.Reason().find(c.path), std::string::npos) << lock.Reason();
    }
    EXPECT_FALSE(test::Exists(dir / "missing"));
    EXPECT_FALSE(test::Exists(dir / "elsewhere"));
}

}  // namespace
}  // namespace ark
