#include "files/file_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "files/crypt.h"
#include "files/fs_common.h"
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

std::string Pattern(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>((i * 131 + i / 8192) & 0xff);
    return s;
}

std::string Md5Of(const std::string& data) {
    Md5 md5;
    md5.Update(data.data(), data.size());
    return md5.HexDigest();
}

// A run log at Trace level and an error sink of the test's own, scripted boxes, a counting checkpoint
// and an error report, all inside the test's folder.
class FileCopyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        log_.SetLogFile(dir_ / "run.log");
        ASSERT_TRUE(log_.StartLogger());
        log_.SetLogLevel(kLogTrace);
    }
    void TearDown() override { log_.StopLogger(); }

    CLogger log_;
    CErrHandler errors_;
    // Where the helpers under test log and report: the run log above and the test's handler.
    DirectReport report_{log_, errors_};

    // The messages of the run log, without their time stamps and the level line of SetUp.
    std::vector<std::string> LogMessages() const {
        std::vector<std::string> messages;
        std::ifstream in(dir_ / "run.log", std::ios::binary);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            const auto colon = line.find(": ");
            std::string message = colon == std::string::npos ? line : line.substr(colon + 2);
            if (message.rfind("LogLevel switched", 0) != 0)
                messages.push_back(message);
        }
        return messages;
    }

    // Names in a folder that are leftovers of a copy.
    static int TempFilesIn(const std::string& folder) {
        int count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            if (entry.path().filename().string().rfind(kTempFilePrefix, 0) == 0)
                ++count;
        return count;
    }

    TempDir dir_;
    test::ScriptedUi scripted_{dir_ / "ARKERR.LOG", errors_};
    ScriptedUiPorts* ui_ = scripted_.ports();
    int pumps_ = 0;
    std::function<void()> onPump_;
    // Handed to the copies: counts the blocks they reach it after and runs `onPump_` there.
    const Checkpoint block_ = [this] {
        ++pumps_;
        if (onPump_)
            onPump_();
    };
};

TEST_F(FileCopyTest, EveryModeCopiesExactlyAndLeavesNoTemporaryFile) {
    const std::size_t sizes[] = {0, 1, 8191, 8192, 3 * 8192, 3 * 8192 + 5, 1024 * 1024 + 17};
    for (int mode = 1; mode <= 3; ++mode) {
        for (const std::size_t size : sizes) {
            SCOPED_TRACE("mode " + std::to_string(mode) + " size " + std::to_string(size));
            const std::string content = Pattern(size);
            const std::string src = dir_ / ("src-" + std::to_string(size));
            const std::string dst = dir_ / ("out/m" + std::to_string(mode) + "-" + std::to_string(size));
            WriteFile(src, content);
            std::filesystem::create_directories(dir_ / "out");
            pumps_ = 0;
            EXPECT_TRUE(CopyFileMode(report_, src, dst, mode, nullptr, block_));
            EXPECT_TRUE(ReadFile(dst) == content);
            // Only the block copy reaches the checkpoint: once per whole block, none for a remainder.
            EXPECT_EQ(pumps_, mode == 3 ? static_cast<int>(size / kBlockSize) : 0);
        }
    }
    EXPECT_EQ(TempFilesIn(dir_ / "out"), 0);
    const auto log = LogMessages();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), "CopyMode = 1. Returned: True");
    EXPECT_EQ(log.back(), "CopyMode = 3. Returned: True");
}

TEST_F(FileCopyTest, OverwritingRules) {
    const std::string src = dir_ / "src";
    const std::string dst = dir_ / "dst";
    WriteFile(src, "short");
    for (int mode : {2, 3}) {
        WriteFile(dst, "a much longer older content");
        EXPECT_TRUE(CopyFileMode(report_, src, dst, mode)) << mode;
        // The copy replaces the old file whole: nothing of its longer tail is left.
        EXPECT_EQ(ReadFile(dst), "short") << mode;
    }
    WriteFile(dst, "existing");
    EXPECT_FALSE(CopyFileMode(report_, src, dst, 1));
    EXPECT_EQ(ReadFile(dst), "existing");
    EXPECT_FALSE(CopyFileMode(report_, src, dst, 7));
    EXPECT_EQ(ReadFile(dst), "existing");
    EXPECT_EQ(LogMessages().back(), "CopyMode = 7. Returned: False");
    EXPECT_EQ(TempFilesIn(dir_.Path()), 0);
}

TEST_F(FileCopyTest, HostileNamesAndReadOnlySources) {
    const std::string names[] = {"Bob's file.txt", " lead and trail ", "caf\xc3\xa9 \xe2\x98\x83",
                                 "bad\xff\xfe", "x'); DROP TABLE Files; --"};
    for (const auto& name : names) {
        const std::string src = dir_.Path() + "/src " + name;
        const std::string dst = dir_.Path() + "/dst " + name + "/" + name;
        WriteFile(src, name);
        std::filesystem::create_directories(FSGetPathPart(dst));
        EXPECT_TRUE(FSCopyFile(report_, src, dst)) << name;
        EXPECT_EQ(ReadFile(dst), name);
    }
    // A read-only source gives a read-only copy, which a later copy can still replace.
    const std::string ro = dir_ / "ro";
    WriteFile(ro, "one");
    ::chmod(ro.c_str(), 0444);
    EXPECT_TRUE(FSCopyFile(report_, ro, dir_ / "ro-copy"));
    WriteFile(dir_ / "rw", "two");
    EXPECT_TRUE(FSCopyFile(report_, dir_ / "rw", dir_ / "ro-copy"));
    EXPECT_EQ(ReadFile(dir_ / "ro-copy"), "two");
}

TEST_F(FileCopyTest, SucceedsOnFirstAttempt) {
    WriteFile(dir_ / "src", Pattern(20000));
    EXPECT_TRUE(FSCopyFile(report_, dir_ / "src", dir_ / "dst", nullptr, block_));
    EXPECT_TRUE(ReadFile(dir_ / "dst") == Pattern(20000));
    const std::vector<std::string> expected = {"CopyMode = 3. Returned: True", "OK on 1 tries"};
    EXPECT_EQ(LogMessages(), expected);
    // Two blocks of the block copy and one after the attempt.
    EXPECT_EQ(pumps_, 3);
}

TEST_F(FileCopyTest, IntoMissingFolderFailsThreeAttemptsAndReports) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{100}}) {
        SCOPED_TRACE(size);
        const std::string src = dir_ / ("Bob's " + std::to_string(size));
        WriteFile(src, Pattern(size));
        std::filesystem::remove(dir_ / "run.log");
        log_.StartLogger();
        ui_->boxes.clear();
        // An empty source must fail too: an unmeasurable destination is not a copy of it.
        EXPECT_FALSE(FSCopyFile(report_, src, dir_ / "no/such/folder/dst"));
        const std::vector<std::string> expected = {
            "CopyMode = 3. Returned: False", "Retry copy of " + src + "...", "Using Copy mode=2",
            "CopyMode = 2. Returned: False", "Retry copy of " + src + "...", "Using Copy mode=1",
            "CopyMode = 1. Returned: False", "Failed copy on " + src,
        };
        EXPECT_EQ(LogMessages(), expected);
        EXPECT_EQ(errors_.ErrNumber(), kErrCopyFailed);
        EXPECT_EQ(errors_.ErrProcedure(), "FSCopyFile");
        EXPECT_EQ(ui_->boxes.size(), 1u);
    }
}

TEST_F(FileCopyTest, SourceThatGrowsDuringTheBlockCopyIsRetriedWithModeTwo) {
    const std::string src = dir_ / "growing";
    WriteFile(src, Pattern(5 * 8192));
    bool grown = false;
    onPump_ = [&] {
        if (grown)
            return;
        grown = true;
        std::ofstream(src, std::ios::binary | std::ios::app) << "more";
    };
    EXPECT_TRUE(FSCopyFile(report_, src, dir_ / "dst", nullptr, block_));
    EXPECT_TRUE(ReadFile(dir_ / "dst") == ReadFile(src));
    const auto log = LogMessages();
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[1], "Retry copy of " + src + "...");
    EXPECT_EQ(log[2], "Using Copy mode=2");
    EXPECT_EQ(log[4], "OK on 2 tries");
}

TEST_F(FileCopyTest, FailedCopiesNeverDamageTheDestination) {
    const std::string dst = dir_ / "dst";
    // A FIFO is never opened (an open would block): every attempt fails at once.
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    WriteFile(dst, "precious");
    EXPECT_FALSE(FSCopyFile(report_, dir_ / "fifo", dst));
    EXPECT_EQ(ReadFile(dst), "precious");

    // A source that shrinks in the middle of the block copy: that attempt fails and its temporary
    // file goes; the destination keeps its old content until a complete copy replaces it.
    const std::string src = dir_ / "shrinking";
    // Larger than what one system call moves, so the loop runs in between; with and without a
    // digest (the bytes then pass through this process, else the kernel moves them).
    const std::string content = Pattern(5 * 1024 * 1024);
    CopyCheck digest{Md5Of(content), false, false};
    for (CopyCheck* check : {static_cast<CopyCheck*>(nullptr), &digest}) {
        WriteFile(src, content);
        onPump_ = [&] {
            if (FSGetFileSize(src) > 8192)
                std::filesystem::resize_file(src, 8192);
        };
        EXPECT_FALSE(CopyFileBlocks(src, dst, check, block_));
        EXPECT_TRUE(ReadFile(dst) == "precious");
        EXPECT_EQ(TempFilesIn(dir_.Path()), 0);
    }
    // A source shorter than it was is a changed source: the caller learns it as a mismatch.
    EXPECT_TRUE(digest.mismatch);
}

// Every method, at every step that can fail, leaves the destination as it was and no temporary
// file, and tells the caller the errno of its failure (a full disk is told from a bad one).
TEST_F(FileCopyTest, FailuresAtEachStepKeepTheDestinationAndTellTheirErrno) {
    const std::string content = Pattern(2 * 1024 * 1024 + 5);
    const std::string src = dir_ / "src";
    WriteFile(src, content);
    struct Case {
        FaultOp op;
        std::string where;
        int error;
    };
    for (const Case& c :
         {Case{FaultOp::kOpen, "src", EACCES}, Case{FaultOp::kRead, "src", EIO},
          Case{FaultOp::kWrite, kTempFilePrefix, ENOSPC}, Case{FaultOp::kFsync, kTempFilePrefix, EIO},
          Case{FaultOp::kRename, "dst", EROFS}}) {
        for (int mode = 1; mode <= 3; ++mode) {
            SCOPED_TRACE(std::to_string(static_cast<int>(c.op)) + " mode " + std::to_string(mode));
            const std::string dst = dir_ / "dst";
            if (mode != 1)
                WriteFile(dst, "precious");
            FaultScope faults;
            faults.Fail({c.op, c.where, 1, 0, c.error});
            CopyCheck check{Md5Of(content), true, false};
            EXPECT_FALSE(CopyFileMode(report_, src, dst, mode, &check));
            EXPECT_GT(faults.Fired(), 0);
            EXPECT_EQ(check.error, c.error);
            EXPECT_FALSE(check.mismatch);
            EXPECT_EQ(TempFilesIn(dir_.Path()), 0);
            if (mode != 1)
                EXPECT_EQ(ReadFile(dst), "precious");
            else
                EXPECT_FALSE(Exists(dst));
            std::filesystem::remove(dst);
        }
    }
}

// After its three attempts the retrying copy answers the kind of its last failure, so that its
// caller can tell a full store from a failing disk, with or without a content check; the report
// keeps its number and text.
TEST_F(FileCopyTest, FailedFSCopyFileAnswersTheKindOfItsFailure) {
    const std::string content = Pattern(3 * 8192 + 7);
    const std::string src = dir_ / "src";
    const std::string dst = dir_ / "dst";
    WriteFile(src, content);
    struct Case {
        FaultOp op;
        std::string where;
        int error;
        StatusCode code;
    };
    for (const Case& c : {Case{FaultOp::kWrite, kTempFilePrefix, ENOSPC, StatusCode::kNoSpace},
                          Case{FaultOp::kWrite, kTempFilePrefix, EDQUOT, StatusCode::kNoSpace},
                          Case{FaultOp::kWrite, kTempFilePrefix, EIO, StatusCode::kIoError},
                          Case{FaultOp::kRead, "src", EIO, StatusCode::kIoError}}) {
        for (const bool withCheck : {false, true}) {
            SCOPED_TRACE(std::to_string(c.error) + (withCheck ? " checked" : " unchecked"));
            FaultScope faults;
            faults.Fail({c.op, c.where, 1, 0, c.error});
            CopyCheck check{Md5Of(content), false, false};
            ui_->boxes.clear();
            const Status copied = FSCopyFile(report_, src, dst, withCheck ? &check : nullptr);
            EXPECT_EQ(copied.code(), c.code);
            EXPECT_EQ(copied.number(), kErrCopyFailed);
            EXPECT_EQ(copied.message(), "Could not copy " + src + " to " + dst);
            EXPECT_EQ(errors_.ErrNumber(), kErrCopyFailed);
            EXPECT_EQ(ui_->boxes.size(), 1u);
            EXPECT_FALSE(Exists(dst));
            EXPECT_EQ(TempFilesIn(dir_.Path()), 0);
        }
    }
    // A source whose content is no longer its digest, and a damaged stored copy, end at once with a
    // kind of their own and no report: the caller says what they mean.
    ui_->boxes.clear();
    CopyCheck changed{Md5Of("other content"), false, false};
    EXPECT_EQ(FSCopyFile(report_, src, dst, &changed).code(), StatusCode::kFailed);
    EXPECT_TRUE(changed.mismatch);
    CopyCheck stored;
    stored.storedCopy = true;
    stored.expectedSize = 1;
    EXPECT_EQ(FSCopyFile(report_, src, dst, &stored).code(), StatusCode::kCorruption);
    EXPECT_TRUE(stored.damaged);
    EXPECT_TRUE(ui_->boxes.empty());
    EXPECT_FALSE(Exists(dst));
}

TEST_F(FileCopyTest, CopyCheckPlacesOnlyTheExpectedContent) {
    const std::string content = Pattern(3 * 8192 + 100);
    const std::string src = dir_ / "src";
    WriteFile(src, content);
    for (int mode = 1; mode <= 3; ++mode) {
        SCOPED_TRACE(mode);
        const std::string good = dir_ / ("good" + std::to_string(mode));
        CopyCheck ok{Md5Of(content), true, false};
        EXPECT_TRUE(CopyFileMode(report_, src, good, mode, &ok));
        EXPECT_FALSE(ok.mismatch);
        EXPECT_TRUE(ReadFile(good) == content);

        const std::string bad = dir_ / ("bad" + std::to_string(mode));
        CopyCheck wrong{Md5Of("other content"), false, false};
        EXPECT_FALSE(CopyFileMode(report_, src, bad, mode, &wrong));
        EXPECT_TRUE(wrong.mismatch);
        EXPECT_FALSE(Exists(bad));
    }
    EXPECT_EQ(TempFilesIn(dir_.Path()), 0);
}

TEST_F(FileCopyTest, DigestMismatchStopsFSCopyFileWithoutRetries) {
    WriteFile(dir_ / "src", "changed since its digest was taken");
    WriteFile(dir_ / "dst", "old");
    CopyCheck check{Md5Of("what the catalogue expects"), false, false};
    EXPECT_FALSE(FSCopyFile(report_, dir_ / "src", dir_ / "dst", &check));
    EXPECT_TRUE(check.mismatch);
    EXPECT_EQ(ReadFile(dir_ / "dst"), "old");
    const std::vector<std::string> expected = {"CopyMode = 3. Returned: False"};
    EXPECT_EQ(LogMessages(), expected);

    // The flag belongs to one call: a later matching copy clears it.
    check.expectedMd5 = Md5Of("changed since its digest was taken");
    EXPECT_TRUE(FSCopyFile(report_, dir_ / "src", dir_ / "dst", &check));
    EXPECT_FALSE(check.mismatch);
    EXPECT_EQ(ReadFile(dir_ / "dst"), "changed since its digest was taken");
}

// Large checked copies are digested on a second thread while they are written; around the size
// where that starts, the copy must still hold exactly the source, be placed only with its digest and
// reach the checkpoint once per whole block, on this thread.
TEST_F(FileCopyTest, LargeCheckedCopiesArePlacedWithOneCheckpointPerBlock) {
    const std::size_t sizes[] = {1024 * 1024 - 1, 1024 * 1024, 5 * 1024 * 1024 + 4321};
    const std::thread::id self = std::this_thread::get_id();
    bool onOtherThread = false;
    onPump_ = [&] { onOtherThread = onOtherThread || std::this_thread::get_id() != self; };
    for (const std::size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string content = Pattern(size);
        const std::string src = dir_ / "src";
        const std::string dst = dir_ / "dst";
        WriteFile(src, content);
        CopyCheck check{Md5Of(content), false, false};
        pumps_ = 0;
        EXPECT_TRUE(CopyFileBlocks(src, dst, &check, block_));
        EXPECT_FALSE(check.mismatch);
        EXPECT_EQ(pumps_, static_cast<int>(size / 8192));
        EXPECT_TRUE(ReadFile(dst) == content);
        std::filesystem::remove(dst);
    }
    EXPECT_FALSE(onOtherThread);
    EXPECT_EQ(TempFilesIn(dir_.Path()), 0);
}

// A large file rewritten in place while its checked copy runs (same size, so only the digest can
// tell): the copy is refused, FSCopyFile does not retry it, and the old destination stays.
TEST_F(FileCopyTest, LargeFileRewrittenDuringItsCheckedCopyIsRefused) {
    const std::size_t size = 6 * 1024 * 1024;
    const std::string content = Pattern(size);
    const std::string src = dir_ / "src";
    const std::string dst = dir_ / "dst";
    // Early in the copy, so that both the chunks already digested and those still to be read differ
    // from what was expected; late enough that some chunks went through the second thread.
    for (const int at : {40, 700}) {
        SCOPED_TRACE(at);
        WriteFile(src, content);
        WriteFile(dst, "precious");
        int calls = 0;
        onPump_ = [&] {
            if (++calls != at)
                return;
            const int fd = ::open(src.c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            const std::string other(size / 2, 'x');
            EXPECT_EQ(::pwrite(fd, other.data(), other.size(), static_cast<off_t>(size / 2)),
                      static_cast<ssize_t>(other.size()));
            ::close(fd);
        };
        CopyCheck check{Md5Of(content), false, false};
        EXPECT_FALSE(FSCopyFile(report_, src, dst, &check, block_));
        EXPECT_TRUE(check.mismatch);
        EXPECT_EQ(ReadFile(dst), "precious");
        EXPECT_EQ(TempFilesIn(dir_.Path()), 0);
    }
}

}  // namespace
}  // namespace ark
