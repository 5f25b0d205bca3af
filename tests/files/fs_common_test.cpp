/*
 * Checks the FS helpers in two ways: the FsText cases compare strings only, while the FsCommonTest
 * cases build real files, folders, links and FIFOs in a temporary folder, call a helper, then look
 * at the disk and at the Status it returned. Errors that a healthy disk does not give are injected
 * through a FaultScope, which lasts until the end of its block. Many of the cases end by checking
 * that no message box was recorded: a helper hands its failure back and leaves the reporting to
 * its caller.
 */
#include "files/fs_common.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include "log/error_handler.h"
#include "log/logger.h"
#include "platform/faults.h"
#include "platform/ui_ports.h"
#include "scripted_ui.h"
#include "test_support.h"

namespace ark {
namespace {

using test::Exists;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Scripted message boxes and an error report inside the test's own folder.
class FsCommonTest : public ::testing::Test {
  protected:
    TempDir dir_;
    // Members are built in declaration order and destroyed in reverse, so dir_ must stay above
    // this one: its path is needed here, and the folder outlives the scripted UI.
    test::ScriptedUi scripted_{dir_ / "ARKERR.LOG"};
    ScriptedUiPorts* ui_ = scripted_.ports();
};

TEST(FsText, PathNameAndExtensionRules) {
    struct Case {
        std::string path, pathPart, namePart;
    };
    // The split falls right after the last slash, which stays with the path part, so the two parts
    // joined give the input back: "/a/b/" is "/a/b/" plus nothing. Spaces, quotes and bytes that
    // are not valid UTF-8 pass through unchanged.
    const Case cases[] = {
        {"/a/b.txt", "/a/", "b.txt"},
        {"b.txt", "", "b.txt"},
        {"/a/b/", "/a/b/", ""},
        {"/", "/", ""},
        {"", "", ""},
        {"/x/Bob's files/ tail .txt ", "/x/Bob's files/", " tail .txt "},
        {"/d\xff\xfe/n\xc3\xa9", "/d\xff\xfe/", "n\xc3\xa9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FSGetPathPart(c.path), c.pathPart) << c.path;
        EXPECT_EQ(FSGetNamePart(c.path), c.namePart) << c.path;
    }

    // The extension is what follows the last dot, in upper case, so "archive.tar.gz" gives "GZ". A
    // leading dot counts like any other, which makes ".bashrc" all extension.
    const std::pair<std::string, std::string> extensions[] = {{"archive.tar.gz", "GZ"},
                                                              {"README", ""},
                                                              {"name.", ""},
                                                              {"photo.JpEg", "JPEG"},
                                                              {".bashrc", "BASHRC"}};
    for (const auto& [name, ext] : extensions)
        EXPECT_EQ(FSGetExtension(name), ext) << name;
}

TEST(FsText, BuildPathJoinsWithExactlyOneSeparator) {
    EXPECT_EQ(FSBuildPath("/a", "b"), "/a/b");
    EXPECT_EQ(FSBuildPath("/a/", "b"), "/a/b");
    EXPECT_EQ(FSBuildPath("/a", "/b"), "/a/b");
    EXPECT_EQ(FSBuildPath("/a/", "/b"), "/a/b");
    // An empty folder adds no separator; "/b" would turn a relative name into one at the root.
    EXPECT_EQ(FSBuildPath("", "b"), "b");
    EXPECT_EQ(FSBuildPath("/store/Files", "01/23/0123.ARK"), "/store/Files/01/23/0123.ARK");
}

TEST(FsText, DriveRules) {
    // On POSIX the path names its own volume.
    EXPECT_EQ(FSDriveFromPath("/media/usb/ARK"), "/media/usb/ARK");
    // The drive runs to the last colon, not the first: "ab:c:\x" gives "ab:c:". A share path has
    // no colon and so no drive. The function works on text alone, so these cases also run on
    // POSIX.
    const std::pair<std::string, std::string> windows[] = {
        {"E:\\ARK\\Files", "E:"}, {"\\\\server\\share", ""}, {"C:", "C:"}, {"ab:c:\\x", "ab:c:"}, {"", ""}};
    for (const auto& [path, drive] : windows)
        EXPECT_EQ(WindowsDriveFromPath(path), drive) << path;
}

TEST_F(FsCommonTest, ExistenceSizeAndReadability) {
    const std::string file = dir_ / "file.txt";
    const std::string empty = dir_ / "empty";
    const std::string folder = dir_ / "folder";
    const std::string fifo = dir_ / "fifo";
    const std::string link = dir_ / "link";
    const std::string dangling = dir_ / "dangling";
    WriteFile(file, std::string(10000, 'x'));
    WriteFile(empty, "");
    std::filesystem::create_directory(folder);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_symlink(file, link);
    std::filesystem::create_symlink(dir_ / "nothing", dangling);

    struct Case {
        std::string path;
        bool file, folder, readable;
        std::int64_t size;
    };
    // Links are followed: one to the big file reports 10000 bytes, a dangling one counts as
    // missing. A FIFO exists as a file but is not readable. Size 0 is shared by empty, missing and
    // non-file paths, so it cannot tell them apart.
    const Case cases[] = {
        {file, true, false, true, 10000},
        {empty, true, false, true, 0},
        {folder, false, true, false, 0},
        {fifo, true, false, false, 0},
        {link, true, false, true, 10000},
        {dangling, false, false, false, 0},
        {dir_ / "missing", false, false, false, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FSFileExists(c.path), c.file) << c.path;
        EXPECT_EQ(FSFolderExists(c.path), c.folder) << c.path;
        // A FIFO without a writer would block an ordinary open: this must return at once.
        EXPECT_EQ(FSIsReadable(c.path), c.readable) << c.path;
        EXPECT_EQ(FSGetFileSize(c.path), c.size) << c.path;
    }
    // Root passes over permission bits, so mode 0 would still be readable and the check would
    // fail.
    if (::geteuid() != 0) {
        ::chmod(file.c_str(), 0);
        EXPECT_FALSE(FSIsReadable(file));
    }
}

// Why a listed file cannot be read decides whether the backup loses it (unreadable) or has nothing to
// lose (vanished, not a file with content).
TEST_F(FsCommonTest, CheckReadableTellsVanishedFromUnreadable) {
    WriteFile(dir_ / "file", std::string(9000, 'f'));
    WriteFile(dir_ / "denied", "d");
    WriteFile(dir_ / "bad disk", std::string(9000, 'b'));
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink(dir_ / "nothing", dir_ / "dangling");
    // Longer than any name the file system keeps.
    const std::string tooLong = dir_ / std::string(300, 'n');
    FaultScope faults;
    // Injecting the refusal, rather than changing the mode, makes this case hold for root too. The
    // fault is given only the last part of the path.
    faults.Fail({FaultOp::kOpen, "denied", 1, 0, EACCES});
    // This file opens and then fails on its first read, so a check that stopped after a successful
    // open would wrongly call it readable.
    faults.Fail({FaultOp::kRead, "bad disk", 1, 0, EIO});

    struct Case {
        std::string path;
        Readability state;
        int error;
    };
    // ENOENT and ENOTDIR mean that nothing is there, the latter because "file/below" runs through
    // a plain file. The other errors leave open whether the file exists, so they count as
    // unreadable and keep their errno. A path that is there but is no regular file is not an
    // error, hence 0.
    for (const Case& c :
         {Case{dir_ / "file", Readability::kReadable, 0},
          Case{dir_ / "missing", Readability::kVanished, ENOENT},
          Case{dir_ / "dangling", Readability::kVanished, ENOENT},
          Case{dir_ / "file/below", Readability::kVanished, ENOTDIR},
          Case{dir_ / "fifo", Readability::kNotAFile, 0}, Case{dir_.Path(), Readability::kNotAFile, 0},
          Case{dir_ / "denied", Readability::kUnreadable, EACCES},
          Case{dir_ / "bad disk", Readability::kUnreadable, EIO},
          Case{tooLong, Readability::kUnreadable, ENAMETOOLONG}}) {
        const ReadCheck check = FSCheckReadable(c.path);
        EXPECT_EQ(check.state, c.state) << c.path;
        EXPECT_EQ(check.error, c.error) << c.path;
        EXPECT_EQ(FSIsReadable(c.path), c.state == Readability::kReadable) << c.path;
    }
}

TEST_F(FsCommonTest, CreatePathMakesEveryMissingFolderOfHostileNames) {
    const std::string names[] = {"Bob's files", " lead and trail ", "caf\xc3\xa9 \xe2\x98\x83", "bad\xff\xfe",
                                 "a;b--c"};
    for (const auto& name : names) {
        const std::string target = dir_.Path() + "/" + name + "/x/" + name + "/f.ARK";
        // What follows the last slash is taken as a file name, so the three folders above f.ARK
        // are made and f.ARK itself is not.
        FSCreatePath(target);
        EXPECT_TRUE(FSFolderExists(FSGetPathPart(target))) << name;
        EXPECT_FALSE(Exists(target)) << "only folders are created";
    }
    EXPECT_TRUE(ui_->boxes.empty());
}

TEST_F(FsCommonTest, CreatePathOnNetworkFormStartsAfterTheServer) {
    // "//tmp/<folder>/a/b/f" reads as server "tmp", share "<folder>": the server is never a folder
    // to create, and the folders below the share are.
    const std::string target = "/" + dir_.Path() + "/a/b/f.ARK";
    FSCreatePath(target);
    // Linux reads a leading double slash as a single one, so the new folders are found under the
    // ordinary path.
    EXPECT_TRUE(FSFolderExists(dir_ / "a/b"));
    EXPECT_TRUE(ui_->boxes.empty());
}

// A folder that cannot be made says why, reports nothing itself, and its caller's report of it is
// the one the program has always written.
TEST_F(FsCommonTest, CreateFolderFailureTellsItsCallerWhy) {
    // FSCreateFolder makes one level only; with "no/such" absent, the system answers ENOENT.
    // FSCreatePath is the one that fills in parents.
    const std::string missingParent = dir_ / "no/such/parent";
    const Status made = FSCreateFolder(missingParent);
    EXPECT_FALSE(FSFolderExists(missingParent));
    EXPECT_EQ(made.code(), StatusCode::kNotFound);
    EXPECT_EQ(made.number(), ENOENT);
    EXPECT_EQ(made.message(), std::string(std::strerror(ENOENT)) + ": " + missingParent);
    EXPECT_TRUE(ui_->boxes.empty());

    // The test plays the caller here: the same Status, reported under a procedure name, must set
    // the error handler's fields, show exactly one box and write the report file.
    DirectReport(RunLog(), ErrHandler()).Report(made, "FSCreateFolder");
    EXPECT_EQ(ErrHandler().ErrProcedure(), "FSCreateFolder");
    EXPECT_EQ(ErrHandler().ErrNumber(), ENOENT);
    ASSERT_EQ(ui_->boxes.size(), 1u);
    EXPECT_TRUE(Exists(dir_ / "ARKERR.LOG"));

    // A path through a file: the first folder that cannot be made is the answer.
    WriteFile(dir_ / "plain", "x");
    const Status path = FSCreatePath(dir_ / "plain/a/b/f.ARK");
    EXPECT_EQ(path.code(), StatusCode::kFailed);
    // Folders are made from the top down. "plain" is already there as a file, so making it gives
    // EEXIST, and the message names "plain/" rather than the deeper a or b.
    EXPECT_EQ(path.number(), EEXIST);
    EXPECT_EQ(path.message(), std::string(std::strerror(EEXIST)) + ": " + dir_ / "plain/");
    EXPECT_TRUE(FSCreatePath(dir_ / "fine/a/f.ARK").ok());
}

TEST_F(FsCommonTest, DeleteFolderRemovesReadOnlyItemsButNeverFollowsLinksOut) {
    const std::string outside = dir_ / "outside";
    WriteFile(outside + "/keep.txt", "keep");
    const std::string tree = dir_ / "tree";
    WriteFile(tree + "/a/ro.txt", "ro");
    WriteFile(tree + "/a/b/c.txt", "c");
    ::chmod((tree + "/a/ro.txt").c_str(), 0444);
    ::chmod((tree + "/a/b").c_str(), 0555);
    std::filesystem::create_symlink(outside, tree + "/a/link-to-outside");
    std::filesystem::create_symlink(outside + "/keep.txt", tree + "/file-link");

    // Deleting c.txt needs write permission on its folder b, which is 0555, so for a user other
    // than root the delete has to lift that mode first. Both links must be removed as links;
    // following the folder link would empty "outside".
    FSDeleteFolder(tree);
    EXPECT_FALSE(Exists(tree));
    EXPECT_EQ(ReadFile(outside + "/keep.txt"), "keep");

    // A link given as the folder itself goes, its target stays.
    std::filesystem::create_symlink(outside, dir_ / "top-link");
    FSDeleteFolder(dir_ / "top-link");
    EXPECT_FALSE(Exists(dir_ / "top-link"));
    EXPECT_EQ(ReadFile(outside + "/keep.txt"), "keep");

    FSDeleteFolder(dir_ / "missing");  // ignored
    EXPECT_TRUE(ui_->boxes.empty());
}

TEST_F(FsCommonTest, DeleteFileTakesReadOnlyFilesAndLeavesFolders) {
    const std::string ro = dir_ / "ro.txt";
    WriteFile(ro, "x");
    ::chmod(ro.c_str(), 0444);
    FSDeleteFile(ro);
    EXPECT_FALSE(Exists(ro));
    std::filesystem::create_directory(dir_ / "folder");
    // A folder passed by mistake stays, and a missing file is no error worth a box.
    FSDeleteFile(dir_ / "folder");
    EXPECT_TRUE(FSFolderExists(dir_ / "folder"));
    FSDeleteFile(dir_ / "missing");
    EXPECT_TRUE(ui_->boxes.empty());
}

TEST_F(FsCommonTest, MoveRenamesAndNeverReplaces) {
    const std::string src = dir_ / "Bob's src.bin";
    const std::string dst = dir_ / "sub/dst \xff.bin";
    WriteFile(src, "content");
    std::filesystem::create_directory(dir_ / "sub");
    EXPECT_TRUE(FSMoveFile(src, dst));
    EXPECT_FALSE(Exists(src));
    EXPECT_EQ(ReadFile(dst), "content");

    WriteFile(src, "newer");
    // A plain POSIX rename would silently replace the target. The move must refuse instead, and
    // both files must keep their content so that nothing is lost.
    EXPECT_FALSE(FSMoveFile(src, dst));
    EXPECT_EQ(ReadFile(dst), "content");
    EXPECT_EQ(ReadFile(src), "newer");

    EXPECT_EQ(FSMoveFile(dir_ / "missing", dir_ / "other").number(), ENOENT);
    EXPECT_FALSE(Exists(dir_ / "other"));
}

TEST_F(FsCommonTest, FreeSpaceAndDriveExistence) {
    EXPECT_GT(FSGetFreeDiskSpace(dir_.Path()).value, 0);
    // A path whose folders do not exist yet is asked of its nearest existing folder.
    EXPECT_GT(FSGetFreeDiskSpace(dir_ / "not/yet/there").value, 0);
    EXPECT_TRUE(ui_->boxes.empty());
    EXPECT_TRUE(FSDriveExists(dir_ / "not/yet/there"));
    EXPECT_FALSE(FSDriveExists(""));

    // The value is 0 on failure, so only the status tells a full volume from one that was not
    // found.
    const Result<std::int64_t> none = FSGetFreeDiskSpace("");
    EXPECT_EQ(none.value, 0);
    EXPECT_EQ(none.status.code(), StatusCode::kNotReady);
    EXPECT_EQ(none.status.number(), ENODEV);
    EXPECT_EQ(none.status.message(), "Drive not found: ");
    EXPECT_TRUE(ui_->boxes.empty());
}

TEST_F(FsCommonTest, SyncHelpers) {
    WriteFile(dir_ / "f", "x");
    EXPECT_TRUE(FSSyncFile(dir_ / "f"));
    // The message is the bare system text, without the path that FSCreateFolder appends.
    const Status missing = FSSyncFile(dir_ / "missing");
    EXPECT_EQ(missing.code(), StatusCode::kNotFound);
    EXPECT_EQ(missing.message(), std::strerror(ENOENT));
    EXPECT_TRUE(FSSyncFileSystem(dir_.Path()));
    FaultScope faults;
    // One fault, given the folder's path, has to reach both the sync of a file in that folder and
    // the sync of the whole volume. EIO becomes kIoError in each.
    faults.Fail({FaultOp::kFsync, dir_.Path(), 1, 0, EIO});
    EXPECT_EQ(FSSyncFile(dir_ / "f").code(), StatusCode::kIoError);
    const Status volume = FSSyncFileSystem(dir_.Path());
    EXPECT_EQ(volume.code(), StatusCode::kIoError);
    EXPECT_EQ(volume.number(), EIO);
    EXPECT_EQ(volume.message(), std::strerror(EIO));
}

}  // namespace
}  // namespace ark
