// arkctl mount for real, through FUSE, where this machine can mount (skipped otherwise, saying why).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "arkctl_fixture.h"

namespace ark::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::set<std::string> Names(const std::string& folder) {
    std::set<std::string> names;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (const dirent* e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.insert(e->d_name);
        ::closedir(d);
    }
    return names;
}

// The bytes of a file, or the errno of the first failed open or read.
struct ReadOutcome {
    int error = 0;
    std::string bytes;
};
ReadOutcome ReadThrough(const std::string& path) {
    ReadOutcome outcome;
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        outcome.error = errno;
        return outcome;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            outcome.error = errno;
            break;
        }
        if (n == 0)
            break;
        outcome.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return outcome;
}

class MountTest : public ArkctlTest {
  protected:
    std::string mnt = tmp / "mnt";
    pid_t child = -1;

    void SetUp() override {
        ArkctlTest::SetUp();
        fs::create_directories(mnt);
        const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fd < 0)
            GTEST_SKIP() << "FUSE cannot be used here (/dev/fuse: " << std::strerror(errno) << ")";
        ::close(fd);
        if (::geteuid() != 0 && ::system("command -v fusermount3 >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "FUSE cannot be used here: fusermount3 (package fuse3) is not installed";
    }

    void TearDown() override {
        if (child > 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
            child = -1;
        }
        // A mount left behind by a failed test would keep the temporary folder from going.
        if (Mounted() && ::umount2(mnt.c_str(), MNT_DETACH) != 0) {
            EXPECT_EQ(::system(("fusermount3 -u -z '" + mnt + "'").c_str()), 0);
        }
    }

    bool Mounted() const {
        struct stat inner {
        }, outer{};
        return ::stat(mnt.c_str(), &inner) != 0 || ::stat(tmp.Path().c_str(), &outer) != 0 ||
               inner.st_dev != outer.st_dev;
    }

    // Starts `arkctl mount ... mnt` and waits until the mount is there; false (the test then skips
    // with arkctl's own words) when this machine refuses to mount.
    bool StartMount(std::vector<std::string> options = {}) {
        std::vector<std::string> argv{ARKCTL_BINARY, "mount"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(mnt);
        std::vector<std::string> env{"ARK_REGISTRY=" + tmp / "registry.ini",
                                     "ARK_ERROR_REPORT=" + tmp / "ARKERR.LOG"};
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("ARK_", 0) != 0)
                env.push_back(*e);
        std::vector<char*> cargv, cenv;
        for (auto& a : argv)
            cargv.push_back(a.data());
        cargv.push_back(nullptr);
        for (auto& e : env)
            cenv.push_back(e.data());
        cenv.push_back(nullptr);
        const std::string errPath = tmp / "mount.err";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, (tmp / "mount.out").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int spawned = posix_spawn(&child, ARKCTL_BINARY, &actions, nullptr, cargv.data(), cenv.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            ADD_FAILURE() << "cannot start arkctl";
            return false;
        }
        for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
            if (Mounted())
                return true;
            int status = 0;
            if (::waitpid(child, &status, WNOHANG) == child) {
                child = -1;
                mountError = ReadFile(errPath);
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
        ADD_FAILURE() << "the mount did not appear within 30 s";
        return false;
    }

    // Waits for arkctl mount to end; its exit code, or -1 when it did not end on its own in time.
    int WaitForExit() {
        for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
            int status = 0;
            if (::waitpid(child, &status, WNOHANG) == child) {
                child = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }

    // The folder of run `bid` below the mount point.
    std::string RunFolder(int bid) const {
        for (const std::string& name : Names(mnt))
            if (name.rfind(std::to_string(bid) + "-", 0) == 0)
                return mnt + "/" + name;
        return mnt + "/no-run-" + std::to_string(bid);
    }

    std::string mountError;
};

#define START_MOUNT(...)                                                            \
    do {                                                                            \
        if (!StartMount(__VA_ARGS__)) {                                             \
            if (HasFailure())                                                       \
                return;                                                             \
            GTEST_SKIP() << "this machine does not let FUSE mount: " << mountError; \
        }                                                                           \
    } while (0)

// Two runs, each shown with its own version of a file, and every kind of entry as the run recorded
// it: a link, a mode, an owner, a time, an empty file, a FIFO, a name with a line break and one that
// is not UTF-8. A backup run beside the mount is not held up, and its run appears.
TEST_F(MountTest, ShowsEachRunAsItWasRecorded) {
    const std::string newline = "new\nline.txt", notUtf8 = "\xff\xfe name.txt";
    WriteFile(src + "/a.txt", "version one");
    WriteFile(src + "/sub/deep.bin", std::string(200000, 'x'));
    WriteFile(src + "/" + newline, "a line break in the name");
    WriteFile(src + "/" + notUtf8, "not UTF-8");
    WriteFile(src + "/private.txt", "mode 0640");
    WriteFile(src + "/empty", "");
    ASSERT_EQ(::chmod((src + "/private.txt").c_str(), 0640), 0);
    fs::create_symlink("a.txt", src + "/link");
    ASSERT_EQ(::mkfifo((src + "/fifo").c_str(), 0600), 0);
    const timespec when[2] = {{981173106, 0}, {981173106, 250000000}};  // 2001-02-03, a quarter past
    ASSERT_EQ(::utimensat(AT_FDCWD, (src + "/private.txt").c_str(), when, 0), 0);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown((src + "/private.txt").c_str(), 1234, 5678), 0);
    }
    ASSERT_EQ(Ctl({"sources", "add", src}).rc, 0);
    ASSERT_EQ(Ctl({"config", "system", "1"}).rc, 0);  // FIFOs are backed up only when asked
    ASSERT_EQ(Ctl({"backup"}).rc, 0);
    WriteFile(src + "/a.txt", "version two, longer");
    ASSERT_EQ(Ctl({"backup"}).rc, 0);

    START_MOUNT();
    ASSERT_EQ(Names(mnt).size(), 2u);
    const std::string one = RunFolder(1) + src, two = RunFolder(2) + src;
    EXPECT_EQ(ReadFile(one + "/a.txt"), "version one");
    EXPECT_EQ(ReadFile(two + "/a.txt"), "version two, longer");
    EXPECT_EQ(ReadFile(two + "/sub/deep.bin"), std::string(200000, 'x'));
    EXPECT_EQ(Names(one), (std::set<std::string>{"a.txt", "sub", newline, notUtf8, "private.txt", "empty",
                                                 "link", "fifo"}));
    EXPECT_EQ(ReadFile(one + "/" + newline), "a line break in the name");
    EXPECT_EQ(ReadFile(one + "/" + notUtf8), "not UTF-8");

    struct stat st {};
    ASSERT_EQ(::lstat((one + "/link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(fs::read_symlink(one + "/link").string(), "a.txt");
    ASSERT_EQ(::lstat((one + "/fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(::stat((one + "/empty").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(ReadThrough(one + "/empty").error, 0);
    ASSERT_EQ(::stat((one + "/private.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 981173106);
    EXPECT_EQ(st.st_mtim.tv_nsec, 250000000);
    if (root) {
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 5678u);
    }
    // Nothing can be written there.
    EXPECT_LT(::open((one + "/new.txt").c_str(), O_WRONLY | O_CREAT, 0644), 0);
    EXPECT_EQ(errno, EROFS);

    // The mount holds no lock a backup waits for; the new run shows within a few seconds.
    WriteFile(src + "/a.txt", "version three");
    ASSERT_EQ(Ctl({"backup"}).rc, 0);
    for (auto until = std::chrono::steady_clock::now() + 10s;
         Names(mnt).size() < 3 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(ReadFile(RunFolder(3) + src + "/a.txt"), "version three");
}

// A stored copy that does not hold its content reads as an I/O error, never as other bytes: other
// bytes of the same size, a link planted in its place (to a file that does hold the content), a
// copy cut short, a copy gone.
TEST_F(MountTest, DamagedStoredCopiesReadAsIoErrors) {
    const std::vector<std::pair<std::string, std::string>> files{{"flipped.txt", "content to flip"},
                                                                 {"linked.txt", "content behind a link"},
                                                                 {"short.txt", "content cut short"},
                                                                 {"gone.txt", "content removed"},
                                                                 {"good.txt", "content left alone"}};
    for (const auto& [name, content] : files)
        WriteFile(src + "/" + name, content);
    ASSERT_EQ(Ctl({"sources", "add", src}).rc, 0);
    ASSERT_EQ(Ctl({"backup"}).rc, 0);
    auto copy = [&](const std::string& content) { return StoredCopy(content); };
    WriteFile(copy("content to flip"), "CONTENT TO FLIP");
    const std::string elsewhere = tmp / "elsewhere";
    fs::rename(copy("content behind a link"), elsewhere);
    fs::create_symlink(elsewhere, copy("content behind a link"));
    WriteFile(copy("content cut short"), "content cut");
    fs::remove(copy("content removed"));

    START_MOUNT();
    const std::string run = RunFolder(1) + src;
    for (const auto& [name, content] : files) {
        const ReadOutcome read = ReadThrough(run + "/" + name);
        if (name == "good.txt") {
            EXPECT_EQ(read.error, 0) << name;
            EXPECT_EQ(read.bytes, content);
        } else {
            EXPECT_EQ(read.error, EIO) << name;
            EXPECT_EQ(read.bytes, "") << name;
        }
    }
}

// Readers on several threads at once, as a file manager and its thumbnailers read, each get their
// own file's bytes, and the mount still ends cleanly afterwards.
TEST_F(MountTest, ReadersAtOnceEachGetTheirOwnBytes) {
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 24; ++i) {
        std::string content(50000 + 9973 * i, static_cast<char>('a' + i));
        content += std::to_string(i);
        files.emplace_back("f" + std::to_string(i) + ".bin", content);
        WriteFile(src + "/" + files.back().first, content);
    }
    ASSERT_EQ(Ctl({"sources", "add", src}).rc, 0);
    ASSERT_EQ(Ctl({"backup"}).rc, 0);
    START_MOUNT();
    const std::string run = RunFolder(1) + src;
    std::vector<std::string> seen(files.size());
    std::vector<std::thread> readers;
    for (std::size_t t = 0; t < 6; ++t)
        readers.emplace_back([&, t] {
            for (std::size_t i = t; i < files.size(); i += 6)
                seen[i] = ReadFile(run + "/" + files[i].first);
        });
    for (std::thread& reader : readers)
        reader.join();
    for (std::size_t i = 0; i < files.size(); ++i)
        EXPECT_TRUE(seen[i] == files[i].second) << files[i].first;
    ::kill(child, SIGINT);
    EXPECT_EQ(WaitForExit(), 0) << ReadFile(tmp / "mount.err");
}

// A run mounted alone shows its own folders at the top, and the mount ends cleanly, with exit code
// 0 and nothing left mounted, on Ctrl+C, on SIGTERM and on fusermount3 -u.
TEST_F(MountTest, OneRunAloneUnmountsOnEachWayOfEnding) {
    WriteFile(src + "/a.txt", "the only file");
    ASSERT_EQ(Ctl({"sources", "add", src}).rc, 0);
    ASSERT_EQ(Ctl({"backup"}).rc, 0);
    for (const std::string way : {"SIGINT", "SIGTERM", "fusermount3 -u"}) {
        SCOPED_TRACE(way);
        START_MOUNT({"--run", "1"});
        EXPECT_EQ(ReadFile(mnt + src + "/a.txt"), "the only file");
        if (way == "SIGINT")
            ::kill(child, SIGINT);
        else if (way == "SIGTERM")
            ::kill(child, SIGTERM);
        else
            ASSERT_EQ(::system(("fusermount3 -u '" + mnt + "'").c_str()), 0);
        EXPECT_EQ(WaitForExit(), 0);
        EXPECT_FALSE(Mounted());
    }
}

// Mistakes are refused before anything is mounted: usage errors exit 2, a run or a folder that is
// not there 1, and so does a mount point that would lay the mount over the store it reads.
TEST_F(ArkctlTest, MountRefusesBadArgumentsBeforeMounting) {
    fs::create_directories(tmp / "mnt");
    fs::create_directories(root + "/inside");
    WriteFile(tmp / "file", "not a folder");
    const struct {
        std::vector<std::string> args;
        int rc;
        std::string says;
    } cases[] = {
        {{"mount"}, 2, "missing DIR"},
        {{"mount", tmp / "mnt", tmp / "other"}, 2, "too many arguments"},
        {{"mount", "--run", "x", tmp / "mnt"}, 2, "is not a run number"},
        {{"mount", "--run", "99", tmp / "mnt"}, 1, "there is no run 99"},
        {{"mount", tmp / "absent"}, 1, "is not a folder to mount on"},
        {{"mount", tmp / "file"}, 1, "is not a folder to mount on"},
        {{"mount", root}, 1, "it is the backup store"},
        {{"mount", root + "/inside"}, 1, "it is the backup store"},
        {{"mount", tmp.Path()}, 1, "it is the backup store"},
    };
    for (const auto& c : cases) {
        const CtlResult r = Ctl(c.args);
        EXPECT_EQ(r.rc, c.rc) << c.args.back() << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace ark::test
