// Files the program reads or writes by a name that others can plant (the settings file named by
// ARK_REGISTRY, logs, reports) are opened as regular files only, never through a final link and
// never waiting on a FIFO or device.
#include "platform/safe_open.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "fifo_guard.h"
#include "platform/registry.h"
#include "test_support.h"

namespace ark {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

const std::string kKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvan\\ARK\\Settings";

// Runs one open for each row. A null reason means that a descriptor must come back; otherwise the
// result is negative and the reason must contain the given words. Under a plain blocking open the
// FIFO rows would hang, since opening to read waits for a writer and opening to write waits for a
// reader.
TEST(OpenRegularFile, OpensOnlyRegularFilesAndSaysWhy) {
    TempDir dir;
    WriteFile(dir / "plain", "abc");
    std::filesystem::create_symlink(dir / "plain", dir / "link");
    std::filesystem::create_directory(dir / "folder");
    ASSERT_TRUE(test::MakeFifo(dir / "fifo"));
    // O_CREAT may make a missing file, as for "new", but does not excuse what already stands at
    // the name: the link and the FIFO are refused with it too. Without it, "missing" fails with
    // the system's own message.
    const struct {
        std::string path;
        int flags;
        const char* reason;  // nullptr: opens
    } cases[] = {
        {dir / "plain", O_RDONLY, nullptr},
        {dir / "new", O_WRONLY | O_CREAT, nullptr},
        {dir / "link", O_RDONLY, "is a link"},
        {dir / "link", O_WRONLY | O_APPEND | O_CREAT, "is a link"},
        {dir / "fifo", O_RDONLY, "is not a regular file"},
        {dir / "fifo", O_WRONLY | O_APPEND | O_CREAT, "is not a regular file"},
        {"/dev/zero", O_RDONLY, "is not a regular file"},
        {"/dev/null", O_WRONLY | O_TRUNC, "is not a regular file"},
        {dir / "folder", O_RDONLY, "is not a regular file"},
        {dir / "missing", O_RDONLY, "No such file"},
    };
    for (const auto& c : cases) {
        std::string reason;
        const int fd = OpenRegularFile(c.path, c.flags, 0644, &reason);
        if (fd >= 0)
            ::close(fd);
        EXPECT_EQ(fd >= 0, c.reason == nullptr) << c.path << ": " << reason;
        // Only part of the message is compared, so the wording around it can change without
        // breaking the test.
        if (c.reason) {
            EXPECT_NE(reason.find(c.reason), std::string::npos) << c.path << ": " << reason;
        }
    }
    // Truncation happens only to the regular file it was asked for.
    const int fd = OpenRegularFile(dir / "plain", O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(ReadFile(dir / "plain"), "");
}

TEST(RegistryFile, AFifoOrDeviceIsRefusedWithoutWaitingAndNeverReplaced) {
    TempDir dir;
    const std::string fifo = dir / "registry.ini";
    ASSERT_TRUE(test::MakeFifo(fifo));
    RegistryFile registry(fifo);
    // Starts as true so that a call that never finished, and so assigned nothing, fails the check
    // below. The same goes for the write.
    bool read = true;
    EXPECT_TRUE(
        test::FinishesWithoutWaitingOn(fifo, [&] { read = registry.Read(kKey, "BackupPath").has_value(); }));
    EXPECT_FALSE(read);
    bool written = true;
    EXPECT_TRUE(test::FinishesWithoutWaitingOn(fifo, [&] {
        written = registry.Write(kKey, "BackupPath", {RegType::Sz, "/x", 0});
    }));
    EXPECT_FALSE(written);
    EXPECT_FALSE(std::filesystem::is_regular_file(fifo));  // still the FIFO
    // Read and Write tell only that they failed; Readable is where the caller learns why.
    const Status status = registry.Readable();
    EXPECT_FALSE(status.ok());
    EXPECT_NE(status.message().find("is not a regular file"), std::string::npos) << status.message();

    // /dev/zero differs from the FIFO: it opens at once but has no end, so reading until end of
    // file would never stop. The refusal has to come from the file's type.
    RegistryFile zero("/dev/zero");
    EXPECT_FALSE(zero.Read(kKey, "BackupPath").has_value());
    EXPECT_FALSE(zero.Readable().ok());
}

TEST(RegistryFile, ALinkIsNotFollowedAndAMissingFileIsFine) {
    TempDir dir;
    // The target holds a valid value under the very key that is asked for, so an absent result
    // shows that the link was not followed, not that there was nothing to find.
    WriteFile(dir / "elsewhere.ini", "[" + kKey + "]\nBackupPath=/planted\n");
    std::filesystem::create_symlink(dir / "elsewhere.ini", dir / "registry.ini");
    RegistryFile linked(dir / "registry.ini");
    EXPECT_FALSE(linked.Read(kKey, "BackupPath").has_value());
    EXPECT_NE(linked.Readable().message().find("is a link"), std::string::npos);
    // A missing file simply means that nothing is stored yet, so Readable reports no error. This
    // sets it apart from a path that exists but is refused, although Read returns no value for
    // either.
    EXPECT_TRUE(RegistryFile(dir / "missing.ini").Readable().ok());
}

}  // namespace
}  // namespace ark
