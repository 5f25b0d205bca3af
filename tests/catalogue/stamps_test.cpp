/*
 * Exercises the stamps that let a file's recorded digest be used again while its path looks
 * unchanged. The Stamps tests check the comparison rule and read stamps from real entries in a
 * temporary folder. The StampTables tests work on a catalogue in which EnsureStampTables has to
 * run before a StampWriter can record anything. Rows go in through the writer inside a transaction
 * and come back through PreviousStamps or the Load functions. The deletion tests remove Backups
 * rows first, then call the stamp deletions and count what is left.
 */
#include "catalogue/stamps.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace ark {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
// Stands for the start of a run, in nanoseconds like the stamp times, so that ages can be written
// as offsets from it. At 1.7e18 it still fits a signed 64-bit integer, whose limit is about
// 9.2e18.
constexpr std::int64_t kStart = 1'700'000'000 * kSecond;

// Sets neither uid nor gid, so both keep the defaults of PathStamp; a test that needs owners
// assigns them afterwards. Both times are in nanoseconds, and the mode is that of a regular file.
PathStamp Stamp(std::int64_t inode, std::int64_t size, std::int64_t mtime, std::int64_t ctime) {
    PathStamp s;
    s.device = 2049;
    s.inode = inode;
    s.size = size;
    s.mtimeNs = mtime;
    s.ctimeNs = ctime;
    s.mode = 0100644;
    return s;
}

TEST(Stamps, ReuseNeedsEqualSettledStamps) {
    const PathStamp recorded = Stamp(10, 500, kStart - 60 * kSecond, kStart - 30 * kSecond);
    // Works on a copy, so a case differs from the recorded stamp in the one field its lambda
    // changes and a failure points at that field.
    auto with = [&](auto change) {
        PathStamp s = recorded;
        change(s);
        return s;
    };
    const struct {
        const char* what;
        PathStamp now;
        PathStamp recorded;
        bool reuse;
    } cases[] = {
        {"unchanged", recorded, recorded, true},
        {"another device", with([](PathStamp& s) { s.device += 1; }), recorded, false},
        {"another inode (replaced by a file with the same size and times)",
         with([](PathStamp& s) { s.inode += 1; }), recorded, false},
        {"another size", with([](PathStamp& s) { s.size += 1; }), recorded, false},
        {"modification time moved by 1 ns", with([](PathStamp& s) { s.mtimeNs += 1; }), recorded, false},
        {"change time moved by 1 ns", with([](PathStamp& s) { s.ctimeNs += 1; }), recorded, false},
        {"only the mode differs", with([](PathStamp& s) { s.mode = 0100600; }), recorded, true},
        // Written in the last two seconds before the recording run began: a second write within
        // the same coarse clock tick would have left the same stamp.
        {"racy modification time", Stamp(10, 500, kStart - kSecond, kStart - 30 * kSecond),
         Stamp(10, 500, kStart - kSecond, kStart - 30 * kSecond), false},
        {"racy change time", Stamp(10, 500, kStart - 60 * kSecond, kStart - kSecond),
         Stamp(10, 500, kStart - 60 * kSecond, kStart - kSecond), false},
        {"times after the run began", Stamp(10, 500, kStart + kSecond, kStart + kSecond),
         Stamp(10, 500, kStart + kSecond, kStart + kSecond), false},
        {"settled exactly two seconds before", Stamp(10, 500, kStart - 2 * kSecond, kStart - 2 * kSecond),
         Stamp(10, 500, kStart - 2 * kSecond, kStart - 2 * kSecond), true},
    };
    // The racy cases pass the same stamp twice, so a plain comparison would accept them and it is
    // the age rule that refuses. Against kStart, a time one second earlier is too fresh, while one
    // exactly two seconds earlier counts as settled: the boundary itself allows reuse.
    for (const auto& c : cases)
        EXPECT_EQ(StampsAllowReuse(c.now, c.recorded, kStart), c.reuse) << c.what;
}

TEST(Stamps, StampOfPathFollowsTheFile) {
    test::TempDir dir;
    test::WriteFile(dir / "a", "12345");
    PathStamp a;
    ASSERT_TRUE(PathStampOf(dir / "a", a));
    EXPECT_EQ(a.size, 5);
    EXPECT_GT(a.inode, 0);
    EXPECT_GT(a.ctimeNs, 0);
    PathStamp again;
    ASSERT_TRUE(PathStampOf(dir / "a", again));
    EXPECT_EQ(again, a);
    test::WriteFile(dir / "a", "54321");  // same size, rewritten: the change time moves
    ASSERT_TRUE(PathStampOf(dir / "a", again));
    // The size is 5 before and after, so a check by size alone would take the rewritten file for
    // the old one.
    EXPECT_NE(again.ctimeNs, a.ctimeNs);
    EXPECT_FALSE(PathStampOf(dir / "missing", again));
}

// A catalogue with the store's Backups table (stamp tables are created by the code under test).
class StampTables : public ::testing::Test {
  protected:
    // Leaves the stamp tables out on purpose: tests can then start from a catalogue without them,
    // from an older Stamps table, or from the tables EnsureStampTables makes.
    void SetUp() override {
        ASSERT_TRUE(db_.Connect(dir_ / "Backup.db", true));
        Sql("CREATE TABLE Backups (bid INTEGER PRIMARY KEY, source TEXT, datebk DATETIME);");
        Sql("CREATE TABLE Files (fid INTEGER PRIMARY KEY, bid INTEGER, md5 TEXT, path TEXT, file TEXT, "
            "backup "
            "TEXT, size TEXT, filedate DATETIME);");
        Sql("CREATE INDEX IDX_Files_2 ON Files (bid, path);");
    }
    // The ASSERT leaves this helper and not the calling test, which goes on with its next
    // statement after a failed SQL command.
    void Sql(const std::string& sql) {
        db_.Reset();
        db_.SetAction(kActionRaw);
        const Status ran = db_.Exec(sql);
        ASSERT_TRUE(ran) << ran.message() << " in " << sql;
    }
    // Gives the first column of the first data row, which sits at index 1 of the result. With no
    // such row it gives "?", which fails the caller's comparison instead of reading past the end.
    std::string Count(const std::string& sql) {
        db_.Reset();
        db_.SetAction(kActionRaw);
        db_.Exec(sql);
        return db_.Result().size() > 1 ? db_.Result()[1][0] : "?";
    }
    // A run of `source` with the given files (path, stamp, digest), inside one transaction.
    std::int32_t Run(const std::string& source,
                     const std::vector<std::tuple<std::string, PathStamp, std::string>>& files,
                     bool withStamps = true) {
        Sql("INSERT INTO Backups (source, datebk) VALUES ('" + source + "', '01/01/2024 00:00:00');");
        // Has to be read before the writer inserts anything, because the last row id moves with
        // later inserts.
        const std::int32_t bid = db_.LastRowID();
        if (!withStamps)
            return bid;
        db_.Begin();
        // The start time grows with the bid, so runs can be told apart by it: run 3 starts at
        // kStart plus 3 seconds. Stamps dated 60 seconds before kStart are therefore settled for
        // all of these runs.
        StampWriter writer(db_, bid, kStart + bid * kSecond);
        EXPECT_TRUE(writer.Ok()) << writer.Error();
        for (const auto& [path, stamp, md5] : files)
            EXPECT_TRUE(writer.Add(path, stamp, md5)) << writer.Error();
        db_.Commit();
        return bid;
    }

    test::TempDir dir_;
    ADOSQLite db_;
};

// `text` as an SQL literal's contents.
std::string SqlQuote(const std::string& text) {
    // Adds no outer quotes; the caller's SQL supplies them. For example, it's becomes it''s.
    std::string quoted;
    for (const char c : text)
        quoted += c == '\'' ? std::string("''") : std::string(1, c);
    return quoted;
}

const std::string kMd5A = "0123456789abcdef0123456789abcdef";
const std::string kMd5B = "fedcba9876543210fedcba9876543210";

// Loading and both deletions must succeed while the stamp tables are absent, so a catalogue
// without them is treated as having no stamps and not as an error.
TEST_F(StampTables, OldCatalogueHasNoStampsUntilCreated) {
    PreviousStamps previous;
    EXPECT_TRUE(previous.Load(db_, "/src", 1));
    EXPECT_TRUE(previous.Empty());
    EXPECT_TRUE(DeleteRunStamps(db_, 1));
    EXPECT_TRUE(DeleteOrphanStamps(db_));
    ASSERT_TRUE(EnsureStampTables(db_));
    ASSERT_TRUE(EnsureStampTables(db_));  // a second time changes nothing
    EXPECT_EQ(Count("SELECT count(*) FROM Stamps"), "0");
    EXPECT_EQ(Count("SELECT count(*) FROM RunStamps"), "0");
}

TEST_F(StampTables, LatestEarlierRunOfTheSameSourceIsLoaded) {
    ASSERT_TRUE(EnsureStampTables(db_));
    const PathStamp old = Stamp(10, 500, kStart - 60 * kSecond, kStart - 60 * kSecond);
    const PathStamp other = Stamp(11, 7, kStart - 60 * kSecond, kStart - 60 * kSecond);
    // Holds an apostrophe and two bytes that are not valid UTF-8: paths must come back from the
    // catalogue byte for byte, or the lookup further down finds nothing.
    const std::string odd = "/src/it's \xff\xfe odd";
    Run("/src", {{"/src/a", old, kMd5A}});
    Run("/other", {{"/src/a", other, kMd5B}});
    // The bids run 1, 2, 3, so this run is 3. It records /src/a under kMd5B where run 1 had kMd5A,
    // which shows later which of the two runs was loaded.
    const std::int32_t latest = Run("/src", {{"/src/a", old, kMd5B},
                                             {odd, other, kMd5A},
                                             {"/src/empty", Stamp(12, 0, 0, 0), ""},
                                             {"/src/folder", Stamp(13, 4096, 0, 0), ""}});
    Run("/src", {}, false);  // a run from before stamps: passed over
    const std::int32_t current = Run("/src", {}, false);

    PreviousStamps previous;
    // The current run is 5 and run 4 has no stamps, so the search goes back to run 3. Run 2 is
    // nearer than run 1 but belongs to another source.
    ASSERT_TRUE(previous.Load(db_, "/src", current));
    EXPECT_EQ(previous.Bid(), latest);
    EXPECT_EQ(previous.RunStartNs(), kStart + latest * kSecond);
    EXPECT_EQ(previous.Size(), 2u);  // rows without a digest are of no use for reuse
    EXPECT_EQ(previous.ReusableDigest("/src/a", old), kMd5B);
    EXPECT_EQ(previous.ReusableDigest(odd, other), kMd5A);
    EXPECT_EQ(previous.ReusableDigest("/src/a", other), "");  // the stamp differs
    EXPECT_EQ(previous.ReusableDigest("/src/b", old), "");    // no such path
    // The stamp equals the recorded one, yet the row was written without a digest, so there is
    // nothing to reuse.
    EXPECT_EQ(previous.ReusableDigest("/src/empty", Stamp(12, 0, 0, 0)), "");

    PreviousStamps forOther;
    ASSERT_TRUE(forOther.Load(db_, "/other", current));
    // The same path and stamp gave no digest under /src, so lookups depend on the source that was
    // loaded.
    EXPECT_EQ(forOther.ReusableDigest("/src/a", other), kMd5B);
    PreviousStamps none;
    ASSERT_TRUE(none.Load(db_, "/nowhere", current));
    EXPECT_TRUE(none.Empty());
}

TEST_F(StampTables, DeletionsKeepStampsInStepWithRuns) {
    ASSERT_TRUE(EnsureStampTables(db_));
    const PathStamp s = Stamp(10, 500, 0, 0);
    const std::int32_t first = Run("/src", {{"/src/a", s, kMd5A}, {"/src/b", s, kMd5B}});
    const std::int32_t second = Run("/src", {{"/src/a", s, kMd5A}});
    const std::int32_t third = Run("/other", {{"/o/a", s, kMd5A}});

    // Purge of one run.
    Sql("DELETE FROM Backups WHERE bid = " + std::to_string(first));
    // Four stamps were written, two of them by the first run, so two must remain: one for the
    // second run and one for the third.
    ASSERT_TRUE(DeleteRunStamps(db_, first));
    EXPECT_EQ(Count("SELECT count(*) FROM Stamps WHERE bid = " + std::to_string(first)), "0");
    EXPECT_EQ(Count("SELECT count(*) FROM RunStamps WHERE bid = " + std::to_string(first)), "0");
    EXPECT_EQ(Count("SELECT count(*) FROM Stamps"), "2");

    // Runs deleted in bulk (a removed source), then the stamps that no run owns any more.
    Sql("DELETE FROM Backups WHERE source = '/other'");
    ASSERT_TRUE(DeleteOrphanStamps(db_));
    // group_concat lists the bid of every remaining row, so a leftover stamp of another run would
    // show up as a second number and fail the comparison.
    EXPECT_EQ(Count("SELECT group_concat(bid) FROM Stamps"), std::to_string(second));
    EXPECT_EQ(Count("SELECT group_concat(bid) FROM RunStamps"), std::to_string(second));
    (void)third;

    // With the purged run gone, the next run of the source finds the one left.
    PreviousStamps previous;
    // No Backups row has this bid. It serves as an upper limit, below which the newest stamped run
    // of the source is picked.
    ASSERT_TRUE(previous.Load(db_, "/src", second + 10));
    EXPECT_EQ(previous.Bid(), second);
}

TEST_F(StampTables, WriterRefusesAfterFailure) {
    // Without the tables nothing can be recorded, and the writer says so instead of losing rows.
    StampWriter writer(db_, 1, kStart);
    EXPECT_FALSE(writer.Ok());
    EXPECT_FALSE(writer.Error().empty());
    EXPECT_FALSE(writer.Add("/src/a", Stamp(1, 1, 0, 0), kMd5A));
}

// A store whose Stamps table predates owners and other entries: its rows read with no owner, it
// gets the new columns on its next run, and a folder's other entries are found among its files.
TEST_F(StampTables, AnOlderStampsTableGainsTheNewColumns) {
    Sql("CREATE TABLE Stamps (bid INTEGER, path TEXT, device INTEGER, inode INTEGER, size INTEGER, "
        "mtime_ns INTEGER, ctime_ns INTEGER, mode INTEGER, md5 TEXT);");
    // The mode 33188 is octal 0100644, a regular file, which is why the search for other entries
    // below returns nothing.
    Sql("INSERT INTO Stamps VALUES (1, '/src/old', 1, 2, 3, 4, 5, 33188, NULL);");
    std::vector<RecordedStamp> rows;
    ASSERT_TRUE(LoadRunStamps(db_.Handle(), 1, rows));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].stamp.uid, -1);
    EXPECT_EQ(rows[0].stamp.size, 3);
    // The vector still holds the row loaded above, so finding it empty also shows that loading
    // replaces its contents and does not append.
    ASSERT_TRUE(LoadOtherEntries(db_.Handle(), 1, "/src/", false, rows));
    EXPECT_TRUE(rows.empty());

    ASSERT_TRUE(EnsureStampTables(db_));
    // Covers a symbolic link, a character device, a link one folder deeper and a regular file. The
    // first three count as other entries and are told from the file by the type bits of their
    // mode.
    PathStamp link = Stamp(20, 5, kStart, kStart);
    link.mode = 0120777;
    link.uid = 1000;
    link.gid = 100;
    PathStamp device = Stamp(21, 0, kStart, kStart);
    device.mode = 020620;
    PathStamp deeper = link;
    PathStamp file = Stamp(22, 5, kStart, kStart);
    db_.Begin();
    StampWriter writer(db_, 2, kStart);
    ASSERT_TRUE(writer.Ok()) << writer.Error();
    // The members are filled in the order target, rdev, xattrs, holes. A link is recorded with its
    // target and a device with its number; both are added without a digest.
    const EntryDetail target{"../it's there", 0, {}, {}}, number{"", 0x0103, {}, {}};
    EXPECT_TRUE(writer.Add("/src/link", link, "", &target));
    EXPECT_TRUE(writer.Add("/src/null", device, "", &number));
    EXPECT_TRUE(writer.Add("/src/sub/link", deeper, "", &target));
    EXPECT_TRUE(writer.Add("/src/file", file, kMd5A));
    db_.Commit();

    // With false the search stays in /src/ itself, leaving out /src/sub/link; with true it goes
    // into subfolders and finds three. The regular file appears in neither, but LoadRunStamps
    // counts it as the fourth row.
    ASSERT_TRUE(LoadOtherEntries(db_.Handle(), 2, "/src/", false, rows));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].path, "/src/link");
    EXPECT_EQ(rows[0].detail.target, "../it's there");
    EXPECT_EQ(rows[0].stamp.uid, 1000);
    EXPECT_EQ(rows[0].stamp.gid, 100);
    EXPECT_EQ(rows[1].path, "/src/null");
    EXPECT_EQ(rows[1].detail.rdev, 0x0103);
    ASSERT_TRUE(LoadOtherEntries(db_.Handle(), 2, "/src/", true, rows));
    EXPECT_EQ(rows.size(), 3u);
    ASSERT_TRUE(LoadRunStamps(db_.Handle(), 2, rows));
    EXPECT_EQ(rows.size(), 4u);
}

TEST(Stamps, EntryStampOfAnEntryNeverFollowsIt) {
    test::TempDir dir;
    test::WriteFile(dir / "file", "12345");
    // Names nothing that exists, so following the link would fail. Its 300 characters must also
    // come back whole.
    const std::string longTarget(300, 'x');
    ASSERT_EQ(::symlink(longTarget.c_str(), (dir / "link").c_str()), 0);
    PathStamp stamp;
    EntryDetail detail;
    ASSERT_TRUE(EntryStampOf(dir / "link", stamp, detail));
    EXPECT_TRUE(S_ISLNK(stamp.mode));
    EXPECT_TRUE(IsOtherEntry(stamp.mode));
    EXPECT_EQ(detail.target, longTarget);
    // Reuses the detail that still holds the link's target, so a regular file must clear it.
    ASSERT_TRUE(EntryStampOf(dir / "file", stamp, detail));
    EXPECT_FALSE(IsOtherEntry(stamp.mode));
    EXPECT_TRUE(detail.target.empty());
}

// Attribute sets and hole maps are stored once however many stamps share them, read back with each
// stamp, and go with the last run that needs them.
TEST_F(StampTables, SharedValuesAreStoredOnceAndGoWithTheirLastRun) {
    ASSERT_TRUE(EnsureStampTables(db_));
    // Records one run in its own transaction. Its rows share one stamp and one digest, so they
    // differ just in path and detail.
    const auto write = [&](std::int32_t bid, const std::vector<std::pair<std::string, EntryDetail>>& rows) {
        db_.Begin();
        StampWriter writer(db_, bid, kStart);
        ASSERT_TRUE(writer.Ok()) << writer.Error();
        for (const auto& [path, detail] : rows)
            EXPECT_TRUE(writer.Add(path, Stamp(1, 5, kStart, kStart), kMd5A, &detail)) << writer.Error();
        db_.Commit();
    };
    const EntryDetail same{"", 0, "user.a\0\1\0\0\0x", ""}, holes{"", 0, "", "H"};
    Sql("INSERT INTO Backups (source, datebk) VALUES ('/src', '01/01/2024 00:00:00');");
    Sql("INSERT INTO Backups (source, datebk) VALUES ('/src', '02/01/2024 00:00:00');");
    write(1, {{"/src/a", same}, {"/src/b", same}, {"/src/c", holes}});
    write(2, {{"/src/a", same}, {"/src/c", holes}});
    // Five stamps were written but they carry two distinct values, one attribute set and one hole
    // map.
    EXPECT_EQ(Count("SELECT count(*) FROM StampValues"), "2");
    std::vector<RecordedStamp> rows;
    ASSERT_TRUE(LoadRunStamps(db_.Handle(), 1, rows));
    ASSERT_EQ(rows.size(), 3u);
    // Rows come back in path order, so index 1 is /src/b and index 2 is /src/c. In run 2, which
    // has no /src/b, index 1 is /src/c.
    EXPECT_EQ(rows[1].detail.xattrs, same.xattrs);
    EXPECT_EQ(rows[2].detail.holes, "H");

    Sql("DELETE FROM Backups WHERE bid = 1;");
    ASSERT_TRUE(DeleteOrphanStamps(db_));
    // Run 2 still has its attributes and its hole map.
    EXPECT_EQ(Count("SELECT count(*) FROM StampValues"), "2");
    ASSERT_TRUE(LoadRunStamps(db_.Handle(), 2, rows));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].detail.holes, "H");
    Sql("DELETE FROM Backups WHERE bid = 2;");
    ASSERT_TRUE(DeleteOrphanStamps(db_));
    EXPECT_EQ(Count("SELECT count(*) FROM StampValues"), "0");
}

// A file recorded under the digest its stamp vouches for has its stamp keyed to its Files row, which
// holds the path and the digest; every other stamp keeps them in Stamps. Both kinds read back alike.
TEST_F(StampTables, AFileStampLeansOnItsFilesRowAndReadsBackAsBefore) {
    ASSERT_TRUE(EnsureStampTables(db_));
    Sql("INSERT INTO Backups (source, datebk) VALUES ('/src', '01/01/2024 00:00:00');");
    // The change times all differ, so a stamp read back for the wrong path is noticed. All of them
    // lie at least 20 seconds before the run's start and so count as settled.
    const PathStamp a = Stamp(10, 500, kStart - 60 * kSecond, kStart - 50 * kSecond);
    const PathStamp b = Stamp(11, 600, kStart - 60 * kSecond, kStart - 40 * kSecond);
    const PathStamp c = Stamp(12, 700, kStart - 60 * kSecond, kStart - 30 * kSecond);
    const PathStamp empty = Stamp(13, 0, kStart - 60 * kSecond, kStart - 20 * kSecond);
    const std::string odd = "/src/sub/it's odd";
    db_.Begin();
    {
        // The inner block ends the writer's life before the commit, so whatever its destructor
        // does still falls inside the transaction.
        StampWriter writer(db_, 1, kStart);
        ASSERT_TRUE(writer.Ok()) << writer.Error();
        const auto file = [&](const std::string& path, const std::string& md5) {
            // The path column takes the folder with its closing slash, /src/ for /src/a, and the
            // file column the full path. The size of 5 matches none of the stamps, so a size
            // wrongly taken from this row would fail the comparison below.
            Sql("INSERT INTO Files (bid, md5, path, file, size) VALUES (1, '" + md5 + "', '" +
                path.substr(0, path.rfind('/') + 1) + "', '" + SqlQuote(path) + "', 5);");
            writer.FileRecorded(path, md5);
        };
        file("/src/a", kMd5A);
        file(odd, kMd5B);
        file("/src/b", kMd5A);  // changed while it was read: its stamp vouches for no digest
        file("/src/c", kMd5A);  // its stamp comes with another digest than the row's
        EXPECT_TRUE(writer.Add("/src/a", a, kMd5A));
        EXPECT_TRUE(writer.Add(odd, c, kMd5B));
        EXPECT_TRUE(writer.Add("/src/b", b, ""));
        EXPECT_TRUE(writer.Add("/src/c", c, kMd5B));
        EXPECT_TRUE(writer.Add("/src/empty", empty, ""));
    }
    db_.Commit();
    EXPECT_EQ(Count("SELECT count(*) FROM FileStamps"), "2");
    // The dash marks a NULL digest: an empty digest is stored as NULL, not as empty text.
    EXPECT_EQ(Count("SELECT group_concat(path || ':' || ifnull(md5, '-'), ' ') FROM Stamps"),
              "/src/b:- /src/c:" + kMd5B + " /src/empty:-");

    std::vector<RecordedStamp> rows;
    ASSERT_TRUE(LoadRunStamps(db_.Handle(), 1, rows));
    ASSERT_EQ(rows.size(), 5u);
    // In path order across both tables, so the two FileStamps rows come first and last with the
    // Stamps rows between them.
    const std::vector<std::pair<std::string, PathStamp>> expected = {
        {"/src/a", a}, {"/src/b", b}, {"/src/c", c}, {"/src/empty", empty}, {odd, c}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(rows[i].path, expected[i].first);
        EXPECT_EQ(rows[i].stamp, expected[i].second) << rows[i].path;
    }

    Sql("INSERT INTO Backups (source, datebk) VALUES ('/src', '02/01/2024 00:00:00');");
    PreviousStamps previous;
    ASSERT_TRUE(previous.Load(db_, "/src", 2));
    // Counts /src/a, the odd path and /src/c. The other two stamps have no digest to offer.
    EXPECT_EQ(previous.Size(), 3u);
    EXPECT_EQ(previous.ReusableDigest("/src/a", a), kMd5A);
    EXPECT_EQ(previous.ReusableDigest(odd, c), kMd5B);
    EXPECT_EQ(previous.ReusableDigest("/src/c", c), kMd5B);
    EXPECT_EQ(previous.ReusableDigest("/src/b", b), "");

    std::map<std::string, std::int64_t> times;
    ASSERT_TRUE(LoadStampTimes(db_.Handle(), 1, "/src/", false, times));
    // Unlike LoadOtherEntries, this covers regular files: the four directly in /src/ are counted
    // and the one in /src/sub/ is not.
    EXPECT_EQ(times.size(), 4u);
    EXPECT_EQ(times["/src/a"], a.mtimeNs);
    ASSERT_TRUE(LoadStampTimes(db_.Handle(), 1, "/src/sub/", true, times));
    EXPECT_EQ(times, (std::map<std::string, std::int64_t>{{odd, c.mtimeNs}}));

    // A purged run's file stamps go with it; the compaction's sweep takes those of runs deleted in bulk.
    Sql("DELETE FROM Backups WHERE bid = 1;");
    // One call must clear both tables, two rows from FileStamps and three from Stamps.
    ASSERT_TRUE(DeleteRunStamps(db_, 1));
    EXPECT_EQ(Count("SELECT count(*) FROM FileStamps"), "0");
    EXPECT_EQ(Count("SELECT count(*) FROM Stamps"), "0");
}

}  // namespace
}  // namespace ark
