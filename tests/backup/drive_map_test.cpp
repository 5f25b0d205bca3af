#include "backup/drive_map.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include "backup_fixture.h"
#include "catalogue/database.h"

namespace ark {
namespace {

using test::WriteFile;

class DriveMapTest : public test::StoreFixture {
  protected:
    // The file list of a scan, in its order.
    static std::vector<std::string> Listed(CDriveMap& map) {
        std::vector<std::string> paths;
        for (map.MoveFirst(); !map.Eof(); map.MoveNext())
            paths.push_back(map.FilePath());
        return paths;
    }
    // The file list as names relative to the source.
    std::set<std::string> Relative(CDriveMap& map) const {
        std::set<std::string> names;
        for (const std::string& path : Listed(map))
            names.insert(path.substr(source.size() + 1));
        return names;
    }
    void Make(const std::vector<std::string>& relative) const {
        for (const std::string& r : relative)
            WriteFile(source + "/" + r, "x");
    }
};

TEST_F(DriveMapTest, BreadthFirstOrderAndFolderRecords) {
    Make({"r1", "r2", "a/a1", "a/deep/d1", "b/b1", "b/b2"});
    std::filesystem::create_directories(source + "/empty");

    CDatabase db;
    db.Connect(dbPath);
    CDriveMap map;
    map.SetDatabase(&db);
    map.SetSourcePath(source);
    map.SetBackupID(7);
    map.Exec();

    // Files come folder by folder, in the order the folders were found, the source's first.
    const std::vector<std::string> paths = Listed(map);
    ASSERT_EQ(paths.size(), 6u);
    std::vector<std::string> order = {source + "/"};
    for (const std::string& folder : map.Folders())
        order.push_back(folder + "/");
    std::size_t position = 0;
    for (const std::string& path : paths) {
        const std::string folder = path.substr(0, path.rfind('/') + 1);
        const auto at =
            static_cast<std::size_t>(std::find(order.begin(), order.end(), folder) - order.begin());
        ASSERT_LT(at, order.size()) << path;
        EXPECT_GE(at, position) << path << " came after a later folder's file";
        position = at;
    }
    // A folder is queued only after its parent.
    const auto& folders = map.Folders();
    const auto index = [&](const std::string& f) {
        return std::find(folders.begin(), folders.end(), f) - folders.begin();
    };
    EXPECT_LT(index(source + "/a"), index(source + "/a/deep"));

    // Every folder is recorded with its closing separator, the empty one too, the source first.
    const test::Rows rows = test::Query(dbPath, "SELECT bid, path FROM Paths ORDER BY pid;");
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"7", source + "/"}));
    std::set<std::string> recorded;
    for (const auto& row : rows)
        recorded.insert(row[1]);
    EXPECT_EQ(recorded, (std::set<std::string>{source + "/", source + "/a/", source + "/a/deep/",
                                               source + "/b/", source + "/empty/"}));
}

TEST_F(DriveMapTest, HiddenAndSystemFilters) {
    Make({"visible", ".hidden", ".hiddendir/inside", ".hiddendir/.both"});
    ASSERT_EQ(::mkfifo((source + "/pipe").c_str(), 0600), 0);
    std::filesystem::create_symlink(source + "/nowhere", source + "/dangling");

    struct Case {
        bool hidden, system;
        std::set<std::string> expected;
    };
    const Case cases[] = {
        {false, false, {"visible", ".hiddendir/inside"}},
        {true, false, {"visible", ".hidden", ".hiddendir/inside", ".hiddendir/.both"}},
        {false, true, {"visible", ".hiddendir/inside", "pipe", "dangling"}},
    };
    for (const Case& c : cases) {
        CDriveMap map;
        map.SetSourcePath(source);
        map.SetHidden(c.hidden);
        map.SetSystem(c.system);
        map.Exec();
        EXPECT_EQ(Relative(map), c.expected) << "hidden=" << c.hidden << " system=" << c.system;
    }
}

TEST_F(DriveMapTest, ExcludedFoldersAtAnyDepthWholeNameAnyCase) {
    Make({"top", "CVS/gone", "sub/cvs/gone", "sub/deeper/Tmp/gone", "cvs2/kept", "xcvs/kept", "sub/kept"});
    CDatabase db;
    db.Connect(dbPath);
    CDriveMap map;
    map.SetDatabase(&db);
    map.SetSourcePath(source);
    map.SetBackupID(1);
    map.SetExcludeDirs("cvs tmp");
    map.Exec();
    EXPECT_EQ(Relative(map), (std::set<std::string>{"top", "cvs2/kept", "xcvs/kept", "sub/kept"}));
    // Excluded folders are neither searched nor recorded.
    for (const auto& row : test::Query(dbPath, "SELECT path FROM Paths;")) {
        EXPECT_EQ(row[0].find("/CVS/"), std::string::npos);
        EXPECT_EQ(row[0].find("/cvs/"), std::string::npos);
        EXPECT_EQ(row[0].find("/Tmp/"), std::string::npos);
    }
    EXPECT_EQ(test::Count(dbPath, "Paths"), 5);  // source, sub, sub/deeper, cvs2, xcvs
}

// A name or mask in double quotes is one entry, blanks and all; lists without quoted entries split
// as they always did.
TEST_F(DriveMapTest, QuotedEntriesMayHoldBlanks) {
    Make({"My Music/gone", "My/kept", "Music/kept", "tmp/gone", "say\"cheese/kept", "\"odd/kept", "a.my list",
          "b.list"});
    const std::set<std::string> files = {"a.my list", "b.list"};
    struct Case {
        const char* dirs;
        const char* masks;
        std::set<std::string> expected;  // besides `files` when masks is empty
    };
    const Case cases[] = {
        {"\"My Music\" tmp", "", {"My/kept", "Music/kept", "say\"cheese/kept", "\"odd/kept"}},
        {"tmp \"my music\"", "", {"My/kept", "Music/kept", "say\"cheese/kept", "\"odd/kept"}},
        // Unquoted, the same words are two names.
        {"My Music", "", {"My Music/gone", "tmp/gone", "say\"cheese/kept", "\"odd/kept"}},
        // A quote inside a name, or one that is never closed, is part of the name.
        {"say\"cheese \"odd", "", {"My Music/gone", "My/kept", "Music/kept", "tmp/gone"}},
        {"\"My Music\" tmp say\"cheese \"odd", "\"*.my list\"", {"My/kept", "Music/kept", "b.list"}},
        // Unquoted, "list" is a mask without a dot: it drops every file without an extension.
        {"\"My Music\" tmp say\"cheese \"odd", "*.my list", {"a.my list", "b.list"}},
    };
    for (const Case& c : cases) {
        CDriveMap map;
        map.SetSourcePath(source);
        map.SetExcludeDirs(c.dirs);
        map.SetExcludeFiles(c.masks);
        map.Exec();
        std::set<std::string> expected = c.expected;
        if (*c.masks == '\0')
            expected.insert(files.begin(), files.end());
        EXPECT_EQ(Relative(map), expected) << "folders '" << c.dirs << "' masks '" << c.masks << "'";
    }
}

TEST_F(DriveMapTest, ExtensionMasks) {
    Make({"a.TMP", "b.tst", "c.tmp.txt", "README", "d.", "e.doc"});
    struct Case {
        const char* masks;
        std::set<std::string> expected;
    };
    const Case cases[] = {
        {"*.tmp *.tst", {"c.tmp.txt", "README", "d.", "e.doc"}},
        {"x.tmp", {"b.tst", "c.tmp.txt", "README", "d.", "e.doc"}},
        {".TMP", {"b.tst", "c.tmp.txt", "README", "d.", "e.doc"}},
        // Two blanks give an empty mask: files without an extension (and "d." with an empty one) go.
        {"*.tmp  *.doc", {"b.tst", "c.tmp.txt"}},
        {"tmp", {"a.TMP", "b.tst", "c.tmp.txt", "e.doc"}},
        {"", {"a.TMP", "b.tst", "c.tmp.txt", "README", "d.", "e.doc"}},
    };
    for (const Case& c : cases) {
        CDriveMap map;
        map.SetSourcePath(source);
        map.SetExcludeFiles(c.masks);
        map.Exec();
        EXPECT_EQ(Relative(map), c.expected) << "masks '" << c.masks << "'";
    }
}

TEST_F(DriveMapTest, ResetClearsFiltersAndCountsButKeepsTheSource) {
    Make({"a.tmp", "b.txt"});
    CDriveMap map;
    map.SetSourcePath(source);
    map.SetExcludeFiles("*.tmp");
    map.SetHidden(true);
    map.SetBackupID(3);
    map.Exec();
    EXPECT_EQ(map.FileCount(), 1);
    // Without Reset a second scan appends.
    map.Exec();
    EXPECT_EQ(map.FileCount(), 2);

    map.Reset();
    EXPECT_EQ(map.FileCount(), 0);
    EXPECT_EQ(map.Idx(), 1);
    EXPECT_EQ(map.BackupID(), 0);
    EXPECT_FALSE(map.Hidden());
    EXPECT_EQ(map.SourcePath(), source);
    map.Exec();
    EXPECT_EQ(map.FileCount(), 2);  // the mask is off again
}

TEST_F(DriveMapTest, CursorEdges) {
    CDriveMap empty;
    empty.SetSourcePath(source);
    empty.Exec();
    empty.MoveFirst();
    EXPECT_TRUE(empty.Eof());
    EXPECT_EQ(empty.Idx(), 0);
    EXPECT_EQ(empty.FilePath(), "");

    Make({"one", "two"});
    CDriveMap map;
    map.SetSourcePath(source);
    map.Exec();
    map.MoveFirst();
    EXPECT_FALSE(map.Eof());
    map.MoveNext();
    map.MoveNext();
    map.MoveNext();  // no further than FileCount + 1
    EXPECT_EQ(map.Idx(), 3);
    EXPECT_TRUE(map.Eof());
    EXPECT_EQ(map.Idx(), 2);
    EXPECT_NE(map.FilePath(), "");
}

TEST_F(DriveMapTest, MissingSourceStillRecordsItself) {
    CDatabase db;
    db.Connect(dbPath);
    CDriveMap map;
    map.SetDatabase(&db);
    map.SetSourcePath(source + "/absent");
    map.SetBackupID(2);
    map.Exec();
    EXPECT_EQ(map.FileCount(), 0);
    EXPECT_EQ(test::Query(dbPath, "SELECT path FROM Paths;"), (test::Rows{{source + "/absent/"}}));

    // Without a run number nothing is recorded.
    CDriveMap quiet;
    quiet.SetDatabase(&db);
    quiet.SetSourcePath(source);
    quiet.Exec();
    EXPECT_EQ(test::Count(dbPath, "Paths"), 1);
}

TEST_F(DriveMapTest, FullListsDropEntriesAndLogOnce) {
    Make({"f1", "f2", "f3", "f4", "f5", "d1/x", "d2/y", "d3/z"});
    CDriveMap map;
    map.SetSourcePath(source);
    map.SetCapacityForTest(3);
    map.Exec();
    EXPECT_EQ(map.FileCount(), 3);
    EXPECT_EQ(map.FolderCount(), 3);
    EXPECT_TRUE(map.LimitExceeded());
    const auto messages = LogMessages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Max file/folder limit exceeded in " + source), 1);

    map.Reset();
    EXPECT_FALSE(map.LimitExceeded());
    EXPECT_EQ(CDriveMap::kMaxEntries, 512000);
}

TEST_F(DriveMapTest, DirectoryLinkLoopsEnd) {
    Make({"a/file"});
    std::filesystem::create_directory_symlink(source + "/a", source + "/a/self");
    // One loop ends at the operating system's link limit.
    CDriveMap map;
    map.SetSourcePath(source);
    map.Exec();
    EXPECT_GE(map.FileCount(), 2);  // a/file and a/self/file at least
    EXPECT_FALSE(map.LimitExceeded());

    // Two links per level grow without an end of their own: the folder limit ends the scan.
    std::filesystem::create_directory_symlink(source + "/a", source + "/a/again");
    CDriveMap branching;
    branching.SetSourcePath(source);
    branching.SetCapacityForTest(2000);
    branching.Exec();
    EXPECT_TRUE(branching.LimitExceeded());
    EXPECT_EQ(branching.FolderCount(), 2000);
}

TEST_F(DriveMapTest, LetsTheMessageLoopRun) {
    Make({"a", "b", "c", "sub/d"});
    int pumps = 0;
    SetEventPump([&] { ++pumps; });
    CDriveMap map;
    map.SetSourcePath(source);
    map.SetExcludeFiles("*.x *.y");
    map.Exec();
    // Once per entry (the source's 4 and its dots, sub's 1 and its dots), once per unmatched mask of
    // each of the 4 files, once before the queued folder.
    EXPECT_EQ(pumps, (4 + 2) + (1 + 2) + 4 * 2 + 1);
}

}  // namespace
}  // namespace ark
