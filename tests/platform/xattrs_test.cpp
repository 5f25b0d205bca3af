/*
 * Checks that a set of extended attributes survives being packed into one byte string, that
 * damaged strings are refused, and that attributes are read from real files. The file test is
 * skipped where the file system takes no user attributes.
 */
#include "platform/xattrs.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "test_support.h"

namespace ark {
namespace {

TEST(Xattrs, PackedSetsRoundTripAndDamagedOnesAreRefused) {
    // The explicit length keeps the NUL bytes, at which a plain literal would be cut short. The
    // 70000-byte value is longer than a 16-bit length could express.
    const std::vector<Xattr> set = {{"system.posix_acl_access", std::string("\x02\0\0\0\x01\0\x06\0", 8)},
                                    {"user.empty", ""},
                                    {"user.x", std::string(70000, 'v')}};
    std::vector<Xattr> back;
    ASSERT_TRUE(UnpackXattrs(PackXattrs(set), back));
    EXPECT_EQ(back, set);
    ASSERT_TRUE(UnpackXattrs("", back));
    EXPECT_TRUE(back.empty());
    const std::string packed = PackXattrs({{"user.a", "value"}});
    // One byte too few and one too many are both refused, so unpacking must use up the input
    // exactly.
    for (const std::string& damaged : {packed.substr(0, packed.size() - 1), std::string("\0\0\0\0\0", 5),
                                       std::string("user.a"), packed + "x"})
        EXPECT_FALSE(UnpackXattrs(damaged, back)) << damaged.size();
}

TEST(Xattrs, ReadsTheRecordedNamespacesOfTheEntryItself) {
    test::TempDir dir;
    test::WriteFile(dir / "f", "x");
    ASSERT_EQ(::symlink("f", (dir / "link").c_str()), 0);
    if (::setxattr((dir / "f").c_str(), "user.b", "2", 1, 0) != 0)
        GTEST_SKIP() << "no user attributes here: " << std::strerror(errno);
    // Set after user.b but expected before it: the result comes in name order.
    ASSERT_EQ(::setxattr((dir / "f").c_str(), "user.a", "1", 1, 0), 0);
    std::vector<Xattr> read;
    ASSERT_TRUE(ReadXattrs(dir / "f", read));
    EXPECT_EQ(read, (std::vector<Xattr>{{"user.a", "1"}, {"user.b", "2"}}));
    // The link's own attributes, not its target's.
    ASSERT_TRUE(ReadXattrs(dir / "link", read));
    EXPECT_TRUE(read.empty());
    EXPECT_FALSE(ReadXattrs(dir / "missing", read));
    EXPECT_TRUE(IsPrivilegedXattr("security.capability"));
    EXPECT_FALSE(IsPrivilegedXattr("user.security"));
    EXPECT_FALSE(IsRecordedXattr("system.nfs4_acl"));
}

}  // namespace
}  // namespace ark
