// The backup run with digests reused from the previous run's stamps and copies made ahead: what is
// reused and when it must not be, and that copies made ahead change nothing a user can see.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <tuple>

#include "backup/backup.h"
#include "backup_fixture.h"
#include "catalogue/stamps.h"
#include "files/file_copy.h"
#include "files/fs_common.h"
#include "platform/faults.h"

namespace ark {
namespace {

using test::Count;
using test::Md5Of;
using test::Query;
using test::ReadFile;
using test::Rows;
using test::WriteFile;

class DigestReuseTest : public test::StoreFixture {
  protected:
    BackupOutcome Run(bool reread = false, bool copyAhead = true) {
        CBackup backup{log, errors};
        BackupRunOptions options;
        options.source = source;
        options.catalogue = dbPath;
        options.filesFolder = files;
        options.reread = reread;
        options.copyAhead = copyAhead;
        const BackupOutcome outcome = backup.Exec(options);
        reused = backup.ReusedDigests();
        lost = backup.LostFiles().size();
        return outcome;
    }
    // As if every earlier run had begun 10 s after the files were last written: their stamps have
    // settled and may be trusted.
    void Settle() { Query(dbPath, "UPDATE RunStamps SET start_ns = start_ns + 10000000000;"); }
    std::string LastMd5(const std::string& path) {
        const Rows rows = Query(dbPath, "SELECT md5 FROM Files WHERE file = '" + path +
                                            "' AND bid = (SELECT MAX(bid) FROM Backups);");
        return rows.empty() ? std::string() : rows[0][0];
    }
    // The condition that picks the stamp of `path` in the last run (recorded with its digest, so
    // keyed to its Files row).
    std::string StampOf(const std::string& path) {
        const Rows stamped = Query(dbPath,
                                   "SELECT count(*) FROM FileStamps s JOIN Files f ON f.fid = s.fid WHERE "
                                   "f.file = '" +
                                       path + "' AND f.bid = (SELECT MAX(bid) FROM Backups);");
        EXPECT_EQ(stamped, (Rows{{"1"}})) << path;
        return " WHERE fid IN (SELECT fid FROM Files WHERE file = '" + path +
               "' AND bid = (SELECT MAX(bid) FROM Backups));";
    }
    // Every read of `path` fails from now on: a run that reads it loses it.
    void ForbidReading(FaultScope& faults, const std::string& path) {
        faults.Fail({FaultOp::kRead, path, 1, 0, EIO});
    }
    std::int64_t reused = 0;
    std::size_t lost = 0;
};

TEST_F(DigestReuseTest, UnchangedFilesAreNotReadAgain) {
    WriteFile(source + "/a", "content a");
    WriteFile(source + "/sub/b", std::string(100000, 'b'));
    WriteFile(source + "/sub/empty", "");
    ASSERT_EQ(Run(), BackupOutcome::Completed);
    EXPECT_EQ(reused, 0);
    // One stamp per file and folder (the source and sub). The two files recorded have theirs keyed
    // to their Files rows, which hold their paths and digests; the empty file and the folders keep
    // theirs in Stamps, without a digest.
    EXPECT_EQ(Query(dbPath, "SELECT count(*), count(md5) FROM Stamps;"), (Rows{{"3", "0"}}));
    EXPECT_EQ(
        Query(dbPath, "SELECT count(*) FROM FileStamps s JOIN Files f ON f.fid = s.fid AND f.bid = s.bid;"),
        (Rows{{"2"}}));
    EXPECT_EQ(Query(dbPath, "SELECT size FROM Stamps WHERE path = '" + source + "/sub/empty';"),
              (Rows{{"0"}}));
    Settle();

    FaultScope faults;
    ForbidReading(faults, source + "/a");
    ForbidReading(faults, source + "/sub/b");
    log.SetLogLevel(kLogAdvanced);
    ASSERT_EQ(Run(), BackupOutcome::Completed);
    EXPECT_EQ(faults.Fired(), 0);
    EXPECT_EQ(reused, 2);
    EXPECT_EQ(LastMd5(source + "/a"), Md5Of("content a"));
    EXPECT_EQ(LastMd5(source + "/sub/b"), Md5Of(std::string(100000, 'b')));
    EXPECT_TRUE(Logged("Fil not read: 2 (unchanged, digest reused)"));

    // "Re-read unchanged files" reads them all again.
    ASSERT_EQ(Run(/*reread=*/true), BackupOutcome::CompletedWithProblems);
    EXPECT_EQ(reused, 0);
    EXPECT_EQ(lost, 2u);
}

TEST_F(DigestReuseTest, StampsThatCannotProveTheContentAreNotTrusted) {
    const std::string path = source + "/doc";
    WriteFile(path, "first version");
    ASSERT_EQ(Run(), BackupOutcome::Completed);
    // Not settled: the file was written within 2 s of the run's start.
    ASSERT_EQ(Run(), BackupOutcome::Completed);
    EXPECT_EQ(reused, 0);

    // Rewritten with the same size; on a file system with a coarse clock its times would not move,
    // which is what the stamp is made to say here. Within the racy window it is read again.
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    WriteFile(path, "other version");
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    PathStamp now;
    ASSERT_TRUE(PathStampOf(path, now));
    Query(dbPath, "UPDATE FileStamps SET ctime_ns = " + std::to_string(now.ctimeNs) + StampOf(path));
    Query(dbPath, "UPDATE RunStamps SET start_ns = " + std::to_string(now.ctimeNs + 1'000'000'000) + ";");
    ASSERT_EQ(Run(), BackupOutcome::Completed);
    EXPECT_EQ(reused, 0);
    EXPECT_EQ(LastMd5(path), Md5Of("other version"));
    EXPECT_EQ(ReadFile(CBackup::CurrentPlace(files, Md5Of("other version"))), "other version");

    // Replaced by another file with the same size and times: another inode, read again.
    Settle();
    WriteFile(source + "/new", "third version");
    ASSERT_EQ(::utimensat(AT_FDCWD, (source + "/new").c_str(), times, 0), 0);
    ASSERT_EQ(::rename((source + "/new").c_str(), path.c_str()), 0);
    ASSERT_TRUE(PathStampOf(path, now));
    Query(dbPath, "UPDATE FileStamps SET ctime_ns = " + std::to_string(now.ctimeNs) +
                      ", mtime_ns = " + std::to_string(now.mtimeNs) + StampOf(path));
    Query(dbPath, "UPDATE RunStamps SET start_ns = " + std::to_string(now.ctimeNs + 10'000'000'000) + ";");
    ASSERT_EQ(Run(), BackupOutcome::Completed);
    EXPECT_EQ(reused, 0);
    EXPECT_EQ(LastMd5(path), Md5Of("third version"));
}

TEST_F(DigestReuseTest, MissingOrShortStoredCopyIsStoredAgain) {
    const std::string a = "kept in a", b = "kept in b";
    WriteFile(source + "/a", a);
    WriteFile(source + "/b", b);
    ASSERT_EQ(Run(), BackupOutcome::Completed);
    Settle();
    std::filesystem::remove(CBackup::CurrentPlace(files, Md5Of(a)));
    std::filesystem::remove(CBackup::CurrentPlace(files, Md5Of(b)));
    WriteFile(CBackup::CurrentPlace(files, Md5Of(b)), "kep");
    // In turn, so that no helper has stored the missing copy again before the loop decides.
    ASSERT_EQ(Run(false, /*copyAhead=*/false), BackupOutcome::Completed);
    EXPECT_EQ(reused, 0);
    EXPECT_EQ(ReadFile(CBackup::CurrentPlace(files, Md5Of(a))), a);
    // The short copy is the damaged-copy case of the run: stored again from the source.
    EXPECT_EQ(ReadFile(CBackup::CurrentPlace(files, Md5Of(b))), b);
    EXPECT_EQ(LastMd5(source + "/a"), Md5Of(a));
}

TEST_F(DigestReuseTest, CatalogueFromBeforeStampsAndHardLinks) {
    WriteFile(source + "/one", "linked content");
    ASSERT_EQ(::link((source + "/one").c_str(), (source + "/two").c_str()), 0);
    ASSERT_EQ(Run(), BackupOutcome::Completed);
    // A catalogue written before stamps existed: created again, and that run reads everything.
    Query(dbPath, "DROP TABLE Stamps; DROP TABLE FileStamps; DROP TABLE RunStamps;");
    ASSERT_EQ(Run(), BackupOutcome::Completed);
    EXPECT_EQ(reused, 0);
    Settle();
    ASSERT_EQ(Run(), BackupOutcome::Completed);
    // Both paths of the one file reuse its digest.
    EXPECT_EQ(reused, 2);
    EXPECT_EQ(LastMd5(source + "/two"), Md5Of("linked content"));
    EXPECT_EQ(Count(dbPath, "Backups"), 3);
}

// Everything a user can see is the same with and without copies made ahead: the rows in order, the
// run log line for line, the stored copies.
TEST_F(DigestReuseTest, CopiesMadeAheadChangeNothingObservable) {
    for (int i = 0; i < 60; ++i)
        WriteFile(source + "/d" + std::to_string(i % 7) + "/f" + std::to_string(i),
                  std::string(1000 + 5000 * (i % 5), static_cast<char>('a' + i % 20)));
    WriteFile(source + "/empty", "");
    log.SetLogLevel(kLogTrace);
    auto observe = [&](bool copyAhead) {
        std::filesystem::remove_all(files);
        std::filesystem::create_directories(files);
        for (const char* table : {"Backups", "Files", "Paths"})
            Query(dbPath, std::string("DELETE FROM ") + table + ";");
        const std::size_t from = LogMessages().size();
        EXPECT_EQ(Run(false, copyAhead), BackupOutcome::Completed);
        std::vector<std::string> lines = LogMessages();
        lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(from));
        std::vector<std::string> kept;
        const std::regex timing(R"((Elapsed time|Throughput) *: .*)");
        for (const std::string& line : lines)
            if (!std::regex_match(line, timing))
                kept.push_back(line);
        const Rows rows = Query(dbPath, "SELECT md5, file, backup, size FROM Files ORDER BY fid;");
        std::set<std::string> stored;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(files))
            if (entry.is_regular_file())
                stored.insert(entry.path().string());
        return std::make_tuple(kept, rows, stored);
    };
    const auto inTurn = observe(false);
    const auto ahead = observe(true);
    EXPECT_EQ(std::get<0>(ahead), std::get<0>(inTurn));
    EXPECT_EQ(std::get<1>(ahead), std::get<1>(inTurn));
    EXPECT_EQ(std::get<2>(ahead), std::get<2>(inTurn));
    EXPECT_EQ(std::get<1>(ahead).size(), 60u);
}

// A store whose every write fails as full, while helpers copy several files at once: each file is
// handled as when copies are made in turn, and nothing half-written is recorded or left behind.
TEST_F(DigestReuseTest, StoreFullWithSeveralCopiesInFlight) {
    for (int i = 0; i < 12; ++i)
        WriteFile(source + "/f" + std::to_string(i), std::string(200000, static_cast<char>('a' + i)));
    auto observe = [&](bool copyAhead) {
        std::filesystem::remove_all(files);
        std::filesystem::create_directories(files);
        for (const char* table : {"Backups", "Files", "Paths"})
            Query(dbPath, std::string("DELETE FROM ") + table + ";");
        FaultScope faults;
        faults.Fail({FaultOp::kWrite, files, 1, 0, ENOSPC});
        const std::size_t from = LogMessages().size();
        EXPECT_EQ(Run(false, copyAhead), BackupOutcome::CompletedWithProblems);
        std::vector<std::string> lines = LogMessages();
        lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(from));
        std::vector<std::string> problems;
        for (const std::string& line : lines)
            if (line.find("full") != std::string::npos || line.rfind("Not backed up", 0) == 0)
                problems.push_back(line);
        EXPECT_EQ(Count(dbPath, "Files"), 0);
        for (const auto& entry : std::filesystem::recursive_directory_iterator(files))
            EXPECT_FALSE(entry.is_regular_file()) << entry.path();
        return problems;
    };
    const auto inTurn = observe(false);
    EXPECT_EQ(observe(true), inTurn);
    EXPECT_EQ(lost, 12u);
    EXPECT_GE(inTurn.size(), 13u);
}

}  // namespace
}  // namespace ark
