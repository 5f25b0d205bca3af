/*
 * Exercises CFileFind against real entries made in a temporary folder for each test. FindFile
 * starts a search and already stands on the first match, the getters describe the current entry,
 * and FindNextFile moves on until it returns false, so the loops here are do/while loops entered
 * only after FindFile succeeds. One finder may run several searches in a row, and FindClose
 * empties what the getters report. The tests cover names, paths, attribute words, sizes, times and
 * identities, and check several of them against what stat or FileAttributes says of the same
 * entry.
 */
#include "backup/file_find.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "platform/file_attributes.h"
#include "test_support.h"

namespace ark {
namespace {

using test::TempDir;
using test::WriteFile;

// Every entry of one search: name -> attribute word.
std::map<std::string, std::uint32_t> ListAll(CFileFind& finder, const std::string& pattern) {
    // Keyed by name, so a name reported twice would collapse into one entry. When FindFile finds
    // nothing the map stays empty.
    std::map<std::string, std::uint32_t> entries;
    if (finder.FindFile(pattern)) {
        do {
            entries[finder.GetFileName()] = finder.GetAttributes();
        } while (finder.FindNextFile());
    }
    return entries;
}

// Names are compared byte for byte: a line break, outer blanks and bytes that are not valid UTF-8
// must come back unchanged.
TEST(FileFindTest, ListsEveryNameExactlyWithTheDotsEntries) {
    TempDir tmp;
    const std::set<std::string> names = {"plain",           "Bob's file.txt",  " notes.txt ",   "line\nbreak",
                                         "caf\xC3\xA9.doc", "bad\xFF\xFEutf8", "archive.tar.gz"};
    for (const std::string& name : names)
        WriteFile(tmp / name, "x");

    CFileFind finder;
    auto entries = ListAll(finder, tmp.Path() + "/*.*");
    EXPECT_TRUE(entries.count(".") && entries.count(".."));
    // The dots are taken out so that the rest can be compared with the created names as equal
    // sets, which catches missing and extra names alike.
    entries.erase(".");
    entries.erase("..");
    std::set<std::string> found;
    for (const auto& [name, attributes] : entries)
        found.insert(name);
    // "*.*" matches names without a dot too, and blanks around a name are part of it.
    EXPECT_EQ(found, names);

    // "*" is the same listing; a trailing separator and an empty last component mean "*.*".
    EXPECT_EQ(ListAll(finder, tmp.Path() + "/*").size(), names.size() + 2);
    // The 7 created names plus "." and ".." make 9 entries.
    EXPECT_EQ(ListAll(finder, tmp.Path() + "/").size(), names.size() + 2);
}

TEST(FileFindTest, NamesAndPathsOfTheEntry) {
    TempDir tmp;
    WriteFile(tmp / "archive.tar.gz", "abc");
    CFileFind finder;
    // The wildcard is tested against the whole name, so "*.gz" admits "archive.tar.gz" although it
    // holds two dots.
    ASSERT_TRUE(finder.FindFile(tmp.Path() + "/*.gz"));
    EXPECT_EQ(finder.GetFileName(), "archive.tar.gz");
    EXPECT_EQ(finder.GetRoot(), tmp.Path() + "/");
    EXPECT_EQ(finder.GetFilePath(), tmp.Path() + "/archive.tar.gz");
    EXPECT_EQ(finder.GetFileURL(), "file://" + tmp.Path() + "/archive.tar.gz");
    // Only the last extension is cut off, hence "archive.tar" and not "archive".
    EXPECT_EQ(finder.GetFileTitle(), "archive.tar");
    // There is no short name to report, so GetShortName is empty while GetShortPath falls back to
    // the full path.
    EXPECT_EQ(finder.GetShortName(), "");
    EXPECT_EQ(finder.GetShortPath(), tmp.Path() + "/archive.tar.gz");
    EXPECT_FALSE(finder.FindNextFile());  // the filter admits only one name

    // A last component without wildcards finds that one entry.
    WriteFile(tmp / "README", "r");
    // The finder is used again without FindClose: a new FindFile replaces the finished search.
    ASSERT_TRUE(finder.FindFile(tmp.Path() + "/README"));
    EXPECT_EQ(finder.GetFileTitle(), "README");
    EXPECT_EQ(finder.GetLength64(), 1u);
    EXPECT_FALSE(finder.FindNextFile());

    // Closing drops the root as well, and a later FindNextFile returns false instead of resuming.
    finder.FindClose();
    EXPECT_FALSE(finder.IsOpen());
    EXPECT_EQ(finder.GetRoot(), "");
    EXPECT_FALSE(finder.FindNextFile());
}

TEST(FileFindTest, RelativePatternGetsAFullRoot) {
    TempDir tmp;
    WriteFile(tmp / "sub/f.txt", "x");
    const std::string cwd = std::filesystem::current_path();
    std::filesystem::current_path(tmp.Path());
    CFileFind finder;
    const bool found = finder.FindFile("sub/*.txt");
    const std::string root = finder.GetRoot();
    // The working folder belongs to the whole process, so it is put back before the first ASSERT,
    // which would leave the function on failure. The results are held in locals until then.
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(found);
    EXPECT_EQ(root, tmp.Path() + "/sub/");
}

TEST(FileFindTest, NothingToFind) {
    TempDir tmp;
    CFileFind finder;
    // Three ways to find nothing: the folder is missing, no name matches the wildcard, or the
    // single named entry is absent. FindNextFile after such a failure is false too.
    EXPECT_FALSE(finder.FindFile(tmp / "missing/*.*"));
    EXPECT_FALSE(finder.IsOpen());
    EXPECT_FALSE(finder.FindFile(tmp / "*.none"));
    EXPECT_FALSE(finder.FindFile(tmp / "absent"));
    EXPECT_FALSE(finder.FindNextFile());
}

TEST(FileFindTest, AttributesWithPosixMeanings) {
    TempDir tmp;
    WriteFile(tmp / "file", "x");
    WriteFile(tmp / ".hidden", "x");
    std::filesystem::create_directory(tmp / "dir");
    std::filesystem::create_directory(tmp / ".hiddendir");
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink(tmp / "nowhere", tmp / "dangling");
    std::filesystem::create_directory_symlink(tmp / "dir", tmp / "dirlink");
    std::filesystem::create_symlink(tmp / "file", tmp / "filelink");

    struct Case {
        const char* name;
        bool directory, hidden, system, archived;
    };
    // A link takes the attributes of its target: dirlink reads as a directory and filelink as
    // archived. With no target to ask, dangling counts as system, like the FIFO. The two dots are
    // directories but not hidden, in spite of their leading dot.
    const Case cases[] = {
        {"file", false, false, false, true},    {".hidden", false, true, false, true},
        {"dir", true, false, false, false},     {".hiddendir", true, true, false, false},
        {"fifo", false, false, true, false},    {"dangling", false, false, true, false},
        {"dirlink", true, false, false, false}, {"filelink", false, false, false, true},
        {".", true, false, false, false},       {"..", true, false, false, false},
    };
    CFileFind finder;
    std::map<std::string, bool> seen;
    ASSERT_TRUE(finder.FindFile(tmp / "*.*"));
    do {
        for (const Case& c : cases) {
            if (finder.GetFileName() != c.name)
                continue;
            // Noted so that the count at the end fails if an entry of the table was never listed;
            // otherwise its checks would be skipped silently.
            seen[c.name] = true;
            SCOPED_TRACE(c.name);
            EXPECT_EQ(finder.IsDirectory(), c.directory);
            EXPECT_EQ(finder.IsHidden(), c.hidden);
            EXPECT_EQ(finder.IsSystem(), c.system);
            EXPECT_EQ(finder.IsArchived(), c.archived);
            EXPECT_EQ(finder.MatchesMask(kAttrDirectory), c.directory);
            EXPECT_EQ(finder.IsDots(), std::string(c.name) == "." || std::string(c.name) == "..");
            EXPECT_FALSE(finder.IsCompressed() || finder.IsTemporary() || finder.IsNormal());
            // The word agrees with the platform's definition of the same entry.
            if (!finder.IsDots()) {
                EXPECT_EQ(finder.GetAttributes(), FileAttributes(finder.GetFilePath(), finder.GetFileName()));
            }
        }
    } while (finder.FindNextFile());
    EXPECT_EQ(seen.size(), std::size(cases));
}

TEST(FileFindTest, ReadOnlyFollowsWritePermission) {
    // Root passes write checks whatever the mode bits say, so the expectation below would not hold
    // for it.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root may write every file";
    TempDir tmp;
    WriteFile(tmp / "ro", "x");
    std::filesystem::permissions(tmp / "ro", std::filesystem::perms::owner_read);
    CFileFind finder;
    ASSERT_TRUE(finder.FindFile(tmp / "ro"));
    EXPECT_TRUE(finder.IsReadOnly());
}

TEST(FileFindTest, SizesBeyondFourGigabytes) {
    TempDir tmp;
    const std::uint64_t size = (5ull << 30) + 123;  // sparse: nothing is written
    {
        const int fd = ::open((tmp / "big").c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        ::close(fd);
    }
    CFileFind finder;
    ASSERT_TRUE(finder.FindFile(tmp / "big"));
    EXPECT_EQ(finder.GetLength64(), size);
    // GetLength keeps only the low 32 bits: 5 GiB + 123 less 4 GiB leaves 1 GiB + 123, that is
    // 1073741947.
    EXPECT_EQ(finder.GetLength(), static_cast<std::int32_t>((1u << 30) + 123));
}

// Restores the time zone of the process after a test has pinned one.
struct PinnedZone {
    // The member env is initialised before this body runs, so tzset reads the zone just given.
    explicit PinnedZone(const char* zone) : env("TZ", zone) { ::tzset(); }
    ~PinnedZone() { ::tzset(); }
    test::ScopedEnv env;
};

TEST(FileFindTest, TimesAreLocal) {
    TempDir tmp;
    // POSIX zone strings count the offset westward, so the minus sign means east of UTC.
    PinnedZone zone("XYZ-3");  // three hours east of UTC, no daylight saving
    WriteFile(tmp / "f", "x");
    const std::time_t write = 1700000000;  // 14/11/2023 22:13:20 UTC
    const std::time_t access = 1600000000;
    // utimensat takes the access time first and the write time second. The write time also gets
    // 5000000 ns, to show that the tick words keep fractions of a second.
    const timespec times[2] = {{access, 0}, {write, 5000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (tmp / "f").c_str(), times, 0), 0);

    CFileFind finder;
    ASSERT_TRUE(finder.FindFile(tmp / "f"));
    // The time_t getters give plain UTC seconds; only the High/Low tick words checked further down
    // are shifted to local time.
    EXPECT_EQ(finder.GetLastWriteTime(), std::optional<std::time_t>(write));
    EXPECT_EQ(finder.GetLastAccessTime(), std::optional<std::time_t>(access));
    // utimensat cannot set a creation time, so only its presence is checked here, and its ticks
    // are later compared with this same value.
    ASSERT_TRUE(finder.GetCreationDate().has_value());

    // Expected ticks of 100 ns: seconds are shifted by 3 hours (10800 s) and scaled by 10000000,
    // then nsec / 100 and a fixed offset are added. For the write time, 1700010800 s and 50000
    // ticks give 133444844000050000.
    const auto local = [](std::time_t t, long nsec) {
        return static_cast<std::uint64_t>(t + 3 * 3600) * 10000000ull + nsec / 100 + 116444736000000000ull;
    };
    const std::uint64_t writeTicks =
        (static_cast<std::uint64_t>(finder.GetLastWriteTimeHigh()) << 32) | finder.GetLastWriteTimeLow();
    const std::uint64_t accessTicks =
        (static_cast<std::uint64_t>(finder.GetLastAccessTimeHigh()) << 32) | finder.GetLastAccessTimeLow();
    EXPECT_EQ(writeTicks, local(write, 5000000));
    EXPECT_EQ(accessTicks, local(access, 0));
    const std::uint64_t creationTicks =
        (static_cast<std::uint64_t>(finder.GetCreationDateHigh()) << 32) | finder.GetCreationDateLow();
    // GetCreationDate holds whole seconds only, so both sides are divided down to seconds before
    // they are compared.
    EXPECT_EQ(creationTicks / 10000000ull, local(*finder.GetCreationDate(), 0) / 10000000ull);
}

// What the scan needs to recognise a folder it has entered: the entry's identity (links followed),
// whether the entry is itself a link, and the identity of the folder searched.
TEST(FileFindTest, IdentitiesAndLinks) {
    TempDir tmp;
    WriteFile(tmp / "dir/inside", "x");
    std::filesystem::create_directory_symlink(tmp / "dir", tmp / "link");
    std::filesystem::create_symlink(tmp / "gone", tmp / "dangling");
    // stat follows links, and device plus inode number form the identity expected from the finder.
    struct stat dir {};
    ASSERT_EQ(::stat((tmp / "dir").c_str(), &dir), 0);
    struct stat root {};
    ASSERT_EQ(::stat(tmp.Path().c_str(), &root), 0);

    CFileFind finder;
    std::map<std::string, std::pair<bool, std::optional<FileId>>> seen;
    ASSERT_TRUE(finder.FindFile(tmp.Path() + "/*"));
    const FileId rootId{static_cast<std::uint64_t>(root.st_dev), static_cast<std::uint64_t>(root.st_ino)};
    EXPECT_EQ(finder.GetRootId(), rootId);
    do {
        seen[finder.GetFileName()] = {finder.IsLink(), finder.GetFileId()};
    } while (finder.FindNextFile());

    const FileId dirId{static_cast<std::uint64_t>(dir.st_dev), static_cast<std::uint64_t>(dir.st_ino)};
    EXPECT_EQ(seen["dir"], std::make_pair(false, std::optional<FileId>(dirId)));
    // The link has the same identity as "dir", so only the IsLink flag tells the two apart.
    EXPECT_EQ(seen["link"], std::make_pair(true, std::optional<FileId>(dirId)));
    // A link whose target is gone is still listed as a link, but has no identity.
    EXPECT_EQ(seen["dangling"], std::make_pair(true, std::optional<FileId>()));
    EXPECT_FALSE(seen["."].first);
    // "." is the searched folder itself, so its identity must equal GetRootId.
    EXPECT_EQ(seen["."].second, rootId);
    EXPECT_EQ(FileIdOf(tmp / "link/"), dirId);

    finder.FindClose();
    EXPECT_EQ(finder.GetRootId(), std::nullopt);
    EXPECT_EQ(finder.GetFileId(), std::nullopt);
    EXPECT_FALSE(finder.IsLink());
}

}  // namespace
}  // namespace ark
