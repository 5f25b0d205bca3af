// The restore job over a catalogue written through CDatabase: what it records of the files it
// cannot restore, and what the listener decides per file.
#include "jobs/restore_job.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>

#include "../restore/restore_fixture.h"
#include "catalogue/stamps.h"
#include "jobs/backup_job.h"
#include "jobs_fixture.h"
#include "platform/faults.h"
#include "restore/restore.h"

namespace ark::test {
namespace {

// Runs restore jobs over small temporary stores and compares what reaches the destination with the
// job's result, its listener calls and its run log. The first tests write catalogue rows and
// stored copies by hand, so that a copy can be rotten or a path unknown. The later ones back up a
// real folder first, which records the stamps (times, modes, owners, links, attributes) that the
// restore is to bring back. The order is the same in nearly all of them: shape the source, back it
// up, tamper with the store or the destination, restore, then check. Steps that need root are
// skipped for other users.
class RestoreJobTest : public ::testing::Test, protected RestoreFixture {};

TEST_F(RestoreJobTest, APathNotInTheRunIsLoggedAndReportedLikeAFileThatCannotBeRestored) {
    const auto bid = AddRun(At("src"));
    AddFile(bid, At("src/a.txt"), "a");
    Errors().SetDisplayMsgOnError(false);
    RestoreJobOptions options;
    options.run = bid;
    // The second path has no row in the run. It counts as one failed file and does not hold up the
    // first, which is why the exit is kProblems and a.txt is still restored.
    options.paths = {At("src/a.txt"), At("src/gone.txt")};
    // Files land below the destination by their place below the run's source: src/a.txt becomes
    // out/a.txt, without the src folder.
    options.destination = At("out");
    const RestoreJobResult result = RunRestoreJob(Ctx(), options);
    ASSERT_TRUE(result.status) << result.status.message();
    EXPECT_EQ(result.restored, 1u);
    EXPECT_EQ(result.failedPaths, std::vector<std::string>{At("src/gone.txt")});
    EXPECT_EQ(result.exit, ExitCode::kProblems);
    EXPECT_NE(RunLogText().find("Failed to restore " + At("src/gone.txt")), std::string::npos);
    EXPECT_NE(ReadFile(ReportPath()).find("Error Number   : 10005"), std::string::npos);
    EXPECT_EQ(ReadFile(At("out/a.txt")), "a");
}

// Verifies only the files it is told to, whatever the options said at the start.
class VerifySecond : public RestoreJobListener {
  public:
    // Counts its calls: the first gives 1 and answers no, the second gives 2 and answers yes, the
    // third no again. This picks out src/2 only as long as the job asks once for each file, in the
    // order of the paths.
    bool VerifyFile(bool) override { return ++asked_ == 2; }

  private:
    int asked_ = 0;
};

TEST_F(RestoreJobTest, TheListenerDecidesVerificationPerFileAndFailuresOfItAreNamed) {
    const auto bid = AddRun(At("src"));
    // Rotten in place, each of its recorded size: only a digest tells.
    WriteFile(AddFile(bid, At("src/1"), "one"), "0ne");
    // AddFile returns the path of the stored copy it wrote, and WriteFile then overwrites that
    // copy, so the catalogue keeps the digest of the sound content.
    WriteFile(AddFile(bid, At("src/2"), "two"), "tw0");
    AddFile(bid, At("src/3"), "three");
    RestoreJobOptions options;
    options.run = bid;
    options.paths = {At("src/1"), At("src/2"), At("src/3")};
    options.destination = At("out");
    // Asks for every file to be verified. The listener's answer wins over it, which the rotten
    // src/1 shows by being restored as it stands.
    options.verify = true;
    VerifySecond listener;
    const RestoreJobResult result = RunRestoreJob(Ctx(), options, &listener);
    ASSERT_TRUE(result.status) << result.status.message();
    EXPECT_EQ(ReadFile(At("out/1")), "0ne");  // not verified: copied as it stands
    EXPECT_FALSE(Exists(At("out/2")));
    EXPECT_EQ(ReadFile(At("out/3")), "three");
    EXPECT_EQ(result.failedPaths, std::vector<std::string>{At("src/2")});
    EXPECT_EQ(result.failedVerification, std::vector<std::string>{At("src/2")});
    // One box for two rotten copies: src/1 was never verified, so nothing is told of it.
    ASSERT_EQ(ui->boxes.size(), 1u);
    EXPECT_EQ(ui->boxes[0].prompt, "Restored file failed verification " + At("src/2"));
}

// The store's disk pulled during a restore: the restore stops at the first file that then fails,
// says why once, and ends with exit 1 instead of a failure line for every file left.
class PullTheDiskAfterTheFirstFile : public RestoreJobListener {
  public:
    explicit PullTheDiskAfterTheFirstFile(std::string files) : files_(std::move(files)) {}
    void FileDone(const std::string&, const std::string&, RestoreOutcome, const std::string&,
                  std::uint64_t) override {
        // The folder is removed once, after the first file has been told of. File 1 is therefore
        // restored and file 2 is the first to miss its stored copy.
        if (++done_ == 1)
            std::filesystem::remove_all(files_);
    }
    int done_ = 0;

  private:
    std::string files_;
};

TEST_F(RestoreJobTest, AStoreThatGoesAwayStopsTheRestoreWithItsReason) {
    const auto bid = AddRun(At("src"));
    for (const char* name : {"1", "2", "3", "4"})
        AddFile(bid, At(std::string("src/") + name), std::string("content ") + name);
    RestoreJobOptions options;
    options.run = bid;
    options.destination = At("out");
    Errors().SetDisplayMsgOnError(false);
    PullTheDiskAfterTheFirstFile listener(FilesPath());
    const RestoreJobResult result = RunRestoreJob(Ctx(), options, &listener);
    ASSERT_TRUE(result.status) << result.status.message();
    EXPECT_EQ(result.restored, 1u);
    EXPECT_EQ(result.failed, 1u);
    // Of the four files only two are told of, the restored one and the one that failed. Files 3
    // and 4 are not tried once the store is found gone.
    EXPECT_EQ(listener.done_, 2);
    // kFailed and not kProblems: a lost store ends the job, while a single lost copy lets it go
    // on.
    EXPECT_EQ(result.exit, ExitCode::kFailed);
    EXPECT_NE(result.stopReason.find("The backup store has gone"), std::string::npos) << result.stopReason;
}

// Restores of runs made by a real backup, which records the stamps of every file and folder.
class StampedRestoreTest : public JobsTest {
  protected:
    // The part below a second is 123456789, with no zeros at its end, so a time cut to seconds,
    // milliseconds or microseconds on its way through the catalogue would not compare equal.
    static constexpr std::int64_t kPast = 1'500'000'000'123'456'789;  // 2017, with nanoseconds

    static void SetTimes(const std::string& path, std::int64_t ns) {
        // Access and modification time get the same value, split into seconds and nanoseconds:
        // kPast gives 1500000000 and 123456789. Flag 0 follows links, so a link's own time needs
        // SetLinkTime.
        const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000},
                                   {ns / 1'000'000'000, ns % 1'000'000'000}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    }
    static struct stat StatOf(const std::string& path) {
        struct stat st {};
        // lstat describes a link itself and not its target, which the link checks rely on. On
        // failure the test is marked failed and the zeroed struct is returned.
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st;
    }
    static std::int64_t MtimeNs(const struct stat& st) {
        // The reverse of the split in SetTimes. The cast comes first so that the multiplication is
        // done in 64 bits.
        return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    }
    std::int32_t BackUp(const std::string& source, bool system = false) {
        BackupJobOptions options;
        options.sources = {source};
        options.includeSystem = system;
        const BackupJobResult result = BackupJob(Ctx(), options).Run();
        EXPECT_EQ(result.exit, ExitCode::kOk) << result.closingText;
        // One source makes one run, so the highest bid is the run just made. A backup of several
        // sources could not be told apart this way.
        const Rows rows = Query("SELECT max(bid) FROM Backups");
        return rows.empty() ? 0 : std::stoi(rows[0][0]);
    }
    RestoreJobResult Restore(std::int32_t bid, const std::string& out, std::vector<std::string> paths = {},
                             bool sameOwner = false) {
        // The overwrite policy stays at its default, under which files already at the destination
        // are kept. Tests that replace files fill in their own options. Empty `paths` means the
        // whole run.
        RestoreJobOptions options;
        options.run = bid;
        options.paths = std::move(paths);
        options.destination = out;
        options.sameOwner = sameOwner;
        return RunRestoreJob(Ctx(), options);
    }
    static void SetLinkTime(const std::string& path, std::int64_t ns) {
        const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000},
                                   {ns / 1'000'000'000, ns % 1'000'000'000}};
        // AT_SYMLINK_NOFOLLOW sets the time of the link itself; without it the target's time would
        // change, and a dangling link would fail.
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    }
    static void MakeSocket(const std::string& path) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Strictly less, because the copy below takes size() + 1 bytes: the terminating zero must
        // fit in sun_path too.
        ASSERT_LT(path.size(), sizeof address.sun_path);
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        // bind is what creates the socket's entry in the folder. The entry stays after the
        // descriptor is closed, so there is something to back up.
        EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
        ::close(fd);
    }
    std::string At(const std::string& name) const { return dir_ / name; }
};

TEST_F(StampedRestoreTest, FilesGetTheirTimesAndPermissionBitsAndEmptyFilesAndFoldersComeBack) {
    const std::string src = Source("src", {{"a.txt", "alpha"}, {"sub/b.txt", "beta"}, {"sub/empty", ""}});
    std::filesystem::create_directories(src + "/hollow/deeper");
    // Modes are set with chmod and not at creation, because the umask would take bits away there.
    ASSERT_EQ(::chmod((src + "/a.txt").c_str(), 0640), 0);
    // Set-user-id comes back: as the user who owns the restored file, or as root from a store of
    // root's own (this test's, when run as root).
    ASSERT_EQ(::chmod((src + "/sub/b.txt").c_str(), 04751), 0);
    ASSERT_EQ(::chmod((src + "/sub/empty").c_str(), 0604), 0);
    // A folder nobody else may enter, and a sticky one; a read-only one still gets its files.
    ASSERT_EQ(::chmod((src + "/hollow").c_str(), 0700), 0);
    ASSERT_EQ(::chmod((src + "/hollow/deeper").c_str(), 01777), 0);
    ASSERT_EQ(::chmod((src + "/sub").c_str(), 0555), 0);
    // Each entry gets a time of its own, one microsecond apart, so a time given to the wrong entry
    // shows. This comes after all files and folders are made, since adding an entry moves its
    // folder's modification time.
    SetTimes(src + "/a.txt", kPast);
    SetTimes(src + "/sub/b.txt", kPast + 1'000);
    SetTimes(src + "/sub/empty", kPast + 2'000);
    SetTimes(src + "/hollow/deeper", kPast + 3'000);
    SetTimes(src + "/hollow", kPast + 4'000);
    SetTimes(src + "/sub", kPast + 5'000);
    const std::int32_t bid = BackUp(src);

    const std::string out = At("out");
    const RestoreJobResult result = Restore(bid, out);
    ASSERT_TRUE(result.status) << result.status.message();
    EXPECT_EQ(result.exit, ExitCode::kOk);
    // a.txt, sub/b.txt and sub/empty. The three folders come back too but are not counted.
    EXPECT_EQ(result.restored, 3u);  // the empty file counts
    EXPECT_EQ(result.failed, 0u);

    struct Expect {
        const char* path;
        std::int64_t mtimeNs;
        mode_t bits;  // 0: not checked
    };
    // The folder rows also check the order of the restore's steps: sub receives two files, which
    // moves its time and needs write permission, so its own time and its mode 0555 must be applied
    // after it is filled.
    const Expect cases[] = {
        {"a.txt", kPast, 0640},
        {"sub/b.txt", kPast + 1'000, 04751},
        {"sub/empty", kPast + 2'000, 0604},
        {"hollow/deeper", kPast + 3'000, 01777},
        {"hollow", kPast + 4'000, 0700},
        {"sub", kPast + 5'000, 0555},
    };
    for (const Expect& c : cases) {
        SCOPED_TRACE(c.path);
        const struct stat st = StatOf(out + "/" + c.path);
        EXPECT_EQ(MtimeNs(st), c.mtimeNs);
        if (c.bits) {
            EXPECT_EQ(st.st_mode & 07777, c.bits);
        }
    }
    EXPECT_TRUE(S_ISREG(StatOf(out + "/sub/empty").st_mode));
    EXPECT_EQ(StatOf(out + "/sub/empty").st_size, 0);
    EXPECT_TRUE(S_ISDIR(StatOf(out + "/hollow/deeper").st_mode));
    EXPECT_EQ(ReadFile(out + "/a.txt"), "alpha");

    // Given paths: only what lies below them, and a folder holding only empty things is no
    // unknown path.
    const std::string part = At("part");
    // The folder keeps its place below the source, part/hollow/deeper, though it was the path
    // asked for. No file lies below it, so the match rests on folders alone.
    const RestoreJobResult some = Restore(bid, part, {EncodeStoredPath(src + "/hollow")});
    ASSERT_TRUE(some.status) << some.status.message();
    EXPECT_EQ(some.exit, ExitCode::kOk);
    EXPECT_EQ(some.failed, 0u);
    EXPECT_TRUE(std::filesystem::is_directory(part + "/hollow/deeper"));
    EXPECT_FALSE(std::filesystem::exists(part + "/sub"));
    EXPECT_FALSE(std::filesystem::exists(part + "/a.txt"));
}

TEST_F(StampedRestoreTest, LinksSpecialFilesOwnersAndHardLinksComeBackAsTheyWere) {
    // Making a device node and giving files to other users need root. Everyone else runs the test
    // without those steps and their checks.
    const bool root = ::geteuid() == 0;
    const std::string src = Source("src", {{"a.txt", "alpha"}, {"sub/b.txt", "beta"}});
    // Only the link out-dir leads here. If the backup followed it, big/x would enter the run,
    // which the query on Paths would show.
    const std::string outside = Source("outside", {{"big/x", "never backed up"}});
    namespace fs = std::filesystem;
    fs::create_symlink("a.txt", src + "/rel");
    fs::create_symlink(outside + "/big", src + "/out-dir");
    fs::create_symlink("nowhere", src + "/dangling");
    fs::create_symlink("sub", src + "/in-dir");
    // mkfifo takes the umask's bits away. The usual 022 leaves 0640 whole, and the check after the
    // restore expects exactly that.
    ASSERT_EQ(::mkfifo((src + "/pipe").c_str(), 0640), 0);
    MakeSocket(src + "/sock");
    // A second name for a.txt in another folder. The restore must join the two names again instead
    // of writing two files, which the equal inode numbers and the link count of 2 prove.
    ASSERT_EQ(::link((src + "/a.txt").c_str(), (src + "/sub/hard").c_str()), 0);
    if (root) {
        ASSERT_EQ(::mknod((src + "/null").c_str(), S_IFCHR | 0620, makedev(1, 3)), 0);
        ASSERT_EQ(::chown((src + "/a.txt").c_str(), 1234, 5678), 0);
        // lchown changes the link itself. chown would follow rel to a.txt and overwrite the owner
        // just given to it.
        ASSERT_EQ(::lchown((src + "/rel").c_str(), 4321, 8765), 0);
        ASSERT_EQ(::chown((src + "/sub").c_str(), 1111, 2222), 0);
    }
    SetLinkTime(src + "/rel", kPast);
    SetLinkTime(src + "/pipe", kPast + 1'000);
    const std::int32_t bid = BackUp(src, true);

    // None of them is a file row; nothing of the folder outside the tree is in the run.
    Rows rows = Query("SELECT file FROM Files WHERE bid = " + std::to_string(bid) + " ORDER BY file");
    // Both names of the hard-linked file have a row of their own, while the links, the FIFO, the
    // socket and the device have none.
    EXPECT_EQ(rows, (Rows{{src + "/a.txt"}, {src + "/sub/b.txt"}, {src + "/sub/hard"}}));
    EXPECT_TRUE(Query("SELECT path FROM Paths WHERE path LIKE '%big%'").empty());

    const std::string out = At("out");
    const RestoreJobResult result = Restore(bid, out);
    ASSERT_TRUE(result.status) << result.status.message();
    EXPECT_EQ(result.failed, 0u);
    EXPECT_EQ(result.exit, ExitCode::kOk);
    for (const auto& [name, target] : std::vector<std::pair<std::string, std::string>>{
             {"rel", "a.txt"}, {"out-dir", outside + "/big"}, {"dangling", "nowhere"}, {"in-dir", "sub"}}) {
        SCOPED_TRACE(name);
        // symlink_status does not follow the link, so the dangling one is recognised as well.
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(out + "/" + name)));
        std::error_code ec;
        // The target must come back as the text it was, neither resolved nor made absolute. With
        // an error code, read_symlink returns an empty path instead of throwing, so a missing link
        // fails this check and the loop goes on.
        EXPECT_EQ(fs::read_symlink(out + "/" + name, ec).string(), target);
    }
    EXPECT_EQ(MtimeNs(StatOf(out + "/rel")), kPast);
    EXPECT_TRUE(S_ISFIFO(StatOf(out + "/pipe").st_mode));
    EXPECT_EQ(StatOf(out + "/pipe").st_mode & 07777, 0640u);
    EXPECT_EQ(MtimeNs(StatOf(out + "/pipe")), kPast + 1'000);
    EXPECT_TRUE(S_ISSOCK(StatOf(out + "/sock").st_mode));
    EXPECT_EQ(StatOf(out + "/sub/hard").st_ino, StatOf(out + "/a.txt").st_ino);
    EXPECT_EQ(StatOf(out + "/a.txt").st_nlink, 2u);
    EXPECT_EQ(ReadFile(out + "/sub/hard"), "alpha");
    if (root) {
        // Root restoring from a store only root could write gets everything back without asking.
        // AStoreNotRootsOwnGivesNoOwnersSetIdBitsOrDevices covers the other case.
        EXPECT_FALSE(result.ownersNotRestored);
        EXPECT_FALSE(result.privilegedDropped);
        EXPECT_TRUE(S_ISCHR(StatOf(out + "/null").st_mode));
        EXPECT_EQ(StatOf(out + "/null").st_rdev, makedev(1, 3));
        EXPECT_EQ(StatOf(out + "/a.txt").st_uid, 1234u);
        EXPECT_EQ(StatOf(out + "/a.txt").st_gid, 5678u);
        EXPECT_EQ(StatOf(out + "/rel").st_uid, 4321u);
        EXPECT_EQ(StatOf(out + "/sub").st_uid, 1111u);
    }
}

// A POSIX access (or default) ACL in the kernel's form: the owner, one more user, the owning group,
// the mask and others, with the given permission bits.
std::string AclValue(unsigned owner, unsigned extraUser, unsigned extraPerm, unsigned group, unsigned other) {
    std::string value;
    // Writes the lowest byte first, as the kernel's form demands on every machine: 2 becomes the
    // bytes 02 00 00 00.
    const auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            value += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    // One entry takes 8 bytes: 2 for the tag, 2 for the permissions, 4 for the id.
    const auto entry = [&](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
        value += static_cast<char>(tag & 0xFF);
        value += static_cast<char>(tag >> 8);
        value += static_cast<char>(perm & 0xFF);
        value += static_cast<char>(perm >> 8);
        put32(id);
    };
    // The version comes first, then five entries, 4 + 5 * 8 = 44 bytes in all. The kernel refuses
    // entries that are out of this order. Entries that name no particular user carry the id
    // 0xFFFFFFFF.
    put32(2);
    entry(0x01, static_cast<std::uint16_t>(owner), 0xFFFFFFFF);
    entry(0x02, static_cast<std::uint16_t>(extraPerm), extraUser);
    entry(0x04, static_cast<std::uint16_t>(group), 0xFFFFFFFF);
    // The mask is required as soon as a further user is named. It limits that user and the owning
    // group, so it is the union of both: 4 | 4 gives 4, and neither loses a bit.
    entry(0x10, static_cast<std::uint16_t>(extraPerm | group), 0xFFFFFFFF);
    entry(0x20, static_cast<std::uint16_t>(other), 0xFFFFFFFF);
    return value;
}

std::string XattrOf(const std::string& path, const char* name) {
    char buffer[4096];
    const ssize_t n = ::lgetxattr(path.c_str(), name, buffer, sizeof buffer);
    return n < 0 ? std::string("<none>") : std::string(buffer, static_cast<std::size_t>(n));
}

TEST_F(StampedRestoreTest, ExtendedAttributesAndAclsComeBackEachDistinctValueStoredOnce) {
    const std::string src = Source("src", {{"a.txt", "alpha"}, {"b.txt", "beta"}, {"sub/c.txt", "gamma"}});
    // Owner 6, user 1234 with 4, group 4, others 0. Setting it also sets the file's mode bits,
    // here to 0640, so the modes are compared after the restore as well.
    const std::string acl = AclValue(6, 1234, 4, 4, 0);
    const std::string defaults = AclValue(7, 4321, 5, 5, 0);
    for (const char* name : {"/a.txt", "/b.txt"})
        ASSERT_EQ(::setxattr((src + name).c_str(), "user.comment", "same", 4, 0), 0) << std::strerror(errno);
    ASSERT_EQ(::setxattr((src + "/a.txt").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0)
        << std::strerror(errno);
    ASSERT_EQ(::setxattr((src + "/b.txt").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0);
    // Only a folder can carry a default ACL, and files made in it later inherit from it. c.txt is
    // already there and gets nothing.
    ASSERT_EQ(
        ::setxattr((src + "/sub").c_str(), "system.posix_acl_default", defaults.data(), defaults.size(), 0),
        0);
    ASSERT_EQ(::setxattr((src + "/sub").c_str(), "user.kind", "folder", 6, 0), 0);
    const std::int32_t bid = BackUp(src);
    // a.txt and b.txt share one set of attributes; the folder has its own.
    EXPECT_EQ(Query("SELECT count(*) FROM StampValues"), (Rows{{"2"}}));

    const std::string out = At("out");
    const RestoreJobResult result = Restore(bid, out);
    ASSERT_TRUE(result.status) << result.status.message();
    EXPECT_EQ(result.exit, ExitCode::kOk);
    for (const char* name : {"/a.txt", "/b.txt"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(XattrOf(out + name, "user.comment"), "same");
        // Compared with the source and not with `acl`, because the kernel hands back its own
        // writing of the value. The source surely has one, as setting it was asserted.
        EXPECT_EQ(XattrOf(out + name, "system.posix_acl_access"),
                  XattrOf(src + name, "system.posix_acl_access"));
        EXPECT_EQ(StatOf(out + name).st_mode & 07777, StatOf(src + name).st_mode & 07777);
    }
    EXPECT_EQ(XattrOf(out + "/sub", "user.kind"), "folder");
    EXPECT_EQ(XattrOf(out + "/sub", "system.posix_acl_default"),
              XattrOf(src + "/sub", "system.posix_acl_default"));
    // The file without attributes must stay without, though it lies in a folder that has some.
    EXPECT_EQ(XattrOf(out + "/sub/c.txt", "user.comment"), "<none>");
}

// A link or FIFO goes where a file would: never through a link out of the destination, and over
// what is there only when replacing.
TEST_F(StampedRestoreTest, OtherEntriesAreConfinedAndFollowTheOverwriteRule) {
    const std::string src = Source("src", {{"sub/file", "x"}});
    std::filesystem::create_symlink("file", src + "/sub/link");
    std::filesystem::create_symlink("gone", src + "/top-link");
    const std::int32_t bid = BackUp(src);

    const std::string out = At("out"), elsewhere = At("elsewhere");
    std::filesystem::create_directories(out);
    std::filesystem::create_directories(elsewhere);
    // Restoring sub/file or sub/link by its plain path would now write into `elsewhere`.
    std::filesystem::create_directory_symlink(elsewhere, out + "/sub");
    WriteFile(out + "/top-link", "a file of the user's");
    const RestoreJobResult kept = Restore(bid, out);
    ASSERT_TRUE(kept.status) << kept.status.message();
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    // Both entries of sub would have to pass through the planted link. The check asks for at least
    // one failure and leaves open how each of them is counted.
    EXPECT_GE(kept.failed, 1u);
    EXPECT_EQ(ReadFile(out + "/top-link"), "a file of the user's");

    RestoreJobOptions replace;
    replace.run = bid;
    replace.destination = out;
    // Permission to replace covers top-link only. The folder sub is still a link out of the
    // destination, so `elsewhere` must stay empty this time too.
    replace.overwrite = OverwritePolicy::kAlways;
    const RestoreJobResult replaced = RunRestoreJob(Ctx(), replace);
    ASSERT_TRUE(replaced.status) << replaced.status.message();
    EXPECT_TRUE(std::filesystem::is_symlink(std::filesystem::symlink_status(out + "/top-link")));
    EXPECT_EQ(std::filesystem::read_symlink(out + "/top-link").string(), "gone");
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    // No temporary name is left beside what was replaced.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(out))
        ++entries;
    // The planted link sub and the restored top-link.
    EXPECT_EQ(entries, 2u);
}

// A run made before owners were stamped knows nothing of them: replacing a file in place keeps the
// owner the file has, instead of handing it to whoever restores it.
TEST_F(StampedRestoreTest, AnOverwriteKeepsTheOwnerOfAFileWhoseOwnerIsNotRecorded) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const std::string src = Source("src", {{"owned", "first"}});
    ASSERT_EQ(::chown((src + "/owned").c_str(), 1234, 5678), 0);
    const std::int32_t bid = BackUp(src);
    // Clears the owners the backup has just recorded, in both stamp tables, which leaves the run
    // as one that never stamped them.
    Query("UPDATE Stamps SET uid = NULL, gid = NULL; UPDATE FileStamps SET uid = NULL, gid = NULL");
    WriteFile(src + "/owned", "changed since");
    // A third owner tells the outcomes apart: 1234 would come from the backup, 0 from root doing
    // the restore, and only 4321 is the file's own at that moment.
    ASSERT_EQ(::chown((src + "/owned").c_str(), 4321, 8765), 0);
    RestoreJobOptions options;
    options.run = bid;
    options.inPlace = true;
    options.overwrite = OverwritePolicy::kAlways;
    const RestoreJobResult result = RunRestoreJob(Ctx(), options);
    ASSERT_TRUE(result.status) << result.status.message();
    EXPECT_EQ(result.restored, 1u);
    EXPECT_EQ(ReadFile(src + "/owned"), "first");
    EXPECT_EQ(StatOf(src + "/owned").st_uid, 4321u);
    EXPECT_EQ(StatOf(src + "/owned").st_gid, 8765u);
}

// As root, a store that anyone could have written gives nothing that grants rights, unless asked.
TEST_F(StampedRestoreTest, AStoreNotRootsOwnGivesNoOwnersSetIdBitsOrDevices) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const std::string src = Source("src", {{"tool", "#!/bin/sh"}});
    ASSERT_EQ(::chown((src + "/tool").c_str(), 1234, 5678), 0);
    // After the chown, because Linux clears the set-id bits of an executable file when its owner
    // changes, even for root. The capability is set later still, since chown removes that too.
    ASSERT_EQ(::chmod((src + "/tool").c_str(), 06755), 0);
    ASSERT_EQ(::mknod((src + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    // A file capability (cap_net_raw, permitted and effective), in the kernel's version 2 form.
    const char capability[20] = {0x01, 0x00, 0x00, 0x02, 0x00, 0x20, 0x00, 0x00, 0, 0,
                                 0,    0,    0,    0,    0,    0,    0,    0,    0, 0};
    ASSERT_EQ(::setxattr((src + "/tool").c_str(), "security.capability", capability, sizeof capability, 0), 0)
        << std::strerror(errno);
    const std::int32_t bid = BackUp(src, true);
    // Anyone may write the catalogue from here on, so its rows no longer count as root's own. It
    // is done after the backup, so that only the restore meets it.
    ASSERT_EQ(::chmod(Db().c_str(), 0666), 0);

    const RestoreJobResult dropped = Restore(bid, At("out"));
    ASSERT_TRUE(dropped.status) << dropped.status.message();
    EXPECT_TRUE(dropped.privilegedDropped);
    // The plain bits of 06755 remain and the set-id bits go. The file belongs to root, who created
    // it, and not to the recorded 1234.
    EXPECT_EQ(StatOf(At("out/tool")).st_mode & 07777, 0755u);
    EXPECT_EQ(StatOf(At("out/tool")).st_uid, 0u);
    EXPECT_EQ(XattrOf(At("out/tool"), "security.capability"), "<none>");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(At("out/null"))));
    // The device node is the one skipped entry; the file tool is restored, only without its
    // rights.
    EXPECT_EQ(dropped.skipped, 1u);
    const auto messages = LogMessages();
    // Told once for the whole run, though both tool and null lost something. rfind with position 0
    // tests how the line begins.
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.rfind("Owners, set-user-id", 0) == 0; }),
              1);

    // The last argument is sameOwner, the explicit request for the recorded owners. A fresh folder
    // keeps the first restore's files out of the way.
    const RestoreJobResult asked = Restore(bid, At("asked"), {}, true);
    ASSERT_TRUE(asked.status) << asked.status.message();
    EXPECT_FALSE(asked.privilegedDropped);
    // The full 06755 survives only if the restore sets the mode after the owner, for the reason
    // given at the source's chmod.
    EXPECT_EQ(StatOf(At("asked/tool")).st_mode & 07777, 06755u);
    EXPECT_EQ(StatOf(At("asked/tool")).st_uid, 1234u);
    EXPECT_EQ(XattrOf(At("asked/tool"), "security.capability"), std::string(capability, sizeof capability));
    EXPECT_TRUE(S_ISCHR(StatOf(At("asked/null")).st_mode));
}

TEST_F(StampedRestoreTest, AnExistingFileIsKeptUnlessReplacingAndAnEmptyOneFollowsTheSameRule) {
    const std::string src = Source("src", {{"empty", ""}});
    const std::int32_t bid = BackUp(src);
    const std::string out = At("out");
    WriteFile(out + "/empty", "the user's own");
    const RestoreJobResult kept = Restore(bid, out);
    // An empty file found in the way counts as skipped, just as one with content does, and the
    // user's text stays.
    EXPECT_EQ(kept.skipped, 1u);
    EXPECT_EQ(ReadFile(out + "/empty"), "the user's own");

    RestoreJobOptions options;
    options.run = bid;
    options.destination = out;
    options.overwrite = OverwritePolicy::kAlways;
    const RestoreJobResult replaced = RunRestoreJob(Ctx(), options);
    EXPECT_EQ(replaced.restored, 1u);
    EXPECT_EQ(ReadFile(out + "/empty"), "");
}

TEST_F(StampedRestoreTest, ARunWithoutStampsRestoresItsFilesAlone) {
    const std::string src = Source("src", {{"a.txt", "alpha"}, {"empty", ""}});
    std::filesystem::create_directories(src + "/hollow");
    SetTimes(src + "/a.txt", kPast);
    const std::int32_t bid = BackUp(src);
    // As a store written before stamps existed.
    QueryRows(Db(), "DROP TABLE Stamps");
    // All three stamp tables must go: what is left is the catalogue of files and runs alone.
    QueryRows(Db(), "DROP TABLE FileStamps");
    QueryRows(Db(), "DROP TABLE RunStamps");
    const std::string out = At("out");
    const RestoreJobResult result = Restore(bid, out);
    ASSERT_TRUE(result.status) << result.status.message();
    EXPECT_EQ(result.exit, ExitCode::kOk);
    // Only a.txt has a file row. The empty file and the folder hollow were known through their
    // stamps and cannot come back without them.
    EXPECT_EQ(result.restored, 1u);
    EXPECT_EQ(ReadFile(out + "/a.txt"), "alpha");
    // Nothing recorded the time, so the file carries that of its copying and not the one from
    // 2017.
    EXPECT_NE(MtimeNs(StatOf(out + "/a.txt")), kPast);
    EXPECT_FALSE(std::filesystem::exists(out + "/empty"));
    EXPECT_FALSE(std::filesystem::exists(out + "/hollow"));
}

TEST_F(StampedRestoreTest, AnEmptyFileWhoseStampWouldLeaveTheDestinationIsRefused) {
    const std::string src = Source("src", {{"a.txt", "alpha"}});
    const std::int32_t bid = BackUp(src);
    // A stamp row naming a place outside the destination: through "..", and through a link.
    const std::string out = At("out");
    std::filesystem::create_directories(out);
    std::filesystem::create_directories(At("elsewhere"));
    std::filesystem::create_directory_symlink(At("elsewhere"), out + "/link");
    // Mode S_IFREG with size 0 describes an empty file, which is made from its stamp alone without
    // any stored copy. This path needs the same confinement as ordinary files: src/../escaped
    // would land beside `out`, and src/link/through in `elsewhere`.
    for (const std::string& path : {src + "/../escaped", src + "/link/through"})
        QueryRows(Db(),
                  "INSERT INTO Stamps (bid, path, device, inode, size, mtime_ns, ctime_ns, mode) VALUES (" +
                      std::to_string(bid) + ", '" + path + "', 1, 1, 0, 0, 0, " +
                      std::to_string(S_IFREG | 0644) + ")");
    const RestoreJobResult result = Restore(bid, out);
    ASSERT_TRUE(result.status) << result.status.message();
    EXPECT_EQ(result.restored, 1u);
    // The two planted rows fail one by one, while a.txt is restored as usual.
    EXPECT_EQ(result.failed, 2u);
    EXPECT_EQ(result.exit, ExitCode::kProblems);
    EXPECT_FALSE(std::filesystem::exists(At("escaped")));
    EXPECT_FALSE(std::filesystem::exists(out + "/../escaped"));
    EXPECT_FALSE(std::filesystem::exists(At("elsewhere/through")));
}

// ---- long restores, whose copies run on helper threads ----

// The threads of this process now.
std::size_t ThreadCount() {
    // Linux lists one folder for each thread of the process here, the calling one included.
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

// Records what the job tells of each file, the most threads seen while it ran, and cancels once
// `cancelAfter` files are done (0: never).
class Recorder : public RestoreJobListener {
  public:
    struct Done {
        std::string path;
        RestoreOutcome outcome;
        // Lets a test compare the whole list with the expected one, order included.
        bool operator==(const Done&) const = default;
    };
    void FileDone(const std::string& path, const std::string&, RestoreOutcome outcome, const std::string&,
                  std::uint64_t) override {
        // Appends without a lock, so it relies on the job telling of one file at a time, whatever
        // thread copied it. The thread count is sampled here because the helpers are gone once the
        // job has returned.
        done.push_back({path, outcome});
        maxThreads = std::max(maxThreads, ThreadCount());
    }
    // At least, not exactly: copies already under way are still told of after the limit is
    // reached, and the answer must stay yes.
    bool CancelRequested() override { return cancelAfter != 0 && done.size() >= cancelAfter; }
    std::vector<Done> done;
    std::size_t maxThreads = 0, cancelAfter = 0;
};

class ParallelRestoreTest : public StampedRestoreTest {
  protected:
    static constexpr int kFolders = 5, kPerFolder = 50;

    // A source of kFolders x kPerFolder distinct files of 1 to 40 KiB, backed up; the files in the
    // order the restore takes them (by folder, then by name).
    void SetUp() override {
        std::vector<std::pair<std::string, std::string>> files;
        for (int f = 0; f < kFolders; ++f)
            for (int i = 0; i < kPerFolder; ++i) {
                char name[32];
                // The zero-padded number makes the order by name equal the order of creation, so
                // index i in `planned` is also the i-th file of the restore.
                std::snprintf(name, sizeof name, "d%d/f%03d", f, i);
                std::string content = std::string("content of ") + name + "\n";
                // Sizes run through 1 to 40 KiB: the file d1/f000 has 50 % 40 = 10, so 11 KiB. The
                // content begins with the file's own name, which gives each file its own digest
                // and stored copy. With shared copies, removing one would fail several files.
                content.resize(1024 * (1 + (f * kPerFolder + i) % 40), static_cast<char>('a' + i % 26));
                files.emplace_back(name, content);
            }
        src = Source("src", files);
        bid = BackUp(src);
        for (const auto& [name, content] : files)
            planned.push_back({src + "/" + name, content});
    }
    std::string StoredCopyOf(const std::string& content) const {
        // A stored copy is named after the MD5 of the file's content, so the test can find the
        // copy of any planned file without asking the catalogue.
        Md5 md5;
        md5.Update(content.data(), content.size());
        return GetStoredFilePath(TheStore(), md5.HexDigest() + ".ARK");
    }
    RestoreJobOptions Whole(const std::string& out, unsigned writers) const {
        RestoreJobOptions options;
        options.run = bid;
        options.destination = out;
        // The number of helper threads asked for. The policy stays at keeping existing files
        // unless the test changes it.
        options.writers = writers;
        return options;
    }
    std::string Below(const std::string& out, const std::string& path) const {
        // `path` must begin with src. The rest keeps its slash: src/d0/f003 becomes out/d0/f003.
        return out + path.substr(src.size());
    }
    static std::vector<std::string> Temporaries(const std::string& folder) {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
            if (entry.path().filename().string().rfind(".ark-tmp-", 0) == 0)
                found.push_back(entry.path());
        return found;
    }
    // Where in the run log's lines `text` first appears; npos when it does not.
    static std::size_t LineOf(const std::vector<std::string>& lines, const std::string& text) {
        // Compares whole lines, so a path that merely begins like another one does not match.
        const auto it = std::find(lines.begin(), lines.end(), text);
        return it == lines.end() ? std::string::npos : static_cast<std::size_t>(it - lines.begin());
    }

    std::string src;
    std::int32_t bid = 0;
    std::vector<std::pair<std::string, std::string>> planned;  // path, content
};

TEST_F(ParallelRestoreTest, ManyFilesOnSeveralThreadsComeBackWholeAndAreToldOfInThePlannedOrder) {
    const std::string out = At("out");
    // Files the walk meets in each state: kept (already there), lost from the store, restored.
    std::set<std::size_t> kept = {3, 70, 180}, lost = {40, 41, 150, 249};
    for (std::size_t i : kept)
        WriteFile(Below(out, planned[i].first), "the user's own");
    // Two neighbours, 40 and 41, and the very last file, 249, are among the lost, so failures next
    // to each other and at the end of the walk are met as well.
    for (std::size_t i : lost)
        std::filesystem::remove(StoredCopyOf(planned[i].second));

    const std::size_t threadsBefore = ThreadCount();
    Recorder listener;
    const RestoreJobResult result = RunRestoreJob(Ctx(), Whole(out, 4), &listener);
    ASSERT_TRUE(result.status) << result.status.message();

    std::vector<Recorder::Done> expected;
    std::vector<std::string> failedPaths;
    for (std::size_t i = 0; i < planned.size(); ++i) {
        const auto outcome = kept.count(i)   ? RestoreOutcome::kSkipped
                             : lost.count(i) ? RestoreOutcome::kFailed
                                             : RestoreOutcome::kRestored;
        expected.push_back({planned[i].first, outcome});
        if (lost.count(i))
            failedPaths.push_back(planned[i].first);
    }
    EXPECT_EQ(listener.done, expected);
    // 250 planned, 3 kept and 4 lost leave 243.
    EXPECT_EQ(result.restored, planned.size() - kept.size() - lost.size());
    EXPECT_EQ(result.skipped, kept.size());
    EXPECT_EQ(result.failed, lost.size());
    EXPECT_EQ(result.failedPaths, failedPaths);
    EXPECT_EQ(result.exit, ExitCode::kProblems);
    // Four missing copies are failures of their files and no sign of a lost store, so the restore
    // must not stop early as it does when the whole Files folder goes.
    EXPECT_TRUE(result.stopReason.empty());
    for (std::size_t i = 0; i < planned.size(); ++i) {
        SCOPED_TRACE(planned[i].first);
        const std::string place = Below(out, planned[i].first);
        if (kept.count(i))
            EXPECT_EQ(ReadFile(place), "the user's own");
        else if (lost.count(i))
            EXPECT_FALSE(Exists(place));
        else
            EXPECT_EQ(ReadFile(place), planned[i].second);
    }
    EXPECT_TRUE(Temporaries(out).empty());
    // The copies ran on helpers, and none is left once the job has returned.
    EXPECT_GT(listener.maxThreads, threadsBefore);
    EXPECT_EQ(ThreadCount(), threadsBefore);

    // The run log tells of the lost files in the walk's order, each failed copy (of a stored copy
    // found nowhere) just before the failure of its file.
    std::vector<std::string> failures, expectedFailures;
    for (const std::string& line : LogMessages())
        if (line.rfind("Failed", 0) == 0)
            failures.push_back(line);
    // A std::set is walked in ascending order, which is the planned order, so the expected lines
    // come out in the order the log must have.
    for (std::size_t i : lost) {
        expectedFailures.push_back("Failed copy on ");
        expectedFailures.push_back("Failed to restore " + Below(out, planned[i].first));
    }
    EXPECT_EQ(failures, expectedFailures);
}

TEST_F(ParallelRestoreTest, ADamagedStoredCopyAmongManyInFlightFailsThatFileAloneInItsPlace) {
    const std::size_t damaged = 120;
    std::string rotten = planned[damaged].second;
    // Flips the lowest bit of the first byte: the leading c (0x63) becomes b (0x62).
    rotten[0] = static_cast<char>(rotten[0] ^ 1);  // of its recorded size: only a digest tells
    WriteFile(StoredCopyOf(planned[damaged].second), rotten);
    const std::string out = At("out");
    RestoreJobOptions options = Whole(out, 4);
    options.verify = true;
    Recorder listener;
    const RestoreJobResult result = RunRestoreJob(Ctx(), options, &listener);
    ASSERT_TRUE(result.status) << result.status.message();
    const std::string path = planned[damaged].first;
    EXPECT_EQ(result.failedVerification, std::vector<std::string>{path});
    EXPECT_EQ(result.failedPaths, std::vector<std::string>{path});
    EXPECT_EQ(result.restored, planned.size() - 1);
    ASSERT_EQ(listener.done.size(), planned.size());
    for (std::size_t i = 0; i < planned.size(); ++i) {
        EXPECT_EQ(listener.done[i].path, planned[i].first);
        // Only index 120 may differ. A failure found late by a helper must neither move in the
        // order nor touch the files copied beside it.
        EXPECT_EQ(listener.done[i].outcome,
                  i == damaged ? RestoreOutcome::kFailed : RestoreOutcome::kRestored)
            << planned[i].first;
    }
    ASSERT_EQ(ui_->boxes.size(), 1u);
    EXPECT_EQ(ui_->boxes[0].prompt, "Restored file failed verification " + path);
    EXPECT_FALSE(Exists(Below(out, path)));
    EXPECT_EQ(ReadFile(Below(out, planned[damaged + 1].first)), planned[damaged + 1].second);
    EXPECT_TRUE(Temporaries(out).empty());
}

TEST_F(ParallelRestoreTest, ACancelWhileCopiesAreInFlightLeavesOnlyWholeReportedFiles) {
    const std::string out = At("out");
    const std::size_t threadsBefore = ThreadCount();
    Recorder listener;
    // Far below the 250 planned files, so plenty is still waiting when the cancel comes.
    listener.cancelAfter = 40;
    const RestoreJobResult result = RunRestoreJob(Ctx(), Whole(out, 2), &listener);
    ASSERT_TRUE(result.status) << result.status.message();
    EXPECT_TRUE(result.cancelled);
    EXPECT_EQ(result.exit, ExitCode::kProblems);
    // Copies under way when the cancel came are finished and told of; no other one is started.
    EXPECT_GE(result.restored, listener.cancelAfter);
    EXPECT_LT(result.restored, planned.size());
    // Every file told of was restored: the cancel itself is not reported as a failed or skipped
    // file.
    ASSERT_EQ(listener.done.size(), result.restored);
    std::set<std::string> told;
    for (std::size_t i = 0; i < listener.done.size(); ++i) {
        // The files told of are the first ones of the plan without a gap, even though two helpers
        // may finish out of order.
        EXPECT_EQ(listener.done[i].path, planned[i].first);
        EXPECT_EQ(listener.done[i].outcome, RestoreOutcome::kRestored);
        told.insert(Below(out, planned[i].first));
    }
    // What is at the destination is exactly what was told of, each file whole, nothing temporary.
    std::set<std::string> there;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(out))
        if (entry.is_regular_file())
            there.insert(entry.path());
    // Equality checks both directions: a file written but not told of, and one told of but not
    // there.
    EXPECT_EQ(there, told);
    for (std::size_t i = 0; i < listener.done.size(); ++i)
        EXPECT_EQ(ReadFile(Below(out, planned[i].first)), planned[i].second) << planned[i].first;
    EXPECT_TRUE(Temporaries(out).empty());
    EXPECT_EQ(ThreadCount(), threadsBefore);
}

TEST_F(ParallelRestoreTest, AReplacedFileIsMadeDurableBeforeItIsRenamedOverTheUsersFile) {
    // The files of d4 already exist at the destination and are replaced; every fsync of a copy
    // being written there fails. A copy renamed before its fsync would have replaced the user's file.
    const std::string out = At("out");
    std::vector<std::size_t> replaced;
    for (std::size_t i = 0; i < planned.size(); ++i)
        if (planned[i].first.find("/d4/") != std::string::npos) {
            replaced.push_back(i);
            WriteFile(Below(out, planned[i].first), "the user's own");
        }
    RestoreJobOptions options = Whole(out, 4);
    options.overwrite = OverwritePolicy::kAlways;
    FaultScope faults;
    // Matches by the folder d4 at the destination, so copies into the other four folders are
    // synced as usual. The fault holds until `faults` goes out of scope at the end of the test.
    faults.Fail({FaultOp::kFsync, out + "/d4/", 1, 0, EIO});
    Recorder listener;
    const RestoreJobResult result = RunRestoreJob(Ctx(), options, &listener);
    ASSERT_TRUE(result.status) << result.status.message();
    EXPECT_GT(faults.Fired(), 0);
    // The 50 files of d4 fail and the 200 others are restored.
    EXPECT_EQ(result.failed, replaced.size());
    EXPECT_EQ(result.restored, planned.size() - replaced.size());
    EXPECT_TRUE(result.durable);  // the new files elsewhere were synced at the end
    for (std::size_t i : replaced)
        EXPECT_EQ(ReadFile(Below(out, planned[i].first)), "the user's own") << planned[i].first;
    EXPECT_EQ(ReadFile(Below(out, planned[0].first)), planned[0].second);
    EXPECT_TRUE(Temporaries(out).empty());
    // Each failed copy is told of as FSCopyFile tells it, before that file's own failure line.
    const std::vector<std::string> lines = LogMessages();
    for (std::size_t i : replaced) {
        SCOPED_TRACE(planned[i].first);
        const std::string stored = StoredCopyOf(planned[i].second);
        const std::size_t retry = LineOf(lines, "Retry copy of " + stored + "...");
        const std::size_t failedCopy = LineOf(lines, "Failed copy on " + stored);
        const std::size_t failedRestore = LineOf(lines, "Failed to restore " + Below(out, planned[i].first));
        ASSERT_NE(retry, std::string::npos);
        EXPECT_LT(retry, failedCopy);
        // Also catches missing lines: npos + 1 wraps to 0, which cannot equal the place of a
        // failure line that follows a retry.
        EXPECT_EQ(failedCopy + 1, failedRestore);
        // The copies ran side by side on helpers, yet a file's lines are told together: nothing of
        // another file lies between its first retry and its own failure.
        for (std::size_t line = retry; line < failedRestore && failedRestore != std::string::npos; ++line)
            EXPECT_TRUE(lines[line] == "Retry copy of " + stored + "..." ||
                        lines[line].rfind("Using Copy mode=", 0) == 0 ||
                        lines[line] == "Failed copy on " + stored)
                << lines[line];
    }
}

}  // namespace
}  // namespace ark::test
