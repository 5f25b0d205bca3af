// Which file system holds a folder, and when two runs' identities are known to differ.
#include "platform/filesystem_identity.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.h"

namespace ark::test {
namespace {

TEST(FileSystemIdentity, OnlyAKnownDifferenceCounts) {
    struct Case {
        FileSystemIdentity before, now;
        std::string change;
    };
    const Case cases[] = {
        {{"A", "1"}, {"B", "1"}, "UUID B (was A)"},
        // The UUID speaks for the disk even when the fsid moved (one built from a device number).
        {{"A", "1"}, {"A", "2"}, ""},
        {{"", "1"}, {"A", "2"}, "file system id 2 (was 1)"},
        {{"A", ""}, {"", "2"}, ""},
        {{"", ""}, {"", ""}, ""},
        {{"A", "1"}, {"A", "1"}, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FileSystemChange(c.before, c.now), c.change)
            << c.before.uuid << c.before.fsid << c.now.uuid;
}

TEST(FileSystemIdentity, FoldersOfOneFileSystemShareItAndAMissingPathHasNone) {
    TempDir dir;
    std::filesystem::create_directories(dir / "a/b");
    const FileSystemIdentity top = FileSystemIdentityOf(dir / "a");
    EXPECT_EQ(FileSystemIdentityOf(dir / "a/b"), top);
    EXPECT_EQ(FileSystemIdentityOf(dir / "a/b"), FileSystemIdentityOf(dir / "a/b"));
    EXPECT_EQ(FileSystemIdentityOf(dir / "missing"), FileSystemIdentity{});
}

}  // namespace
}  // namespace ark::test
