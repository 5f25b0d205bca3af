// The folders a folder chooser offers for the user's removable disks.
#include "platform/media_folders.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.h"

namespace ark::test {
namespace {

TEST(MediaFolders, OnlyTheUsersMountFoldersThatExist) {
    TempDir root;
    const std::string r = root.Path();
    EXPECT_TRUE(RemovableMediaFolders("ann", r).empty());
    std::filesystem::create_directories(r + "/run/media/ann");
    EXPECT_EQ(RemovableMediaFolders("ann", r), std::vector<std::string>{r + "/run/media/ann"});
    std::filesystem::create_directories(r + "/media/ann");
    std::filesystem::create_directories(r + "/media/bob");
    EXPECT_EQ(RemovableMediaFolders("ann", r),
              (std::vector<std::string>{r + "/media/ann", r + "/run/media/ann"}));
    // No user, or a name that would lead elsewhere, offers nothing.
    for (const char* user : {"", "..", "../ann", "."})
        EXPECT_TRUE(RemovableMediaFolders(user, r).empty()) << user;
}

}  // namespace
}  // namespace ark::test
