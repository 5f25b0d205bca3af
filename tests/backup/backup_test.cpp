#include "backup/backup.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <set>

#include "backup_fixture.h"
#include "files/crypt.h"
#include "files/file_copy.h"
#include "files/fs_common.h"
#include "files/store_layout.h"
#include "platform/faults.h"
#include "shell/store.h"

namespace ark {
namespace {

using test::Count;
using test::Md5Of;
using test::Query;
using test::ReadFile;
using test::Recorder;
using test::Rows;
using test::WriteFile;

// Every file below a folder, as paths.
std::set<std::string> FilesBelow(const std::string& folder) {
    std::set<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            found.insert(entry.path().string());
    return found;
}

class BackupTest : public test::StoreFixture {
  protected:
    void SetUp() override {
        StoreFixture::SetUp();
        options.source = source;
        options.catalogue = dbPath;
        options.filesFolder = files;
        backup.SetListener(&recorder);
    }
    std::string Stored(const std::string& content) const {
        return CBackup::CurrentPlace(files, Md5Of(content));
    }
    Rows FileRows() const {
        return Query(dbPath, "SELECT bid, md5, file, path, backup, size FROM Files ORDER BY fid;");
    }
    bool Recorded(const std::string& path) const {
        for (const auto& row : FileRows())
            if (row[2] == path)
                return true;
        return false;
    }
    std::vector<std::string> Messages() const { return LogMessages(); }

    CBackup backup{log, errors};
    BackupRunOptions options;
    Recorder recorder;
};

TEST_F(BackupTest, StoredFileNameAndPlaces) {
    const std::string md5 = "0123456789abcdef0123456789abcdef";
    EXPECT_EQ(CBackup::GetBackupFileName(md5), md5 + ".ARK");
    EXPECT_EQ(CBackup::CurrentPlace("/s/Files", md5), "/s/Files/01/23/" + md5 + ".ARK");
    EXPECT_EQ(CBackup::CurrentPlace("/s/Files/", md5), "/s/Files/01/23/" + md5 + ".ARK");
    EXPECT_EQ(CBackup::LegacyPlace("/s/Files", md5), "/s/Files/" + md5 + ".ARK");
}

TEST_F(BackupTest, MissingSourceTouchesNothing) {
    options.source = source + "/absent";
    EXPECT_EQ(backup.Exec(options), BackupOutcome::SourceMissing);
    EXPECT_TRUE(Logged(source + "/absent not accessible. Skipping"));
    EXPECT_TRUE(recorder.events.empty());
    EXPECT_EQ(Count(dbPath, "Backups"), 0);
    EXPECT_EQ(errors.Depth(), 0);
}

TEST_F(BackupTest, EmptySource) {
    EXPECT_EQ(backup.Exec(options), BackupOutcome::Completed);
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"Start 0", "Finish 0"}));
    EXPECT_TRUE(Logged("Total Files : "));
    EXPECT_TRUE(Logged("Tot Filesize: "));
    EXPECT_TRUE(Logged("Throughput  : 0 MB/s"));
    EXPECT_EQ(Query(dbPath, "SELECT source FROM Backups;"), (Rows{{source}}));
    EXPECT_EQ(Query(dbPath, "SELECT path FROM Paths;"), (Rows{{source + "/"}}));
}

TEST_F(BackupTest, RecordsEveryFileUnderItsExactName) {
    const std::vector<std::string> names = {"Bob's file.txt", " notes.txt ", "line\nbreak",
                                            "caf\xC3\xA9",    "bad\xFF\xFE", "sub dir/it's here"};
    for (std::size_t i = 0; i < names.size(); ++i)
        WriteFile(source + "/" + names[i], "content " + std::to_string(i));

    ASSERT_EQ(backup.Exec(options), BackupOutcome::Completed);
    const Rows rows = FileRows();
    ASSERT_EQ(rows.size(), names.size());
    const Rows runs = Query(dbPath, "SELECT bid, datebk FROM Backups;");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(std::regex_match(runs[0][1], std::regex(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d)")));
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string path = source + "/" + names[i];
        const std::string content = "content " + std::to_string(i);
        const auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r[2] == path; });
        ASSERT_NE(row, rows.end()) << names[i];
        EXPECT_EQ((*row)[0], runs[0][0]);
        EXPECT_EQ((*row)[1], Md5Of(content));
        EXPECT_EQ((*row)[3], path.substr(0, path.rfind('/') + 1));
        EXPECT_EQ((*row)[4], Stored(content));
        EXPECT_EQ((*row)[5], std::to_string(content.size()));
        EXPECT_EQ(ReadFile(Stored(content)), content);
    }
    // Nothing but stored copies is left in the store.
    for (const std::string& f : FilesBelow(files))
        EXPECT_EQ(f.find(kTempFilePrefix), std::string::npos) << f;
}

TEST_F(BackupTest, LogLinesLevelsAndOrder) {
    const std::string content(1500, 'a');
    // One file per folder level, so the breadth-first order fixes the order of the files.
    WriteFile(source + "/a", content);
    WriteFile(source + "/d1/b", content);
    WriteFile(source + "/d1/d2/e", "");
    log.SetLogLevel(kLogAdvanced);
    ASSERT_EQ(backup.Exec(options), BackupOutcome::Completed);

    const std::string md5 = Md5Of(content);
    const std::string a = source + "/a", b = source + "/d1/b", e = source + "/d1/d2/e";
    const std::vector<std::string> expected = {
        "LogLevel switched to 2",
        "Finding files in source : " + source,
        "Elapsed time : *",
        "Files found  : 3",
        "FIL: " + a,
        "SIZ: 1500",
        "MD5: " + md5,
        "COP: " + a,
        "FIL: " + b,
        "SIZ: 1500",
        "MD5: " + md5,
        "File already in backup collection",
        "FIL: " + e,
        "SIZ: 0",
        "MD5: d41d8cd98f00b204e9800998ecf8427e",
        "Skipping " + e + ". Zero length file",
        "List of duplicates",
        "Duplicate: " + b,
        "Total Files : 3",
        "Tot Filesize: 3,000",
        "Fil not copd: 1",
        "Siz not copd: 1,500",
        "Fil not read: 0 (unchanged, digest reused)",
        "Elapsed time: *",
        "Throughput  : *",
    };
    const std::vector<std::string> messages = Messages();
    // The fixture's start of the log is not part of the run.
    const auto first = std::find(messages.begin(), messages.end(), expected[0]);
    ASSERT_NE(first, messages.end());
    const std::vector<std::string> run(first, messages.end());
    ASSERT_EQ(run.size(), expected.size()) << ::testing::PrintToString(run);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const std::string& want = expected[i];
        if (want.back() == '*') {
            EXPECT_EQ(run[i].substr(0, want.size() - 1), want.substr(0, want.size() - 1));
        } else {
            EXPECT_EQ(run[i], want);
        }
    }
    EXPECT_TRUE(std::regex_match(run[2], std::regex(R"(Elapsed time : \d\d:\d\d:\d\d)")));
    EXPECT_TRUE(std::regex_match(run.back(), std::regex(R"(Throughput  : \d+(\.\d+)? MB/s)")));
    // The empty file is not recorded; the duplicate is, against the same stored copy.
    const Rows rows = FileRows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][4], rows[1][4]);
    EXPECT_EQ(FilesBelow(files).size(), 1u);
}

TEST_F(BackupTest, EventsAndStepsInOrder) {
    WriteFile(source + "/one", "1");
    WriteFile(source + "/d/two", std::string(3 * 8192, 'x'));
    std::vector<std::string> steps;
    options.checkpoint = [&] {
        const std::string& step = errors.CurrentOperation();
        if (steps.empty() || steps.back() != step)
            steps.push_back(step);
    };
    ASSERT_EQ(backup.Exec(options), BackupOutcome::Completed);
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"Start 2", "Progress 1", "Progress 2",
                                                         "Finish " + std::to_string(1 + 3 * 8192)}));
    // The steps a message-loop pause can see, file after file.
    const std::vector<std::string> perFile = {"Calculate MD5 signature", "Make backup", "AddBackupRecord"};
    std::vector<std::string> want = {"Finding Files"};
    for (int i = 0; i < 2; ++i)
        want.insert(want.end(), perFile.begin(), perFile.end());
    // The catalogue's own steps come before the scan.
    steps.erase(steps.begin(), std::find(steps.begin(), steps.end(), "Finding Files"));
    // The small file is hashed without a pause of the digest; the pause after it still sees the step.
    EXPECT_EQ(steps, want);
    EXPECT_EQ(errors.CurrentOperation(), "Source backup complete");
    EXPECT_EQ(errors.Depth(), 0);
}

TEST_F(BackupTest, SecondRunOfAnUnchangedSourceCopiesNothing) {
    for (int i = 0; i < 5; ++i)
        WriteFile(source + "/f" + std::to_string(i), "same source " + std::to_string(i));
    WriteFile(source + "/copy", "same source 0");
    ASSERT_EQ(backup.Exec(options), BackupOutcome::Completed);
    EXPECT_TRUE(Logged("Fil not copd: 1"));
    const auto storedAfterFirst = FilesBelow(files);
    EXPECT_EQ(storedAfterFirst.size(), 5u);

    CBackup again{log, errors};
    BackupRunOptions againOptions;
    againOptions.source = source;
    againOptions.catalogue = dbPath;
    againOptions.filesFolder = files;
    ASSERT_EQ(again.Exec(againOptions), BackupOutcome::Completed);
    EXPECT_EQ(again.Duplicates(), again.FilesFound());
    const auto messages = Messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Fil not copd: 6"), 1);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Total Files : 6"), 2);
    EXPECT_EQ(FilesBelow(files), storedAfterFirst);
    EXPECT_EQ(Count(dbPath, "Files"), 12);
    EXPECT_EQ(Count(dbPath, "Backups"), 2);
}

TEST_F(BackupTest, FiltersReachTheScan) {
    WriteFile(source + "/keep.txt", "k");
    WriteFile(source + "/drop.TMP", "t");
    WriteFile(source + "/.hidden", "h");
    WriteFile(source + "/CVS/inside", "c");
    WriteFile(source + "/recycler2/kept", "r");
    options.exclude = "*.tmp";
    options.exDirs = " cvs";
    ASSERT_EQ(backup.Exec(options), BackupOutcome::Completed);
    std::set<std::string> recorded;
    for (const auto& row : FileRows())
        recorded.insert(row[2]);
    EXPECT_EQ(recorded, (std::set<std::string>{source + "/keep.txt", source + "/recycler2/kept"}));

    options.includeHidden = true;
    ASSERT_EQ(backup.Exec(options), BackupOutcome::Completed);
    EXPECT_TRUE(Recorded(source + "/.hidden"));
}

TEST_F(BackupTest, LegacyCopyIsMovedNotCopied) {
    const std::string content = "kept in the flat layout";
    WriteFile(source + "/doc", content);
    const std::string legacy = CBackup::LegacyPlace(files, Md5Of(content));
    WriteFile(legacy, content);
    ASSERT_EQ(backup.Exec(options), BackupOutcome::Completed);
    EXPECT_FALSE(test::Exists(legacy));
    EXPECT_EQ(ReadFile(Stored(content)), content);
    ASSERT_EQ(FileRows().size(), 1u);
    EXPECT_EQ(FileRows()[0][4], Stored(content));
    EXPECT_TRUE(Logged("Fil not copd: "));  // a move is not a duplicate
}

TEST_F(BackupTest, VerifyChecksTheStoredCopy) {
    const std::string good = "verified content", bad = "stored copy that reads back wrong";
    WriteFile(source + "/good", good);
    WriteFile(source + "/sub/bad", bad);
    // The read-back of one stored copy fails, as a bad sector of the store would.
    FaultScope faults;
    faults.Fail({FaultOp::kRead, StoredFileName(Md5Of(bad)), 1, 0, EIO});
    options.verify = true;
    log.SetLogLevel(kLogAdvanced);
    ASSERT_EQ(backup.Exec(options), BackupOutcome::CompletedWithProblems);

    EXPECT_TRUE(Logged("VER: " + source + "/good"));
    EXPECT_TRUE(Recorded(source + "/good"));
    EXPECT_TRUE(Logged(source + "/sub/bad failed verification"));
    EXPECT_TRUE(Logged("Not backed up: " + source + "/sub/bad: failed verification"));
    EXPECT_FALSE(Recorded(source + "/sub/bad"));
    EXPECT_FALSE(test::Exists(Stored(bad)));
}

// A copy of the old flat layout was never checked: one whose bytes are not its name's content is set
// aside (no lookup finds it, a person still can) and the content is stored again from the source.
TEST_F(BackupTest, DamagedLegacyCopyIsSetAsideAndStoredAgain) {
    const std::string content = "kept in the flat layout";
    std::string damaged = content;
    damaged[5] ^= 0x20;  // same length, one byte changed
    WriteFile(source + "/doc", content);
    const std::string legacy = CBackup::LegacyPlace(files, Md5Of(content));
    WriteFile(legacy, damaged);
    ASSERT_EQ(backup.Exec(options), BackupOutcome::Completed);
    EXPECT_FALSE(test::Exists(legacy));
    EXPECT_EQ(ReadFile(legacy + kDamagedSuffix), damaged);
    EXPECT_EQ(ReadFile(Stored(content)), content);
    EXPECT_TRUE(Recorded(source + "/doc"));
    EXPECT_TRUE(Logged("Damaged stored copy set aside as " + legacy + kDamagedSuffix));
}

struct DamagedCase {
    bool interactive;
};

class DamagedCopyTest : public BackupTest, public ::testing::WithParamInterface<DamagedCase> {};

TEST_P(DamagedCopyTest, IsReportedAndStoredAgain) {
    errors.SetDisplayMsgOnError(GetParam().interactive);
    const std::string content = "the real content of the file";
    const std::string path = source + "/it's";
    WriteFile(path, content);
    const std::string stored = Stored(content);
    WriteFile(stored, "short");
    options.supportAddress = "help@example.org";
    ASSERT_EQ(backup.Exec(options), BackupOutcome::Completed);

    const auto messages = Messages();
    const auto red = std::find(messages.begin(), messages.end(), "Red Ant Baskets!");
    ASSERT_NE(red, messages.end());
    ASSERT_GE(messages.end() - red, 4);
    EXPECT_EQ(red[1], path);
    EXPECT_EQ(red[2], stored);
    EXPECT_EQ(red[3], "These two files have the same MD5 and are different");
    if (GetParam().interactive) {
        ASSERT_EQ(ports->boxes.size(), 1u);
        EXPECT_EQ(ports->boxes[0].prompt,
                  "Woah! MD5 signature found 2 different files with same signature. Send these files to "
                  "help@example.org '" +
                      path + "' and '" + stored + "'");
        EXPECT_EQ(ports->boxes[0].style, kCritical | kOkOnly);
        EXPECT_EQ(ports->boxes[0].title, "ARK");
    } else {
        EXPECT_TRUE(ports->boxes.empty());
    }
    // The damage is mended from the source and the file is recorded against the mended copy; the
    // damaged bytes are set aside where no lookup finds them, and the log says so at Basic.
    EXPECT_EQ(ReadFile(stored), content);
    EXPECT_EQ(ReadFile(stored + kDamagedSuffix), "short");
    EXPECT_TRUE(Recorded(path));
    EXPECT_TRUE(Logged("Fil not copd: "));
    EXPECT_TRUE(Logged("Damaged stored copy set aside as " + stored + kDamagedSuffix +
                       "; stored again from " + path));
}

INSTANTIATE_TEST_SUITE_P(Runs, DamagedCopyTest, ::testing::Values(DamagedCase{true}, DamagedCase{false}));

// A file rewritten while it is copied is never stored under its old digest: it is digested and
// copied again as it is now.
TEST_F(BackupTest, FileRewrittenDuringItsCopyIsStoredAsItIsNow) {
    // What happens here happens during the loop's own copy, which copies made ahead would replace.
    options.copyAhead = false;
    const std::string before(1 << 20, 'o'), after(1 << 20, 'n');
    const std::string path = source + "/mailbox";
    WriteFile(path, before);
    WriteFile(source + "/later/next", "next file");
    int rewrites = 0;
    options.checkpoint = [&] {
        if (rewrites > 0 || errors.CurrentOperation() != "Make backup")
            return;
        ++rewrites;
        // Written in place, as a program appending to or rewriting its file would.
        const int fd = ::open(path.c_str(), O_WRONLY);
        EXPECT_EQ(::pwrite(fd, after.data(), after.size(), 0), static_cast<ssize_t>(after.size()));
        ::close(fd);
    };
    ASSERT_EQ(backup.Exec(options), BackupOutcome::Completed);
    ASSERT_EQ(rewrites, 1);
    EXPECT_FALSE(Logged(path + " changed during backup"));
    EXPECT_FALSE(Logged("Failed to copy. Disk could be full"));
    EXPECT_FALSE(test::Exists(Stored(before)));
    EXPECT_EQ(ReadFile(Stored(after)), after);
    const Rows rows = FileRows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][2], path);
    EXPECT_EQ(rows[0][1], Md5Of(after));
    EXPECT_TRUE(Logged("Tot Filesize: " + FormatThousands(static_cast<double>(after.size() + 9))));
    EXPECT_TRUE(backup.LostFiles().empty());
    for (const std::string& f : FilesBelow(files))
        EXPECT_EQ(f.find(kTempFilePrefix), std::string::npos) << f;
}

// A file that changes during every copy is given up after three tries, and the run says so.
TEST_F(BackupTest, FileChangingDuringEveryCopyIsLostAfterThreeTries) {
    // What happens here happens during the loop's own copy, which copies made ahead would replace.
    options.copyAhead = false;
    const std::string path = source + "/busy.log";
    WriteFile(path, std::string(1 << 20, '0'));
    WriteFile(source + "/later/next", "next file");
    int rewrites = 0;
    options.checkpoint = [&] {
        if (errors.CurrentOperation() != "Make backup" || recorder.progress > 0)
            return;
        ++rewrites;
        const std::string now(1 << 20, static_cast<char>('0' + rewrites));
        const int fd = ::open(path.c_str(), O_WRONLY);
        EXPECT_EQ(::pwrite(fd, now.data(), now.size(), 0), static_cast<ssize_t>(now.size()));
        ::close(fd);
    };
    ASSERT_EQ(backup.Exec(options), BackupOutcome::CompletedWithProblems);
    EXPECT_GE(rewrites, 3);
    EXPECT_TRUE(Logged(path + " changed during backup"));
    EXPECT_TRUE(Logged("Not backed up: " + path + ": still changing after three tries"));
    EXPECT_TRUE(Logged("Fil not bkup: 1"));
    ASSERT_EQ(backup.LostFiles().size(), 1u);
    EXPECT_EQ(backup.LostFiles()[0].path, path);
    EXPECT_FALSE(Recorded(path));
    EXPECT_TRUE(Recorded(source + "/later/next"));
    EXPECT_EQ(Count(dbPath, "Backups"), 1);  // the run is committed with what it holds
    for (const std::string& f : FilesBelow(files))
        EXPECT_EQ(f.find(kTempFilePrefix), std::string::npos) << f;
}

TEST_F(BackupTest, CancelDuringTheThirdOfTenFiles) {
    for (int i = 0; i < 10; ++i)
        WriteFile(source + "/f" + std::to_string(i), "file " + std::to_string(i));
    options.checkpoint = [&] {
        if (recorder.progress == 2)
            backup.Cancel();  // a second click while file 3 is in hand
    };
    EXPECT_EQ(backup.Exec(options), BackupOutcome::Cancelled);
    EXPECT_EQ(recorder.events,
              (std::vector<std::string>{"Start 10", "Progress 1", "Progress 2", "Progress 3"}));
    // The run, its folders and its files are gone; the copies stay for compaction: those of the
    // three files handled, and any that helpers had already made ahead, each under its own digest.
    EXPECT_EQ(Count(dbPath, "Backups"), 0);
    EXPECT_EQ(Count(dbPath, "Paths"), 0);
    EXPECT_EQ(Count(dbPath, "Files"), 0);
    const auto stored = FilesBelow(files);
    EXPECT_GE(stored.size(), 3u);
    EXPECT_LE(stored.size(), 10u);
    for (const std::string& f : stored) {
        EXPECT_EQ(f.find(kTempFilePrefix), std::string::npos) << f;
        EXPECT_EQ(GetFileMD5(f) + ".ARK", f.substr(f.rfind('/') + 1)) << f;
    }
    EXPECT_FALSE(Logged("Total Files : 10"));
    EXPECT_FALSE(Logged("List of duplicates"));

    // The flag stays: the next Exec of the same object stops after its first file.
    recorder.events.clear();
    options.checkpoint = {};
    EXPECT_EQ(backup.Exec(options), BackupOutcome::Cancelled);
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"Start 10", "Progress 1"}));
}

TEST_F(BackupTest, UnreadableAndVanishedFilesAreSkipped) {
    WriteFile(source + "/first", "first");
    WriteFile(source + "/sub/gone", "vanishes before its turn");
    ASSERT_EQ(::mkfifo((source + "/pipe").c_str(), 0600), 0);
    std::filesystem::create_symlink(source + "/nowhere", source + "/dangling");
    options.includeSystem = true;
    options.checkpoint = [&] {
        if (errors.CurrentOperation() == "Calculate MD5 signature")
            std::filesystem::remove(source + "/sub/gone");
    };
    ASSERT_EQ(backup.Exec(options), BackupOutcome::Completed);
    // The FIFO and the link are entries of their own, never files to read.
    EXPECT_EQ(recorder.events.front(), "Start 2");
    EXPECT_EQ(std::count_if(recorder.events.begin(), recorder.events.end(),
                            [](const std::string& e) { return e.rfind("Progress", 0) == 0; }),
              2);
    EXPECT_EQ(backup.OthersFound(), 2);
    std::set<std::string> recorded;
    for (const auto& row : FileRows())
        recorded.insert(row[2]);
    EXPECT_EQ(recorded, (std::set<std::string>{source + "/first"}));
    EXPECT_TRUE(Logged("Tot Filesize: 5"));  // only the readable file is counted
}

TEST_F(BackupTest, FailedRunLeavesNoRowAndTheNextStartsClean) {
    WriteFile(source + "/a", "a");
    Query(dbPath, "DROP TABLE Files;");
    EXPECT_EQ(backup.Exec(options), BackupOutcome::Failed);
    EXPECT_EQ(errors.ErrNumber(), kErrBackupRun);
    EXPECT_EQ(errors.ErrProcedure(), "CBackup_Exec");
    EXPECT_EQ(errors.CurrentOperation(), "AddBackupRecord");
    EXPECT_NE(ReadFile(tmp / "ARKERR.LOG").find("CBackup_Exec"), std::string::npos);
    EXPECT_EQ(std::count(recorder.events.begin(), recorder.events.end(), "Finish 1"), 0);
    EXPECT_EQ(Count(dbPath, "Backups"), 0);
    EXPECT_EQ(Count(dbPath, "Paths"), 0);
    EXPECT_EQ(errors.Depth(), 0);

    Query(dbPath, CatalogueSchema()[2].sql);  // the Files table again
    EXPECT_EQ(backup.Exec(options), BackupOutcome::Completed);
    EXPECT_EQ(Count(dbPath, "Backups"), 1);
    EXPECT_TRUE(Recorded(source + "/a"));
}

// The catalogue refusing a row in the middle of the run (a full disk, an I/O error), for a file row
// and for a stamp: the run fails with the row named, and keeps nothing, however far the loop went on
// meanwhile.
TEST_F(BackupTest, ACatalogueWriteFailingMidRunFailsTheRun) {
    for (int i = 0; i < 40; ++i)
        WriteFile(source + "/f" + std::to_string(100 + i), "content " + std::to_string(i));
    ASSERT_EQ(backup.Exec(options), BackupOutcome::Completed);
    const struct {
        const char* table;
        std::string why;
    } cases[] = {{"Files", "Cannot record "}, {"FileStamps", "Cannot record the stamp of "}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        recorder.events.clear();
        Query(dbPath, std::string("CREATE TRIGGER refuse BEFORE INSERT ON ") + c.table +
                          " WHEN (SELECT count(*) FROM " + c.table +
                          " WHERE bid = NEW.bid) >= 10 BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;");
        EXPECT_EQ(backup.Exec(options), BackupOutcome::Failed);
        EXPECT_EQ(backup.FailureReason().rfind(c.why + source + "/f1", 0), 0u) << backup.FailureReason();
        EXPECT_NE(backup.FailureReason().find("disk I/O error"), std::string::npos);
        EXPECT_EQ(Count(dbPath, "Backups"), 1);
        EXPECT_EQ(Count(dbPath, "Files"), 40);
        EXPECT_EQ(std::count(recorder.events.begin(), recorder.events.end(), "Finish 40"), 0);
        Query(dbPath, "DROP TRIGGER refuse;");
    }
    EXPECT_EQ(backup.Exec(options), BackupOutcome::Completed);
    EXPECT_EQ(Count(dbPath, "Files"), 80);
}

// The names index is brought up to date inside the run's transaction; an index that cannot take
// the run's names in is left as it was and is no failure of the run, whose rows are all kept, and
// the next run takes in what was left.
TEST_F(BackupTest, ANamesIndexThatCannotBeUpdatedLeavesTheRunWhole) {
    WriteFile(source + "/first", "first");
    ASSERT_EQ(backup.Exec(options), BackupOutcome::Completed);
    EXPECT_EQ(Query(dbPath, "SELECT file, name FROM FileNames;"), (Rows{{source + "/first", "first"}}));

    log.SetLogLevel(kLogAdvanced);
    WriteFile(source + "/Second", "second");
    Query(
        dbPath,
        "CREATE TRIGGER refuse BEFORE INSERT ON FileNames BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;");
    EXPECT_EQ(backup.Exec(options), BackupOutcome::Completed);
    EXPECT_TRUE(Logged("Names index not updated: disk I/O error"));
    EXPECT_TRUE(Recorded(source + "/Second"));
    EXPECT_EQ(Count(dbPath, "Backups"), 2);
    EXPECT_EQ(Query(dbPath, "SELECT count(*) FROM FileNames;"), (Rows{{"1"}}));

    Query(dbPath, "DROP TRIGGER refuse;");
    EXPECT_EQ(backup.Exec(options), BackupOutcome::Completed);
    EXPECT_EQ(Query(dbPath, "SELECT file, name FROM FileNames ORDER BY file;"),
              (Rows{{source + "/Second", "second"}, {source + "/first", "first"}}));
}

// A run given a log and an error sink of its own (the test's, as another job's context would be)
// writes its lines, the scan's among them, and its failure report there, and nothing into the
// program's log and report, even while those are open.
TEST_F(BackupTest, ARunGivenAContextOfItsOwnLeavesTheProgramsLogAndReportAlone) {
    WriteFile(source + "/a", "a");
    WriteFile(source + "/inner/b", "b");
    struct ProgramsSinks {
        explicit ProgramsSinks(const test::TempDir& tmp) {
            RunLog().SetLogLevel(kLogTrace);
            RunLog().SetLogFile(tmp / "program.log");
            RunLog().StartLogger();
            destination = ErrHandler().Destination();
            ErrHandler().SetDestination(tmp / "program-errors.log");
        }
        ~ProgramsSinks() {
            RunLog().StopLogger();
            RunLog().SetLogLevel(kLogBasic);
            ErrHandler().SetDestination(destination);
        }
        std::string destination;
    } programs(tmp);
    ASSERT_TRUE(RunLog().IsOpen());
    const std::int32_t programsError = ErrHandler().ErrNumber();
    log.SetLogLevel(kLogAdvanced);

    options.storeFolder = source + "/inner";
    EXPECT_EQ(backup.Exec(options), BackupOutcome::Completed);
    std::filesystem::remove_all(files);
    EXPECT_EQ(backup.Exec(options), BackupOutcome::Failed);
    RunLog().StopLogger();

    for (const std::string& line :
         {"Finding files in source : " + source, "Skipping the backup store: " + source + "/inner",
          "FIL: " + source + "/a"})
        EXPECT_TRUE(Logged(line)) << line;
    EXPECT_EQ(errors.ErrNumber(), kErrBackupRun);
    EXPECT_NE(ReadFile(tmp / "ARKERR.LOG").find("CBackup_Exec"), std::string::npos);
    EXPECT_EQ(ReadFile(tmp / "program.log"), "");
    EXPECT_FALSE(test::Exists(tmp / "program-errors.log"));
    EXPECT_EQ(ErrHandler().ErrNumber(), programsError);
}

TEST_F(BackupTest, MissingCatalogueFails) {
    WriteFile(source + "/a", "a");
    options.catalogue = store + "/db/none.db";
    EXPECT_EQ(backup.Exec(options), BackupOutcome::Failed);
    EXPECT_EQ(errors.ErrNumber(), kErrBackupRun);
    EXPECT_TRUE(recorder.events.empty());
    EXPECT_TRUE(FilesBelow(files).empty());
}

// Files that are listed and cannot be backed up are named, counted and reported; those with
// nothing to lose (vanished, empty, excluded, not a file) are not.
TEST_F(BackupTest, UnreadableFilesAreLostFilesAndTheRunSaysSo) {
    WriteFile(source + "/denied", "no read permission");
    WriteFile(source + "/bad sector", std::string(3 * 1024 * 1024, 'b'));
    WriteFile(source + "/sub/fine", "fine");
    WriteFile(source + "/sub/empty", "");
    WriteFile(source + "/sub/skip.tmp", "excluded");
    WriteFile(source + "/sub/gone", "vanishes before its turn");
    ASSERT_EQ(::mkfifo((source + "/sub/pipe").c_str(), 0600), 0);
    options.includeSystem = true;
    options.exclude = "*.tmp";
    // Exact read counts: no helper reads ahead.
    options.digestAhead = DigestAheadLimits{};
    FaultScope faults;
    faults.Fail({FaultOp::kOpen, "/denied", 1, 0, EACCES});
    // The first read (the readability test) passes; the digest fails part-way.
    faults.Fail({FaultOp::kRead, "/bad sector", 3, 0, EIO});
    options.checkpoint = [&] {
        if (errors.CurrentOperation() == "Calculate MD5 signature")
            std::filesystem::remove(source + "/sub/gone");
    };
    ASSERT_EQ(backup.Exec(options), BackupOutcome::CompletedWithProblems);

    std::vector<std::string> lost;
    for (const LostFile& f : backup.LostFiles())
        lost.push_back(f.path + ": " + f.reason);
    std::sort(lost.begin(), lost.end());
    EXPECT_EQ(lost, (std::vector<std::string>{source + "/bad sector: Input/output error",
                                              source + "/denied: Permission denied"}));
    for (const std::string& line : lost)
        EXPECT_TRUE(Logged("Not backed up: " + line)) << line;
    EXPECT_TRUE(Logged("Fil not bkup: 2"));
    EXPECT_FALSE(backup.StoreFull());
    EXPECT_EQ(Count(dbPath, "Backups"), 1);
    EXPECT_TRUE(Recorded(source + "/sub/fine"));
    EXPECT_EQ(Count(dbPath, "Files"), 1);

    // The same source without the faults: nothing lost, and the summary has no line for it.
    ClearFaults();
    CBackup again{log, errors};
    BackupRunOptions againOptions;
    againOptions.source = source;
    againOptions.catalogue = dbPath;
    againOptions.filesFolder = files;
    againOptions.exclude = "*.tmp";
    EXPECT_EQ(again.Exec(againOptions), BackupOutcome::Completed);
    EXPECT_TRUE(again.LostFiles().empty());
    const auto messages = Messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Fil not bkup: 2"), 1);
}

// A copy must leave room for the commit and the catalogue's safety copy: the free space must exceed
// its size, twice the catalogue and a fixed margin. At the first refusal the run stops copying,
// keeps what it stored and recorded, and says the store is full.
TEST_F(BackupTest, StoreFullStopsCopyingAndCommitsWhatWasStored) {
    const std::string known = "already stored content";
    WriteFile(source + "/known", known);
    ASSERT_EQ(backup.Exec(options), BackupOutcome::Completed);

    WriteFile(source + "/a new", std::string(1000, 'a'));
    WriteFile(source + "/sub/b new", "b");
    WriteFile(source + "/sub/known again", known);
    FaultScope faults;
    // Room for the file itself and more, but not for the margin: the old rule (free > size) copied.
    faults.SetFreeBytes(store, kStoreSpareBytes);
    CBackup second{log, errors};
    BackupRunOptions secondOptions;
    secondOptions.source = source;
    secondOptions.catalogue = dbPath;
    secondOptions.filesFolder = files;
    ASSERT_EQ(second.Exec(secondOptions), BackupOutcome::CompletedWithProblems);
    EXPECT_TRUE(second.StoreFull());
    const auto messages = Messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Store full"), 1);
    EXPECT_TRUE(Logged("Not backed up: " + source + "/a new: store full"));
    EXPECT_TRUE(Logged("Not backed up: " + source + "/sub/b new: store full"));
    EXPECT_EQ(second.LostFiles().size(), 2u);
    EXPECT_FALSE(test::Exists(Stored(std::string(1000, 'a'))));
    EXPECT_FALSE(test::Exists(Stored("b")));
    // Contents already stored need no room: recorded in the committed run.
    const Rows rows =
        Query(dbPath, "SELECT file FROM Files WHERE bid = (SELECT MAX(bid) FROM Backups) ORDER BY file;");
    EXPECT_EQ(rows, (Rows{{source + "/known"}, {source + "/sub/known again"}}));

    // With the margin met the copies are made again.
    ClearFaults();
    faults.SetFreeBytes(store, kStoreSpareBytes + (64 << 20));
    CBackup third{log, errors};
    BackupRunOptions thirdOptions;
    thirdOptions.source = source;
    thirdOptions.catalogue = dbPath;
    thirdOptions.filesFolder = files;
    EXPECT_EQ(third.Exec(thirdOptions), BackupOutcome::Completed);
    EXPECT_FALSE(third.StoreFull());
    EXPECT_EQ(ReadFile(Stored("b")), "b");
}

// A write that finds the disk full part-way through a copy stops the copies the same way.
TEST_F(BackupTest, DiskFullDuringACopyStopsFurtherCopies) {
    WriteFile(source + "/big", std::string(600 * 1024, 'g'));
    WriteFile(source + "/sub/small", "small");
    FaultScope faults;
    faults.Fail({FaultOp::kWrite, kTempFilePrefix, 1, 0, ENOSPC});
    ASSERT_EQ(backup.Exec(options), BackupOutcome::CompletedWithProblems);
    EXPECT_TRUE(backup.StoreFull());
    EXPECT_TRUE(Logged("Failed to copy. Disk could be full"));
    EXPECT_TRUE(Logged("Store full"));
    EXPECT_EQ(backup.LostFiles().size(), 2u);
    EXPECT_EQ(Count(dbPath, "Files"), 0);
    EXPECT_EQ(Count(dbPath, "Backups"), 1);
    for (const std::string& f : FilesBelow(files))
        EXPECT_EQ(f.find(kTempFilePrefix), std::string::npos) << f;
}

// An unplugged disk leaves its mount point as an empty folder on the system disk: the run must not
// write the store again there, nor report success.
TEST_F(BackupTest, StoreThatVanishesMidRunEndsTheRunWithoutRecreatingIt) {
    WriteFile(source + "/first", "first");
    WriteFile(source + "/sub/second", "second");
    const std::string away = tmp / "unplugged";
    bool unplugged = false;
    options.checkpoint = [&] {
        if (!unplugged && recorder.progress == 1) {
            unplugged = true;
            std::filesystem::rename(store, away);
            std::filesystem::create_directory(store);  // the empty mount point
        }
    };
    EXPECT_EQ(backup.Exec(options), BackupOutcome::Failed);
    ASSERT_TRUE(unplugged);
    EXPECT_NE(backup.FailureReason().find("has gone"), std::string::npos) << backup.FailureReason();
    EXPECT_EQ(errors.ErrNumber(), kErrBackupRun);
    EXPECT_EQ(std::count(recorder.events.begin(), recorder.events.end(), "Finish 11"), 0);
    EXPECT_TRUE(std::filesystem::is_empty(store));
}

// The store's one sync after the copies decides whether the run may be committed; when it fails the
// run fails, and says why (the disk's error, not only that it failed).
TEST_F(BackupTest, FailedSyncOfTheStoreFailsTheRunWithItsReason) {
    WriteFile(source + "/a", "a");
    FaultScope faults;
    faults.Fail({FaultOp::kFsync, files, 1, 0, EIO});
    EXPECT_EQ(backup.Exec(options), BackupOutcome::Failed);
    EXPECT_GT(faults.Fired(), 0);
    EXPECT_EQ(backup.FailureReason(),
              "Cannot make the stored copies durable in " + files + ": " + std::strerror(EIO));
    EXPECT_EQ(errors.ErrNumber(), kErrBackupRun);
    EXPECT_EQ(Count(dbPath, "Backups"), 0);
}

TEST_F(BackupTest, MissingFilesFolderIsNeverCreated) {
    WriteFile(source + "/a", "a");
    std::filesystem::remove_all(files);
    EXPECT_EQ(backup.Exec(options), BackupOutcome::Failed);
    EXPECT_NE(backup.FailureReason().find(files), std::string::npos) << backup.FailureReason();
    EXPECT_FALSE(test::Exists(files));
    EXPECT_EQ(Count(dbPath, "Backups"), 0);
}

// A source that was backed up with files and is now empty is most likely an empty mount point.
TEST_F(BackupTest, EmptySourceAfterARunWithFilesIsSkippedUnlessAccepted) {
    WriteFile(source + "/a", "a");
    WriteFile(source + "/b", "b");
    ASSERT_EQ(backup.Exec(options), BackupOutcome::Completed);
    std::filesystem::remove(source + "/a");
    std::filesystem::remove(source + "/b");
    // Another source's runs do not count.
    const std::string other = tmp / "other";
    std::filesystem::create_directories(other);

    recorder.events.clear();
    EXPECT_EQ(backup.Exec(options), BackupOutcome::SourceEmpty);
    EXPECT_EQ(backup.PreviousFileCount(), 2);
    EXPECT_TRUE(Logged(source + " is empty but its last backup held 2 files: not accessible. Skipping"));
    EXPECT_TRUE(recorder.events.empty());
    EXPECT_EQ(Count(dbPath, "Backups"), 1);
    EXPECT_EQ(Count(dbPath, "Paths"), 1);

    options.source = other;
    EXPECT_EQ(backup.Exec(options), BackupOutcome::Completed);
    options.source = source;
    options.acceptEmpty = true;
    EXPECT_EQ(backup.Exec(options), BackupOutcome::Completed);
    EXPECT_EQ(Count(dbPath, "Backups"), 3);
    // Once an empty run is recorded, the next empty one is what the source is.
    options.acceptEmpty = false;
    EXPECT_EQ(backup.Exec(options), BackupOutcome::Completed);
}

// A source folder that cannot be listed is named as unreadable, with the system's reason, and skipped
// like a missing one: never taken for an empty folder, whatever its last run held.
TEST_F(BackupTest, UnreadableSourceIsSkippedWithTheSystemsReasonNotCalledEmpty) {
    WriteFile(source + "/a", "a");
    ASSERT_EQ(backup.Exec(options), BackupOutcome::Completed);
    for (const int error : {EACCES, EIO}) {
        SCOPED_TRACE(error);
        recorder.events.clear();
        FaultScope faults;
        faults.Fail({FaultOp::kOpen, source, 1, 1, error});
        EXPECT_EQ(backup.Exec(options), BackupOutcome::SourceMissing);
        const std::string reason = std::string("cannot be read: ") + std::strerror(error);
        EXPECT_EQ(backup.SkipReason(), reason);
        EXPECT_TRUE(Logged(source + " " + reason + ": not accessible. Skipping"));
        EXPECT_EQ(backup.PreviousFileCount(), 0);
        EXPECT_TRUE(recorder.events.empty());
        EXPECT_EQ(Count(dbPath, "Backups"), 1);
    }
    for (const std::string& m : Messages())
        EXPECT_EQ(m.find("is empty"), std::string::npos) << m;
}

// A store on a small file system of its own (needs root to mount; skipped otherwise): a real disk
// that fills up under a copy, which the check before it could not foresee.
class SmallStoreTest : public BackupTest {
  protected:
    void SetUp() override {
        BackupTest::SetUp();
        if (::geteuid() != 0)
            GTEST_SKIP() << "mounting a small file system needs root";
        if (::mount("tmpfs", files.c_str(), "tmpfs", 0, "size=1m") != 0)
            GTEST_SKIP() << "cannot mount tmpfs: " << std::strerror(errno);
        mounted = true;
    }
    void TearDown() override {
        if (mounted)
            ::umount2(files.c_str(), MNT_DETACH);
        BackupTest::TearDown();
    }
    bool mounted = false;
};

TEST_F(SmallStoreTest, DiskFillingUpMidCopyRecordsNothingOfThatFileAndStopsCopying) {
    // What happens here happens during the loop's own copy, which copies made ahead would replace.
    options.copyAhead = false;
    const std::string big(600 * 1024, 'b');
    WriteFile(source + "/big", big);
    WriteFile(source + "/sub/small", "small");
    // The check before the copy sees room (another writer takes it meanwhile).
    FaultScope faults;
    faults.SetFreeBytes(files, 1ll << 40);
    const std::string filler = files + "/filler";
    bool filled = false;
    options.checkpoint = [&] {
        const std::string& step = errors.CurrentOperation();
        if (!filled && step == "Make backup") {
            filled = true;
            const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
            const std::string block(64 * 1024, 'z');
            while (::write(fd, block.data(), block.size()) > 0) {
            }
            ::close(fd);
        } else if (filled && step == "Calculate MD5 signature" && test::Exists(filler)) {
            std::filesystem::remove(filler);
        }
    };
    ASSERT_EQ(backup.Exec(options), BackupOutcome::CompletedWithProblems);
    ASSERT_TRUE(filled);
    EXPECT_TRUE(Logged("Failed to copy. Disk could be full"));
    EXPECT_TRUE(Logged("Store full"));
    EXPECT_TRUE(backup.StoreFull());
    EXPECT_EQ(errors.ErrNumber(), kErrCopyFailed);
    EXPECT_FALSE(Recorded(source + "/big"));
    EXPECT_FALSE(test::Exists(Stored(big)));
    for (const std::string& f : FilesBelow(files))
        EXPECT_EQ(f.find(kTempFilePrefix), std::string::npos) << f;
    // No further copy is tried once the store was found full.
    EXPECT_FALSE(Recorded(source + "/sub/small"));
    EXPECT_TRUE(Logged("Not backed up: " + source + "/sub/small: store full"));
}

}  // namespace
}  // namespace ark
