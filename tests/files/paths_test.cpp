#include "files/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace ark {
namespace {

namespace fs = std::filesystem;

// Containment decides what may be a source and where a restore may write: a name that merely
// begins like a folder's is no part of it, and closing separators change nothing.
TEST(PathsTest, ContainmentIsDecidedNameByNameNotByTextPrefix) {
    struct Case {
        std::string inner, outer;
        bool within;
    };
    const std::vector<Case> cases = {
        {"/data", "/data", true},        {"/data/a/b", "/data", true}, {"/data/", "/data", true},
        {"/data", "/data/", true},       {"/data2", "/data", false},   {"/data2/x", "/data", false},
        {"/dat", "/data", false},        {"/", "/data", false},        {"/anything", "/", true},
        {"/data/a", "/data/a/b", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inner + " in " + c.outer);
        EXPECT_EQ(IsWithin(c.inner, c.outer), c.within);
        EXPECT_EQ(IsAtOrBelow(c.inner, c.outer), c.within);
    }
}

TEST(PathsTest, ResolvedPathFollowsLinksAndKeepsWhatDoesNotExistYet) {
    test::TempDir temp;
    const fs::path dir = temp.Path();
    fs::create_directories(dir / "real" / "store");
    fs::create_directory_symlink(dir / "real", dir / "link");
    const fs::path real = fs::canonical(dir / "real");
    EXPECT_EQ(ResolvedPath(dir / "link" / "store"), real / "store");
    EXPECT_EQ(ResolvedPath((dir / "link" / "store").string() + "/"), real / "store");
    EXPECT_EQ(ResolvedPath(dir / "link" / "new" / ".." / "later"), real / "later");
    // A link to the store is the store; a link beside it is not inside it.
    EXPECT_TRUE(IsWithin(ResolvedPath(dir / "link" / "store" / "x"), ResolvedPath(dir / "real" / "store")));
    EXPECT_FALSE(IsWithin(ResolvedPath(dir / "link"), ResolvedPath(dir / "real" / "store")));
}

}  // namespace
}  // namespace ark
