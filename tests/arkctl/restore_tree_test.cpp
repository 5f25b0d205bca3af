// A tree holding every kind of entry, backed up and restored by arkctl as a user would, must come
// back the same in everything the comparison looks at.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "arkctl_fixture.h"
#include "tree_compare.h"

namespace ark::test {
namespace {

// Access and modification time get the same value, and a symbolic link is stamped itself, not its
// target. A failed assertion returns only from this helper: the calling test runs on but is still
// reported as failed.
void SetTime(const std::string& path, std::int64_t seconds, long ns) {
    const timespec times[2] = {{seconds, ns}, {seconds, ns}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Writes `data` at `offset` of `path`, which is cut to `size` first: a file with holes around it.
void WriteSparse(const std::string& path, std::int64_t size, std::int64_t offset, const std::string& data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Growing the empty file with ftruncate allocates no data, so all but the bytes written next
    // stays a hole. With empty `data` the pwrite writes 0 bytes, which equals data.size(), and the
    // whole file is one hole.
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), offset), static_cast<ssize_t>(data.size()));
    ::close(fd);
}

// Device nodes and foreign owners need root, so another user runs the same backup, restore and
// comparison on a tree without them.
TEST_F(ArkctlTest, ATreeOfEveryKindComesBackWithNoDifference) {
    namespace fs = std::filesystem;
    const bool root = ::geteuid() == 0;
    const std::string outside = tmp / "outside";
    WriteFile(outside + "/x", "not part of the tree");
    WriteFile(src + "/plain.txt", "plain");
    WriteFile(src + "/.hidden", "hidden");
    WriteFile(src + "/sub/deeper/file", std::string(100000, 'z'));
    WriteFile(src + "/empty", "");
    fs::create_directories(src + "/hollow/inner");
    ASSERT_EQ(::chmod((src + "/plain.txt").c_str(), 0604), 0);
    ASSERT_EQ(::chmod((src + "/sub/deeper/file").c_str(), 04750), 0);
    ASSERT_EQ(::chmod((src + "/hollow").c_str(), 01777), 0);
    ASSERT_EQ(::chmod((src + "/sub/deeper").c_str(), 0500), 0);  // read-only, filled all the same
    fs::create_symlink("plain.txt", src + "/rel-link");
    fs::create_symlink(outside, src + "/out-link");
    fs::create_symlink("nowhere", src + "/dangling");
    fs::create_symlink("sub", src + "/dir-link");
    // Both names share one inode, so the owner, attribute and time given to plain.txt below hold
    // for sub/hard too.
    ASSERT_EQ(::link((src + "/plain.txt").c_str(), (src + "/sub/hard").c_str()), 0);
    ASSERT_EQ(::mkfifo((src + "/fifo").c_str(), 0620), 0);
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string sock = src + "/sock";
        // Strictly less, because the copy below takes the closing NUL as well.
        ASSERT_LT(sock.size(), sizeof address.sun_path);
        std::memcpy(address.sun_path, sock.c_str(), sock.size() + 1);
        // It is bind that creates the socket's entry in the folder, and the entry stays after the
        // descriptor is closed.
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    // 64 MiB with 4 KiB of data, a file that is one hole, and one allocated ahead of its data.
    WriteSparse(src + "/sparse.img", 64 << 20, 1 << 20, std::string(4096, 'd'));
    WriteSparse(src + "/all-hole", 8 << 20, 0, "");
    {
        const int fd = ::open((src + "/allocated").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        // Mode 0 reserves the blocks and also raises the file's size to 1 MiB, though no data is
        // ever written.
        ASSERT_EQ(::fallocate(fd, 0, 0, 1 << 20), 0);
        ::close(fd);
    }
    // Doubles as the probe for user attributes: if it fails, the tree goes without them and the
    // test ends as skipped.
    const bool xattrs = ::setxattr((src + "/plain.txt").c_str(), "user.note", "kept", 4, 0) == 0;
    if (xattrs) {
        ASSERT_EQ(::setxattr((src + "/hollow").c_str(), "user.note", "folder", 6, 0), 0);
    }
    if (root) {
        ASSERT_EQ(::mknod((src + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
        ASSERT_EQ(::chown((src + "/plain.txt").c_str(), 1234, 5678), 0);
        // lchown changes the link itself; chown would follow it and replace the owner just given
        // to plain.txt.
        ASSERT_EQ(::lchown((src + "/rel-link").c_str(), 4321, 8765), 0);
        ASSERT_EQ(::chown((src + "/hollow").c_str(), 1111, 2222), 0);
    }
    // Times last: every change above moved them.
    std::int64_t second = 1'400'000'000;
    // Each entry gets its own second, from 1'400'001'000 for plain.txt to 1'400'013'000 for sub,
    // so a time restored to the wrong entry shows.
    for (const char* name :
         {"/plain.txt", "/rel-link", "/out-link", "/dangling", "/fifo", "/sock", "/empty", "/sparse.img",
          "/hollow/inner", "/hollow", "/sub/deeper/file", "/sub/deeper", "/sub"})
        SetTime(src + name, second += 1000, 123456789);
    if (root)
        SetTime(src + "/null", 1'300'000'000, 1);

    ASSERT_EQ(Ctl({"sources", "add", src}, true).rc, 0);
    // Has to be in place before the backup, which takes in FIFOs only when asked.
    QueryRows(Db(), "INSERT INTO Setup (key, value) VALUES ('System', '1'), ('Hidden', '1')");
    const CtlResult backup = Ctl({"backup"}, true);
    ASSERT_EQ(backup.rc, 0) << backup.err;
    // The highest bid is the run just made.
    const std::string run = QueryColumn(Db(), "SELECT max(bid) FROM Backups")[0];
    const std::string out = tmp / "out";
    const CtlResult restore = Ctl({"restore", run, "--to", out}, true);
    ASSERT_EQ(restore.rc, 0) << restore.err << restore.out;

    TreeCompareOptions options;
    options.owners = root;  // another user cannot give files away
    // `out` corresponds to `src` itself: the restored tree lies directly in it, without the
    // source's path.
    const auto differences = CompareTrees(src, out, options);
    std::string listed;
    for (const std::string& d : differences)
        listed += d + "\n";
    EXPECT_TRUE(differences.empty()) << listed;
    // The holes came back as holes, the allocation ahead as allocation.
    struct stat st {};
    ASSERT_EQ(::stat((out + "/sparse.img").c_str(), &st), 0);
    // st_blocks counts units of 512 bytes. The 4 KiB of data needs about 8 of them, while a copy
    // with its holes filled would take 131072; the 1 MiB limit leaves room for file system
    // overhead.
    EXPECT_LT(st.st_blocks * 512, 1 << 20);
    ASSERT_EQ(::stat((out + "/allocated").c_str(), &st), 0);
    EXPECT_GE(st.st_blocks * 512, 1 << 20);
    // The store keeps the holes too, where its file system has them (this one does).
    const std::string stored =
        QueryColumn(Db(), "SELECT backup FROM Files WHERE file LIKE '%/sparse.img'")[0];
    ASSERT_EQ(::stat(stored.c_str(), &st), 0);
    // The stored copy keeps the full length; only its allocation is small.
    EXPECT_EQ(st.st_size, 64 << 20);
    EXPECT_LT(st.st_blocks * 512, 1 << 20);
    // Kept for the end so that every check above has run by then.
    if (!xattrs)
        GTEST_SKIP() << "this file system keeps no user attributes: compared without them";
}

// The comparison itself finds what a restore could get wrong.
TEST_F(ArkctlTest, TheTreeComparisonSeesEachKindOfDifference) {
    namespace fs = std::filesystem;
    const std::string a = tmp / "a", b = tmp / "b";
    for (const std::string& t : {a, b}) {
        WriteFile(t + "/f", "same");
        WriteFile(t + "/g", "same");
        fs::create_symlink("f", t + "/l");
        for (const char* name : {"/f", "/g", "/l"})
            SetTime(t + name, 1'400'000'000, 5);
    }
    // The trees must match first, or the differences found below could not be put down to the
    // changes made here.
    EXPECT_TRUE(CompareTrees(a, b).empty());
    ASSERT_EQ(::chmod((b + "/f").c_str(), 0600), 0);
    // One nanosecond off, the smallest difference a timespec can hold.
    SetTime(b + "/g", 1'400'000'000, 6);
    fs::remove(b + "/l");
    fs::create_symlink("g", b + "/l");
    // The new link carries the current time; setting it back leaves the target as what differs.
    SetTime(b + "/l", 1'400'000'000, 5);
    WriteFile(b + "/extra", "");
    // In `a` the two names are one inode, in `b` two separate files with the same content.
    ASSERT_EQ(::link((a + "/f").c_str(), (a + "/f2").c_str()), 0);
    WriteFile(b + "/f2", "same");
    const auto d = CompareTrees(a, b);
    const auto has = [&](const std::string& text) {
        // A line has to begin with the text; further differences, such as the time of f2, do no
        // harm.
        return std::any_of(d.begin(), d.end(), [&](const std::string& line) { return line.find(text) == 0; });
    };
    EXPECT_TRUE(has("f: mode")) << d.size();
    EXPECT_TRUE(has("g: mtime"));
    EXPECT_TRUE(has("l: link target"));
    EXPECT_TRUE(has("extra: not in the original"));
    EXPECT_TRUE(has("f2: hard-link group"));
}

}  // namespace
}  // namespace ark::test
