#include "platform/instance_lock.h"

#include <gtest/gtest.h>

#include <memory>

#include "test_support.h"

namespace ark {
namespace {

TEST(InstanceLock, OnlyOneHolderAtATime) {
    test::TempDir dir;
    const std::string path = dir / "not/yet/there/registry.ini.lock";
    auto first = std::make_unique<InstanceLock>(path);
    EXPECT_TRUE(first->Acquired());
    EXPECT_TRUE(test::Exists(path));
    {
        InstanceLock second(path);
        EXPECT_FALSE(second.Acquired());
    }
    first.reset();
    InstanceLock third(path);
    EXPECT_TRUE(third.Acquired());
}

TEST(InstanceLock, UnusablePathIsNotAcquired) {
    test::TempDir dir;
    test::WriteFile(dir / "file", "x");
    InstanceLock lock(dir / "file/sub/lock");
    EXPECT_FALSE(lock.Acquired());
}

}  // namespace
}  // namespace ark
