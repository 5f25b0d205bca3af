/*
 * Checks the MD5 digests of memory and files against known values, against each other and under
 * failure, and the folder chooser against scripted answers. A digest is taken through Md5,
 * GetFileMD5, HashFile or DigestFile; the first three give only text, empty on failure for the two
 * file functions, while DigestFile also carries an error number and a status. The fixture's
 * checkpoint counts blocks, and some tests pass a checkpoint of their own that truncates the file
 * in the middle of a digest. Tests that expect silence end by checking that the scripted UI
 * collected no message boxes.
 */
#include "files/crypt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "files/browse_folder.h"
#include "log/error_handler.h"
#include "platform/faults.h"
#include "platform/ui_ports.h"
#include "platform/unique_fd.h"
#include "scripted_ui.h"
#include "test_support.h"

namespace ark {
namespace {

using test::TempDir;
using test::WriteFile;

class CryptTest : public ::testing::Test {
  protected:
    // Member order matters: scripted_ is built from a path inside dir_, and ui_ is taken from
    // scripted_. Destruction runs the other way, so the folder outlives the UI that was given a
    // path in it.
    TempDir dir_;
    test::ScriptedUi scripted_{dir_ / "ARKERR.LOG"};
    ScriptedUiPorts* ui_ = scripted_.ports();
    int pumps_ = 0;
    // Counts the blocks a digest reaches its checkpoint after.
    const Checkpoint countBlocks_ = [this] { ++pumps_; };
};

// The test suite of RFC 1321, through memory and through files.
TEST_F(CryptTest, KnownDigests) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    // One object serves all vectors, so a HexDigest that left state behind would spoil the digest
    // of the next text.
    Md5 md5;
    for (const auto& [text, digest] : vectors) {
        md5.Update(text.data(), text.size());
        EXPECT_EQ(md5.HexDigest(), digest) << text;  // also resets for the next one
        WriteFile(dir_ / "v", text);
        EXPECT_EQ(GetFileMD5(dir_ / "v"), digest) << text;
        EXPECT_EQ(HashFile(kHashMd5, dir_ / "v"), digest) << text;
    }
    EXPECT_TRUE(ui_->boxes.empty());
}

TEST_F(CryptTest, FileDigestMatchesWholeContentAcrossBlockAndReadBoundaries) {
    // Small files are read inline, large ones ahead on a helper thread: both paths, with and
    // without a remainder.
    const std::size_t sizes[] = {8191,
                                 8192,
                                 2 * 8192 + 1,
                                 256 * 1024,
                                 256 * 1024 + 8192 * 3 + 7,
                                 1000003,
                                 3 * 1024 * 1024,
                                 3 * 1024 * 1024 + 4097};
    for (const std::size_t size : sizes) {
        std::string content(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            content[i] = static_cast<char>((i * 7919) >> 3);
        WriteFile(dir_ / "f", content);
        Md5 md5;
        for (char c : content)
            md5.Update(&c, 1);  // byte by byte: independent of any chunking
        const std::string expected = md5.HexDigest();
        pumps_ = 0;
        EXPECT_EQ(GetFileMD5(dir_ / "f", countBlocks_), expected) << size;
        // Integer division, because a remainder does not reach the checkpoint: 8191 bytes give 0
        // calls, 8192 give 1, and 2 * 8192 + 1 give 2.
        EXPECT_EQ(pumps_, static_cast<int>(size / kBlockSize)) << size;
    }
}

TEST_F(CryptTest, FileShortenedWhileHashedGivesEmptyText) {
    for (const std::size_t size : {std::size_t{600 * 1024}, std::size_t{5 * 1024 * 1024}}) {
        const std::string path = dir_ / "shrinking";
        WriteFile(path, std::string(size, 'z'));
        bool cut = false;
        // Runs from inside the digest, after its first block, when the file has already been found
        // to be longer than 8192 bytes. The digest of the bytes that were still readable would
        // look valid, so empty text is the only acceptable answer.
        const Checkpoint cutOnce = [&] {
            if (!cut)
                std::filesystem::resize_file(path, 8192);
            cut = true;
        };
        EXPECT_EQ(GetFileMD5(path, cutOnce), "") << size;
    }
}

// The caller learns why a digest failed (a read error part-way, a file gone, a file shortened, a
// FIFO or a folder) and what the error report is to say of it; the digest itself reports nothing.
TEST_F(CryptTest, FailedDigestTellsWhyAndReportsNothing) {
    const std::string path = dir_ / "data";
    WriteFile(path, std::string(3 * 1024 * 1024, 'd'));
    const FileDigest good = DigestFile(path);
    EXPECT_EQ(good.md5, GetFileMD5(path));
    EXPECT_EQ(good.md5.size(), 32u);
    EXPECT_EQ(good.error, 0);
    EXPECT_TRUE(good.status.ok());

    // Opening a FIFO for reading normally waits for a writer, and none exists here, so a digest
    // that tried it would hang the test.
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir_ / "folder");
    bool cut = false;
    const Checkpoint cutOnce = [&] {
        if (!cut)
            std::filesystem::resize_file(path, 8192);
        cut = true;
    };
    // The error and the reported number are separate on purpose: a missing file gives ENOENT to
    // the caller but EINVAL in the report, and a shortened one gives kErrShortened and EIO.
    struct Case {
        std::string path;
        std::vector<FaultRule> faults;
        Checkpoint perBlock;
        int error;            // what the caller acts on
        StatusCode code;      // its kind
        std::int32_t number;  // what the report numbers it
        std::string message;  // what the report says
    };
    // The case that cuts the file must stay last: it leaves "data" at 8192 bytes, while the read
    // error case is meant to meet all 3 MiB. In the messages, / binds tighter than +, so the path
    // is joined first and then appended to the text.
    const Case cases[] = {
        {path,
         {{FaultOp::kRead, "data", 3, 0, EIO}},
         {},
         EIO,
         StatusCode::kIoError,
         EIO,
         std::string(std::strerror(EIO)) + ": " + path},
        {dir_ / "missing",
         {},
         {},
         ENOENT,
         StatusCode::kNotFound,
         EINVAL,
         "Not a regular file: " + dir_ / "missing"},
        {dir_ / "fifo",
         {},
         {},
         EINVAL,
         StatusCode::kInvalidArgument,
         EINVAL,
         "Not a regular file: " + dir_ / "fifo"},
        {dir_ / "folder",
         {},
         {},
         EINVAL,
         StatusCode::kInvalidArgument,
         EINVAL,
         "Not a regular file: " + dir_ / "folder"},
        {path,
         {},
         cutOnce,
         kErrShortened,
         StatusCode::kFailed,
         EIO,
         "File shortened while being read: " + path},
    };
    for (const Case& c : cases) {
        // Declared inside the loop so that each case has its own fault rules and its own count of
        // fired faults.
        FaultScope faults;
        for (const FaultRule& rule : c.faults)
            faults.Fail(rule);
        const FileDigest failed = DigestFile(c.path, c.perBlock);
        EXPECT_EQ(failed.md5, "") << c.message;
        EXPECT_EQ(failed.error, c.error) << c.message;
        EXPECT_EQ(failed.status.code(), c.code) << c.message;
        EXPECT_EQ(failed.status.number(), c.number) << c.message;
        EXPECT_EQ(failed.status.message(), c.message);
        // Shows that the failure came from the injected fault; without this a rule that matched no
        // read could go unnoticed.
        if (!c.faults.empty()) {
            EXPECT_GT(faults.Fired(), 0);
        }
    }
    EXPECT_TRUE(ui_->boxes.empty());
}

TEST_F(CryptTest, UnreadableEntriesGiveEmptyTextWithoutBlocking) {
    WriteFile(dir_ / "f", "abc");
    // The file is still readable here, so the empty text comes from the method number 1 and not
    // from the file.
    EXPECT_EQ(HashFile(1, dir_ / "f"), "");
    // Root ignores permission bits and could still read a file of mode 0, so this part runs only
    // for other users. For them the refused open is told as kReadOnly.
    if (::geteuid() != 0) {
        ::chmod((dir_ / "f").c_str(), 0);
        EXPECT_EQ(GetFileMD5(dir_ / "f"), "");
        EXPECT_EQ(DigestFile(dir_ / "f").status.code(), StatusCode::kReadOnly);
    }
}

TEST_F(CryptTest, BrowseForFolderGoesThroughThePort) {
    // The answers are used up in order, one per call, and the titles are recorded in the same
    // order. The first path has a space and an apostrophe, which must come back unchanged.
    ui_->folders = {"/home/user/Bob's docs", ""};
    EXPECT_EQ(BrowseForFolder("Pick the source"), "/home/user/Bob's docs");
    EXPECT_EQ(BrowseForFolder("Again"), "");
    const std::vector<std::string> titles = {"Pick the source", "Again"};
    EXPECT_EQ(ui_->browseTitles, titles);
}

}  // namespace
}  // namespace ark
