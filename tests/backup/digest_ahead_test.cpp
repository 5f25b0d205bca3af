#include "backup/digest_ahead.h"

#include <fcntl.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "backup/backup.h"
#include "backup_fixture.h"
#include "files/crypt.h"
#include "files/file_copy.h"
#include "files/store_layout.h"
#include "platform/faults.h"
#include "platform/page_cache.h"
#include "platform/xattrs.h"

namespace ark {
namespace {

using test::Count;
using test::Md5Of;
using test::Query;
using test::Recorder;
using test::Rows;
using test::WriteFile;

// Threads of this process now; the test runner itself has one.
std::size_t ThreadCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

// The thread count once it has come down to `expected`, or after two seconds: a joined thread may
// stay listed for a moment after its join returns (the kernel clears its id before it drops the
// task), while a thread that was never joined stays for good.
std::size_t SettledThreadCount(std::size_t expected) {
    for (int i = 0; i < 200 && ThreadCount() != expected; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ThreadCount();
}

DigestAheadLimits Off() {
    return {};
}

// Waits (at most ten seconds) until `count` distinct files of `folder` have been read and closed
// since `watch` was made: a test holding the loop at its first file lets the helpers reach the rest
// whatever the machine's load, instead of hoping they got there in time.
class ReadsOf {
  public:
    explicit ReadsOf(const std::string& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ >= 0)
            ::inotify_add_watch(fd_, folder.c_str(), IN_CLOSE_NOWRITE);
    }
    ~ReadsOf() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    ReadsOf(const ReadsOf&) = delete;
    ReadsOf& operator=(const ReadsOf&) = delete;

    bool WaitFor(std::size_t count) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        alignas(inotify_event) char buffer[4096];
        while (fd_ >= 0 && names_.size() < count && std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0)
                    names_.insert(event->name);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return names_.size() >= count;
    }

  private:
    int fd_;
    std::set<std::string> names_;
};

// One helper, one file ahead, smallest reads: every hand-over of the queue is exercised.
DigestAheadLimits Tight() {
    DigestAheadLimits limits;
    limits.threads = 1;
    limits.maxFiles = 1;
    limits.maxBytes = 1;
    limits.readSize = 4096;
    return limits;
}

DigestAheadLimits Wide() {
    DigestAheadLimits limits = DigestAheadLimits::Default();
    limits.threads = 4;
    return limits;
}

class DigestAheadTest : public test::StoreFixture {
  protected:
    // A backup of the source into the fixture's store with the given limits.
    BackupOutcome Run(const DigestAheadLimits& limits, Recorder& events) {
        backup = std::make_unique<CBackup>(log, errors);
        BackupRunOptions options;
        options.source = source;
        options.catalogue = dbPath;
        options.filesFolder = files;
        backup->SetListener(&events);
        options.digestAhead = limits;
        options.includeHidden = true;
        options.includeSystem = true;
        options.checkpoint = checkpoint;
        return backup->Exec(options);
    }
    // Back to an empty store and an empty run log.
    void Wipe() {
        std::filesystem::remove_all(files);
        std::filesystem::create_directories(files);
        for (const char* table : {"Backups", "Files", "Paths"})
            Query(dbPath, std::string("DELETE FROM ") + table + ";");
        log.StopLogger();
        std::filesystem::remove(logPath);
        ASSERT_TRUE(log.StartLogger());
    }
    Rows FileRows() const { return Query(dbPath, "SELECT md5, file, backup, size FROM Files ORDER BY fid;"); }

    std::unique_ptr<CBackup> backup;
    // Where a test acts in the middle of a run (see BackupRunOptions::checkpoint).
    Checkpoint checkpoint;
};

// What a run shows (log lines, events, rows, stored copies) must not depend on whether digests
// were computed ahead, nor on how far ahead.
TEST_F(DigestAheadTest, RunIsTheSameWithAndWithoutHelpers) {
    for (int i = 0; i < 40; ++i)
        WriteFile(source + "/d" + std::to_string(i % 3) + "/f" + std::to_string(i),
                  std::string(static_cast<std::size_t>(i * 997), static_cast<char>('a' + i % 7)));
    WriteFile(source + "/big", std::string(3 << 20, 'B'));
    WriteFile(source + "/d1/big copy", std::string(3 << 20, 'B'));
    WriteFile(source + "/empty", "");
    WriteFile(source + "/.hidden", "hidden");
    ASSERT_EQ(::mkfifo((source + "/d2/pipe").c_str(), 0600), 0);
    std::filesystem::create_symlink(source + "/nowhere", source + "/dangling");
    std::filesystem::create_symlink(source + "/big", source + "/d0/link to big");
    log.SetLogLevel(kLogTrace);

    struct Seen {
        std::vector<std::string> log, events;
        Rows rows;
    };
    auto run = [&](const DigestAheadLimits& limits) {
        Wipe();
        Recorder events;
        backup.reset();
        EXPECT_EQ(Run(limits, events), BackupOutcome::Completed);
        Seen seen;
        for (const std::string& line : LogMessages()) {
            // The only lines that hold a measured time.
            if (line.rfind("Elapsed time", 0) != 0 && line.rfind("Throughput", 0) != 0)
                seen.log.push_back(line);
        }
        seen.events = events.events;
        seen.rows = FileRows();
        return seen;
    };
    backup.reset();
    const Seen reference = run(Off());
    // f0 and "empty" are empty, the pipe and the links entries of their own: none of them has a
    // file row.
    ASSERT_EQ(reference.rows.size(), 42u);
    EXPECT_EQ(backup->DigestAheadCounts().used, 0);

    for (const DigestAheadLimits& limits : {Tight(), Wide()}) {
        SCOPED_TRACE(::testing::Message() << limits.threads << " helpers, " << limits.maxFiles << " ahead");
        const Seen seen = run(limits);
        EXPECT_EQ(seen.log, reference.log);
        EXPECT_EQ(seen.events, reference.events);
        EXPECT_EQ(seen.rows, reference.rows);
        const DigestAhead::Counts counts = backup->DigestAheadCounts();
        EXPECT_GT(counts.used, 0);
        // Every listed file was handed over once, one way or the other (the pipe and the links are
        // not listed).
        EXPECT_EQ(counts.used + counts.stale + counts.notAhead, 44);
    }
}

// The recorded attributes of each path of run 1, packed.
std::map<std::string, std::string> RecordedAttributes(const std::string& dbPath) {
    sqlite3* db = nullptr;
    std::map<std::string, std::string> found;
    if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        std::vector<RecordedStamp> stamps;
        EXPECT_TRUE(LoadRunStamps(db, 1, stamps));
        for (const RecordedStamp& stamp : stamps)
            found[stamp.path] = stamp.detail.xattrs;
    }
    sqlite3_close(db);
    return found;
}

// Helpers read a file's attributes right after its stamp, so that the loop need not. Attributes
// changed after that (which moves only the change time) are recorded as they are at the file's
// turn, not as a helper read them.
TEST_F(DigestAheadTest, AttributesAreRecordedAsTheyAreAtTheFilesTurn) {
    // Breadth first: the root's large file keeps the loop busy while helpers stamp the others.
    WriteFile(source + "/first", std::string(8 << 20, 'F'));
    const std::string kept = source + "/sub/kept", changing = source + "/sub/changing";
    WriteFile(kept, "kept attributes");
    WriteFile(changing, "changed attributes");
    if (::setxattr(kept.c_str(), "user.tag", "kept", 4, 0) != 0)
        GTEST_SKIP() << "no user attributes here: " << std::strerror(errno);
    ASSERT_EQ(::setxattr(changing.c_str(), "user.tag", "before", 6, 0), 0);

    bool changed = false;
    checkpoint = [&] {
        if (changed || errors.CurrentOperation() != "Make backup")
            return;
        changed = true;
        // Time for the helpers to have stamped the small files behind the first one.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_EQ(::setxattr(changing.c_str(), "user.tag", "after!", 6, 0), 0);
    };
    Recorder events;
    ASSERT_EQ(Run(Wide(), events), BackupOutcome::Completed);
    ASSERT_TRUE(changed);

    const std::map<std::string, std::string> recorded = RecordedAttributes(dbPath);
    EXPECT_EQ(recorded.at(kept), PackXattrs({{"user.tag", "kept"}}));
    EXPECT_EQ(recorded.at(changing), PackXattrs({{"user.tag", "after!"}}));
}

struct Change {
    const char* name;
    std::string after;
    bool setMtimeBack;
};

void PrintTo(const Change& change, std::ostream* out) {
    *out << change.name;
}

class ChangedAfterDigestTest : public DigestAheadTest, public ::testing::WithParamInterface<Change> {};

// The dangerous case: the digest computed ahead names a content that is already stored (a twin
// was backed up first), so only the recheck at the file's turn keeps the run from recording the
// file against a content it no longer has.
TEST_P(ChangedAfterDigestTest, IsDigestedAgainAndRecordedWithItsNewContent) {
    const std::string before = "the content before the change";
    const std::string after = GetParam().after;
    // Breadth first: the root's files come before the subfolder's.
    WriteFile(source + "/first", std::string(8 << 20, 'F'));
    WriteFile(source + "/twin", before);
    const std::string path = source + "/sub/changing";
    WriteFile(path, before);
    struct stat original {};
    ASSERT_EQ(::stat(path.c_str(), &original), 0);

    bool changed = false;
    checkpoint = [&] {
        if (changed || errors.CurrentOperation() != "Make backup")
            return;
        changed = true;
        // Time for the helpers to have digested the small files behind the first one.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        WriteFile(path, after);
        if (GetParam().setMtimeBack) {
            const timespec times[2] = {original.st_atim, original.st_mtim};
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        }
    };
    Recorder events;
    ASSERT_EQ(Run(Wide(), events), BackupOutcome::Completed);
    ASSERT_TRUE(changed);
    EXPECT_EQ(backup->DigestAheadCounts().stale, 1);

    const Rows rows = FileRows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2],
              (std::vector<std::string>{Md5Of(after), path, CBackup::CurrentPlace(files, Md5Of(after)),
                                        std::to_string(after.size())}));
    EXPECT_EQ(test::ReadFile(rows[2][2]), after);
    EXPECT_FALSE(Logged(path + " changed during backup"));
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ChangedAfterDigestTest,
    ::testing::Values(Change{"SameSizeMtimeSetBack", "THE CONTENT AFTER THE CHANGE!", true},
                      Change{"Grown", "the content after the change, and longer", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A listener that keeps the loop from taking its first file for a while: helpers have claimed
// every file of a small tree by then.
class SlowStart : public Recorder {
  public:
    void Start(std::int32_t count) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Recorder::Start(count);
    }
};

// Temporary files left anywhere in the store's Files folder.
int TempFilesBelow(const std::string& folder) {
    int found = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        found += entry.path().filename().string().rfind(kTempFilePrefix, 0) == 0 ? 1 : 0;
    return found;
}

// The first run of a source finds its contents new: each file is read once, for its digest and its
// stored copy together. A copy that cannot be written that way is left to the loop, which stores
// it as ever.
TEST_F(DigestAheadTest, AFirstRunReadsEachNewFileOnce) {
    const std::string content(3 << 20, 'o');
    WriteFile(source + "/once", content);
    {
        FaultScope faults;
        // Every open of the file after the first fails: a run that reads it twice loses it.
        faults.Fail({FaultOp::kOpen, source + "/once", 2, 0, EACCES});
        SlowStart events;
        ASSERT_EQ(Run(Wide(), events), BackupOutcome::Completed);
        EXPECT_EQ(faults.Fired(), 0);
    }
    EXPECT_EQ(backup->CopyAheadCounts().copied, 1);
    EXPECT_EQ(test::ReadFile(CurrentStoredPlace(files, Md5Of(content))), content);
    EXPECT_EQ(FileRows(), (Rows{{Md5Of(content), source + "/once", CurrentStoredPlace(files, Md5Of(content)),
                                 std::to_string(content.size())}}));
    EXPECT_EQ(TempFilesBelow(files), 0);

    Wipe();
    {
        FaultScope faults;
        // The helper's first write into its temporary copy fails.
        faults.Fail({FaultOp::kWrite, kTempFilePrefix, 1, 1, EIO});
        SlowStart events;
        ASSERT_EQ(Run(Wide(), events), BackupOutcome::Completed);
        EXPECT_EQ(faults.Fired(), 1);
    }
    EXPECT_EQ(backup->CopyAheadCounts().copied, 0);
    EXPECT_EQ(test::ReadFile(CurrentStoredPlace(files, Md5Of(content))), content);
    EXPECT_EQ(Count(dbPath, "Files"), 1);
    EXPECT_EQ(TempFilesBelow(files), 0);
}

// The store fills up while copies of one content are made ahead: the first file with that content
// finds the store full and its copy is removed; a second file, whose helper saw that copy in its
// place before it went, must not be recorded against it.
TEST_F(DigestAheadTest, ACopyRemovedOnceTheStoreIsFullIsNoCopyForTheNextFileWithItsContent) {
    WriteFile(source + "/big", std::string(8 << 20, 'B'));
    WriteFile(source + "/a/first", "one content, twice");
    WriteFile(source + "/b/second", "one content, twice");
    FaultScope faults;
    // Room for the small copies, not for the big one, which the loop meets first.
    faults.SetFreeBytes(files, kStoreSpareBytes + 2 * std::filesystem::file_size(dbPath) + (4 << 20));
    DigestAheadLimits one = Wide();
    one.threads = 1;  // the files are read in list order, all before the loop starts
    SlowStart events;
    ASSERT_EQ(Run(one, events), BackupOutcome::CompletedWithProblems);
    EXPECT_EQ(backup->CopyAheadCounts().copied, 1);
    EXPECT_EQ(backup->LostFiles().size(), 3u);
    for (const auto& row : FileRows())
        EXPECT_TRUE(std::filesystem::exists(row[2])) << row[1] << " is recorded without its copy " << row[2];
    EXPECT_EQ(Count(dbPath, "Files"), 0);
}

struct EarlyEnd {
    const char* name;
    bool cancel;  // else the catalogue fails under the run
    BackupOutcome outcome;
};

void PrintTo(const EarlyEnd& end, std::ostream* out) {
    *out << end.name;
}

class EarlyEndTest : public DigestAheadTest, public ::testing::WithParamInterface<EarlyEnd> {};

// Helpers are busy far ahead when the run ends early: none may outlive Exec, and the run is rolled
// back as ever.
TEST_P(EarlyEndTest, LeavesNoThreadAndNoRun) {
    for (int i = 0; i < 300; ++i)
        WriteFile(source + "/f" + std::to_string(i), std::string(64 << 10, static_cast<char>(i)));
    if (!GetParam().cancel)
        Query(dbPath, "DROP TABLE Files;");
    const std::size_t threadsBefore = ThreadCount();
    Recorder events;
    checkpoint = [&] {
        if (events.progress == 2 && backup)
            backup->Cancel();
    };
    EXPECT_EQ(Run(Wide(), events), GetParam().outcome);
    EXPECT_EQ(SettledThreadCount(threadsBefore), threadsBefore);
    EXPECT_EQ(Count(dbPath, "Backups"), 0);
    EXPECT_EQ(Count(dbPath, "Paths"), 0);
    if (GetParam().cancel) {
        EXPECT_EQ(events.events.back(), "Progress 3");
        EXPECT_EQ(Count(dbPath, "Files"), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, EarlyEndTest,
                         ::testing::Values(EarlyEnd{"Cancel", true, BackupOutcome::Cancelled},
                                           EarlyEnd{"Failure", false, BackupOutcome::Failed}),
                         [](const auto& info) { return std::string(info.param.name); });

// The pipeline on its own: positions taken out of order of completion, passed over, or never
// reached; a wrong digest is never handed out, and nothing blocks on a FIFO.
TEST(DigestAheadQueue, HandsOutOnlyDigestsOfTheFileAsItIs) {
    test::TempDir tmp;
    std::vector<std::string> paths, contents;
    for (int i = 0; i < 30; ++i) {
        contents.push_back(std::string(static_cast<std::size_t>(i) * 40000, static_cast<char>('0' + i)));
        paths.push_back(tmp.Path() + "/f" + std::to_string(i));
        WriteFile(paths.back(), contents.back());
    }
    std::filesystem::remove(paths[5]);
    ASSERT_EQ(::mkfifo(paths[5].c_str(), 0600), 0);
    std::filesystem::remove(paths[7]);
    const auto pathAt = [&](std::int32_t i) -> const std::string& {
        return paths[static_cast<std::size_t>(i - 1)];
    };

    for (const DigestAheadLimits& limits : {Off(), Tight(), Wide()}) {
        DigestAhead ahead(static_cast<std::int32_t>(paths.size()), pathAt, limits);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        int used = 0;
        // Every third position is passed over, as the loop does with unreadable files.
        for (std::int32_t i = 1; i <= static_cast<std::int32_t>(paths.size()); ++i) {
            if (i % 3 == 0)
                continue;
            const std::string md5 = ahead.Take(i, paths[static_cast<std::size_t>(i - 1)]);
            if (i == 6 || i == 8) {
                EXPECT_EQ(md5, "") << i;
            } else if (!md5.empty()) {
                EXPECT_EQ(md5, Md5Of(contents[static_cast<std::size_t>(i - 1)])) << i;
                ++used;
            }
        }
        EXPECT_EQ(used > 0, limits.threads > 0);
        EXPECT_EQ(ahead.Helpers(), limits.threads);
    }
}

// Positions the loop passes (digests it knew without reading) free the look-ahead: the helpers
// go on past them instead of waiting for the loop to take them, and never read them.
TEST(DigestAheadQueue, PassedPositionsKeepTheHelpersAhead) {
    test::TempDir tmp;
    std::vector<std::string> paths;
    for (int i = 0; i < 12; ++i) {
        paths.push_back(tmp.Path() + "/f" + std::to_string(i));
        WriteFile(paths.back(), "content " + std::to_string(i));
    }
    const auto pathAt = [&](std::int32_t i) -> const std::string& {
        return paths[static_cast<std::size_t>(i - 1)];
    };
    DigestAheadLimits limits = Tight();
    limits.maxFiles = 2;
    limits.maxBytes = 1 << 20;
    std::atomic<int> read{0};
    DigestAheadHooks hooks;
    hooks.reuse = [](std::int32_t idx, const std::string&, const PathStamp&, bool&) {
        return std::string(idx <= 8 ? "known" : "");
    };
    hooks.digested = [&](const std::string&, const std::string&, std::int64_t) { ++read; };
    DigestAhead ahead(static_cast<std::int32_t>(paths.size()), pathAt, limits, hooks);
    for (std::int32_t i = 1; i <= 8; ++i)
        ahead.Pass(i);
    // Time for the one helper to reach the files after the passed ones.
    for (int wait = 0; wait < 200 && read.load() < 2; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(read.load(), 2);  // positions 9 and 10: the look-ahead holds two
    EXPECT_EQ(ahead.Take(9, paths[8]), Md5Of("content 8"));
    EXPECT_EQ(ahead.GetCounts().used, 1);
    EXPECT_EQ(ahead.GetCounts().notAhead, 0);
}

// One helper that has seen two files: the first with a digest to reuse (its stored copy in place),
// the second read for its digest.
class HelperSawTwoFiles : public ::testing::Test {
  protected:
    void Start(const std::string& first, const std::string& second) {
        WriteFile(paths[0], first);
        WriteFile(paths[1], second);
        DigestAheadHooks hooks;
        hooks.reuse = [this](std::int32_t idx, const std::string&, const PathStamp&, bool& inPlace) {
            ++seen;
            inPlace = true;
            return std::string(idx == 1 ? "recorded digest" : "");
        };
        hooks.digested = [this](const std::string&, const std::string&, std::int64_t) { ++seen; };
        DigestAheadLimits limits = Tight();
        limits.maxFiles = 4;
        limits.maxBytes = 1 << 20;
        ahead = std::make_unique<DigestAhead>(
            2,
            [this](std::int32_t i) -> const std::string& { return paths[static_cast<std::size_t>(i - 1)]; },
            limits, hooks);
        for (int wait = 0; wait < 400 && seen.load() < 3; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    test::TempDir tmp;
    const std::vector<std::string> paths = {tmp.Path() + "/reused", tmp.Path() + "/read"};
    std::atomic<int> seen{0};
    std::unique_ptr<DigestAhead> ahead;
};

// What a helper found out stands only while the file is in the state the helper saw: one written
// after that is left to the loop, whether its digest was to be reused or had been computed.
TEST_F(HelperSawTwoFiles, AFileWrittenAfterTheHelperSawItIsLeftToTheLoop) {
    Start("old", "old");
    ASSERT_EQ(seen.load(), 3);
    for (const std::string& path : paths)
        WriteFile(path, "new content");
    EXPECT_TRUE(ahead->Examine(1, paths[0]).md5.empty());
    EXPECT_TRUE(ahead->Examine(2, paths[1]).md5.empty());
    EXPECT_EQ(ahead->GetCounts().stale, 2);
    EXPECT_EQ(ahead->GetCounts().used, 0);
}

// Unchanged, the helper's stamp and its digest come to the loop together.
TEST_F(HelperSawTwoFiles, AnUnchangedFileComesWithTheHelpersStamp) {
    Start("kept", "read here");
    ASSERT_EQ(seen.load(), 3);
    PathStamp now;
    const DigestAhead::Found reused = ahead->Examine(1, paths[0]);
    ASSERT_TRUE(PathStampOf(paths[0], now));
    EXPECT_EQ(reused.md5, "recorded digest");
    EXPECT_TRUE(reused.reused);
    EXPECT_TRUE(reused.storedInPlace);
    EXPECT_EQ(reused.seen, now);
    const DigestAhead::Found read = ahead->Examine(2, paths[1]);
    ASSERT_TRUE(PathStampOf(paths[1], now));
    EXPECT_EQ(read.md5, Md5Of("read here"));
    EXPECT_FALSE(read.reused);
    EXPECT_EQ(read.seen, now);
}

// On a source disk that seeks, a file whose pages are in memory is read by any helper at once, and
// only one that must come from the disk waits for a turn there; a disk that does not seek has no
// turns. The kernel's answer is injected, so that the decision is seen whatever this machine's
// disks report and whatever its page cache holds.
TEST_F(DigestAheadTest, OnlyFilesNotInMemoryWaitForTheirTurnAtADiskThatSeeks) {
    for (int i = 0; i < 12; ++i)
        WriteFile(source + "/f" + std::to_string(i),
                  std::string(5000 + static_cast<std::size_t>(i), 'a' + i));
    struct Case {
        const char* disks;
        Residency answer;
        bool turns;
    };
    for (const Case c :
         {Case{"seeking", Residency::kNotInMemory, true}, Case{"seeking", Residency::kUnknown, true},
          Case{"seeking", Residency::kInMemory, false}, Case{"solid", Residency::kNotInMemory, false}}) {
        SCOPED_TRACE(::testing::Message() << c.disks << " " << static_cast<int>(c.answer));
        Wipe();
        test::ScopedEnv disks("ARK_DISKS", c.disks);
        ResidencyAnswerScope answer(c.answer);
        // The loop waits at its first file until the helpers have read the other eleven, so that
        // what they counted never depends on which side got to a file first.
        ReadsOf reads(source);
        bool waited = false, helpersRead = false;
        checkpoint = [&] {
            if (waited || errors.CurrentOperation() != "Make backup")
                return;
            waited = true;
            helpersRead = reads.WaitFor(11);
        };
        Recorder events;
        ASSERT_EQ(Run(Wide(), events), BackupOutcome::Completed);
        checkpoint = nullptr;
        ASSERT_TRUE(helpersRead);
        EXPECT_EQ(FileRows().size(), 12u);
        const DigestAhead::Counts counts = backup->DigestAheadCounts();
        EXPECT_GT(counts.fromDisk + counts.inMemory, 0);
        EXPECT_EQ(counts.fromDisk > 0, c.turns);
        EXPECT_EQ(counts.inMemory > 0, !c.turns);
    }
}

}  // namespace
}  // namespace ark
