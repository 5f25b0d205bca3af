// Where a restore may write: places judged after the links on their way are followed, on a small
// tree with links planted into it and out of it.
#include "restore/confinement.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test_support.h"

namespace ark {
namespace {

namespace fs = std::filesystem;

class ConfinementTest : public ::testing::Test {
  protected:
    // dest/ with a real folder, a link to a folder outside, a link to a folder inside, a link to a
    // file outside and a link to a file inside; outside/ beside it.
    void SetUp() override {
        fs::create_directories(Dest() / "real");
        fs::create_directories(Outside());
        test::WriteFile((Outside() / "secret").string(), "s");
        test::WriteFile((Dest() / "real" / "mine").string(), "m");
        fs::create_directory_symlink(Outside(), Dest() / "out");
        fs::create_directory_symlink(Dest() / "real", Dest() / "in");
        fs::create_symlink(Outside() / "secret", Dest() / "real" / "to-secret");
        fs::create_symlink(Dest() / "real" / "mine", Dest() / "real" / "to-mine");
    }
    fs::path Dest() const { return fs::path(dir_.Path()) / "dest"; }
    fs::path Outside() const { return fs::path(dir_.Path()) / "outside"; }
    std::string At(const std::string& relative) const { return (Dest() / relative).string(); }

    test::TempDir dir_;
};

TEST_F(ConfinementTest, EachKindOfPlaceIsJudgedByTheRuleOfItsKind) {
    struct Case {
        const char* place;  // below dest/
        bool file, resolved, entry;
    };
    // file: a planned file (its own target where a link stands there, else its folder's);
    // resolved: an empty file or folder (everything followed); entry: a link or special entry,
    // which replaces what stands at its place and is never followed itself.
    const Case cases[] = {
        {"real/new", true, true, true},
        {"real/deeper/new", true, true, true},
        {"out/new", false, false, false},
        {"in/new", true, true, true},
        {"real/to-secret", false, false, true},
        {"real/to-mine", true, true, true},
        {"out", false, false, true},
    };
    Confinement confinement(ResolvedPath(Dest()));
    for (const Case& c : cases) {
        const std::string place = At(c.place);
        const bool linkThere = fs::is_symlink(fs::symlink_status(place));
        EXPECT_EQ(confinement.AdmitsFile(place, linkThere), c.file) << c.place;
        EXPECT_EQ(confinement.AdmitsResolved(place), c.resolved) << c.place;
        EXPECT_EQ(confinement.AdmitsEntry(place), c.entry) << c.place;
    }
}

// The folder judged last is remembered for the next file of that folder, and judged afresh for
// the next folder: a file in a linked-out folder after one in a real folder is still refused.
TEST_F(ConfinementTest, TheRememberedFolderIsOnlyTheLastOne) {
    Confinement confinement(ResolvedPath(Dest()));
    EXPECT_TRUE(confinement.AdmitsFile(At("real/a"), false));
    EXPECT_FALSE(confinement.AdmitsFile(At("out/a"), false));
    EXPECT_TRUE(confinement.AdmitsFile(At("real/b"), false));
    EXPECT_FALSE(confinement.AdmitsFile(At("out/b"), false));
}

}  // namespace
}  // namespace ark
