#include "platform/volume.h"

#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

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

TEST(Volume, PseudoFileSystemsAreRecognised) {
    test::TempDir dir;
    for (const std::string& path : {std::string("/proc"), std::string("/proc/self/fd"), std::string("/sys")})
        EXPECT_TRUE(IsPseudoFileSystem(path)) << path;
    for (const std::string& path : {dir.Path(), dir / "missing"})
        EXPECT_FALSE(IsPseudoFileSystem(path)) << path;

    // devtmpfs tells itself from tmpfs only in the mount table; a tmpfs that is not /dev is data.
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    bool sawDevtmpfs = false;
    while (std::getline(table, line)) {
        const auto dash = line.find(" - ");
        std::istringstream fields(line);
        std::string id, parent, numbers, root, point;
        fields >> id >> parent >> numbers >> root >> point;
        if (dash == std::string::npos || point.find('\\') != std::string::npos)
            continue;
        const std::string type = line.substr(dash + 3, line.find(' ', dash + 3) - dash - 3);
        if (type == "devtmpfs" || type == "devpts") {
            sawDevtmpfs = sawDevtmpfs || type == "devtmpfs";
            EXPECT_TRUE(IsPseudoFileSystem(point)) << point;
        } else if (type == "tmpfs" && point.rfind("/dev", 0) != 0) {
            EXPECT_FALSE(IsPseudoFileSystem(point)) << point;
        }
    }
    if (!sawDevtmpfs)
        GTEST_SKIP() << "no devtmpfs mounted here";
}

}  // namespace
}  // namespace ark
