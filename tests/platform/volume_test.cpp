#include "platform/volume.h"

#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "test_support.h"

namespace ark {
namespace {

std::int64_t StatvfsFree(const std::string& folder) {
    struct statvfs vfs {};
    if (statvfs(folder.c_str(), &vfs) != 0)
        return -1;
    return static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
}

TEST(Volume, FreeSpaceComesFromTheNearestExistingFolder) {
    test::TempDir dir;
    test::WriteFile(dir / "file", "x");
    // Other processes write to the same volume meanwhile: allow some drift between the readings.
    const std::int64_t slack = 256ll << 20;
    const std::int64_t expected = StatvfsFree(dir.Path());
    ASSERT_GT(expected, 0);
    for (const std::string& path :
         {dir.Path(), dir / "file", dir / "missing/deeper/still", dir / "file/beyond"}) {
        const std::int64_t free = VolumeFreeBytes(path);
        EXPECT_GT(free, 0) << path;
        EXPECT_LT(std::llabs(free - expected), slack) << path;
    }
    // A relative path is looked up from the current folder.
    EXPECT_LT(std::llabs(VolumeFreeBytes("no/such/relative/folder") - StatvfsFree(".")), slack);
    // /proc is its own volume with no free space: the answer follows the volume, not the tree.
    EXPECT_EQ(VolumeFreeBytes("/proc/self/no-such-entry"), StatvfsFree("/proc"));
}

TEST(Volume, SyncFileSystemOfExistingAndMissingPaths) {
    test::TempDir dir;
    EXPECT_TRUE(SyncFileSystem(dir.Path()));
    EXPECT_TRUE(SyncFileSystem(dir / "not/yet/made"));
}

}  // namespace
}  // namespace ark
