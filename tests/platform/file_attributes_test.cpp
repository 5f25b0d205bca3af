#include "platform/file_attributes.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "test_support.h"

namespace ark {
namespace {

namespace fs = std::filesystem;

TEST(FileAttributes, PosixMeaningsOfEachKindOfEntry) {
    test::TempDir dir;
    test::WriteFile(dir / "plain.txt", "x");
    test::WriteFile(dir / ".hidden", "x");
    fs::create_directory(dir / "folder");
    fs::create_directory(dir / ".config");
    fs::create_symlink(dir / "plain.txt", dir / "link-file");
    fs::create_symlink(dir / "folder", dir / "link-dir");
    fs::create_symlink(dir / "gone", dir / "dangling");
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0644), 0);

    struct Case {
        std::string name;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {"plain.txt", kAttrArchive},
        {".hidden", kAttrArchive | kAttrHidden},
        {"folder", kAttrDirectory},
        {".config", kAttrDirectory | kAttrHidden},
        {"link-file", kAttrArchive},
        {"link-dir", kAttrDirectory},
        {"dangling", kAttrSystem | kAttrReadOnly},  // nothing behind it to write to
        {"pipe", kAttrSystem},                      // examined without opening: no hang
        {".", kAttrDirectory},
        {"..", kAttrDirectory},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FileAttributes(dir / c.name, c.name), c.expected) << c.name;
    EXPECT_EQ(FileAttributes(dir / "missing", "missing"), 0u);
}

TEST(FileAttributes, SocketIsSystem) {
    test::TempDir dir;
    const std::string path = dir / "sock";
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_TRUE(FileAttributes(path, "sock") & kAttrSystem);
    EXPECT_FALSE(IsRegularFile(path));
    close(fd);
}

TEST(FileAttributes, NoWritePermissionIsReadOnly) {
    test::TempDir dir;
    test::WriteFile(dir / "locked", "x");
    test::WriteFile(dir / "open", "x");
    fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(dir / "open", fs::perms::all);
    fs::permissions(dir.Path(), fs::perms::all);
    const bool root = geteuid() == 0;
    // Root may write to anything, so the check runs as an ordinary user in a child process.
    EXPECT_EXIT(
        {
            if (root && seteuid(65534) != 0)
                _exit(2);
            const bool locked = FileAttributes(dir / "locked", "locked") == (kAttrArchive | kAttrReadOnly);
            const bool open = FileAttributes(dir / "open", "open") == kAttrArchive;
            _exit(locked && open ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(FileAttributes, IsRegularFileFollowsLinks) {
    test::TempDir dir;
    test::WriteFile(dir / "f", "x");
    fs::create_directory(dir / "d");
    fs::create_symlink(dir / "f", dir / "lf");
    fs::create_symlink(dir / "nothing", dir / "ln");
    EXPECT_TRUE(IsRegularFile(dir / "f"));
    EXPECT_TRUE(IsRegularFile(dir / "lf"));
    EXPECT_FALSE(IsRegularFile(dir / "d"));
    EXPECT_FALSE(IsRegularFile(dir / "ln"));
    EXPECT_FALSE(IsRegularFile(dir / "absent"));
}

}  // namespace
}  // namespace ark
