#include "backup/drive_map.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "backup_fixture.h"
#include "catalogue/database.h"
#include "platform/faults.h"
#include "platform/volume.h"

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
    // The other entries (links, FIFOs, ...) as names relative to the source.
    std::set<std::string> RelativeOthers(const CDriveMap& map) const {
        std::set<std::string> names;
        for (const std::string& path : map.Others())
            names.insert(path.substr(source.size() + 1));
        return names;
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
    map.SetLogger(&log);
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
    std::filesystem::create_symlink("visible", source + "/.hidden-link");

    // Links are entries of their own whatever System says; FIFOs, sockets and devices carry the
    // system attribute. Neither is ever a file of the list.
    struct Case {
        bool hidden, system;
        std::set<std::string> files, others;
        CDriveMap::FilterCounts filtered;
    };
    const Case cases[] = {
        {false, false, {"visible", ".hiddendir/inside"}, {"dangling"}, {3, 1, 0, 0}},
        {true,
         false,
         {"visible", ".hidden", ".hiddendir/inside", ".hiddendir/.both"},
         {"dangling", ".hidden-link"},
         {0, 1, 0, 0}},
        {false, true, {"visible", ".hiddendir/inside"}, {"pipe", "dangling"}, {3, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        CDriveMap map;
        map.SetLogger(&log);
        map.SetSourcePath(source);
        map.SetHidden(c.hidden);
        map.SetSystem(c.system);
        map.Exec();
        EXPECT_EQ(Relative(map), c.files) << "hidden=" << c.hidden << " system=" << c.system;
        EXPECT_EQ(RelativeOthers(map), c.others) << "hidden=" << c.hidden << " system=" << c.system;
        EXPECT_EQ(map.Filtered().hidden, c.filtered.hidden) << "hidden=" << c.hidden;
        EXPECT_EQ(map.Filtered().system, c.filtered.system) << "system=" << c.system;
    }
}

TEST_F(DriveMapTest, FilterCountsNameEachFilter) {
    Make({"keep.txt", "drop.tmp", "sub/drop.TMP", "CVS/inside/a", "CVS/b", ".dot"});
    CDriveMap map;
    map.SetLogger(&log);
    map.SetSourcePath(source);
    map.SetExcludeFiles("*.tmp");
    map.SetExcludeDirs("cvs");
    map.Exec();
    EXPECT_EQ(Relative(map), (std::set<std::string>{"keep.txt"}));
    EXPECT_EQ(map.Filtered().extension, 2);
    EXPECT_EQ(map.Filtered().folder, 1);
    EXPECT_EQ(map.Filtered().hidden, 1);
    map.Reset();
    EXPECT_EQ(map.Filtered().extension, 0);
}

TEST_F(DriveMapTest, ExcludedFoldersAtAnyDepthWholeNameAnyCase) {
    Make({"top", "CVS/gone", "sub/cvs/gone", "sub/deeper/Tmp/gone", "cvs2/kept", "xcvs/kept", "sub/kept"});
    CDatabase db;
    db.Connect(dbPath);
    CDriveMap map;
    map.SetLogger(&log);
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

// One backup's own exclusions: fnmatch patterns on the path relative to the source ("*" crossing
// "/"), and folder names taken whole whatever they hold, beside the stored masks and names.
TEST_F(DriveMapTest, PatternsOnRelativePathsAndWholeFolderNames) {
    Make({"a.log", "sub/b.log", "sub/c.txt", "build/x.o", "build/deep/y", "builder/z", "it's \"q\" [1].txt",
          "My \"Dir\"/gone", "sub/My \"Dir\"/gone", "keep.tmp", "cvs/gone"});
    struct Case {
        std::vector<std::string> patterns, names;
        std::set<std::string> listed;
    };
    const std::set<std::string> all{
        "a.log",     "sub/b.log",          "sub/c.txt",       "build/x.o",          "build/deep/y",
        "builder/z", "it's \"q\" [1].txt", "My \"Dir\"/gone", "sub/My \"Dir\"/gone"};
    auto without = [&](std::initializer_list<const char*> gone) {
        std::set<std::string> kept = all;
        for (const char* g : gone)
            kept.erase(g);
        return kept;
    };
    const Case cases[] = {
        {{}, {}, all},
        {{"*.log"}, {}, without({"a.log", "sub/b.log"})},
        {{"build"}, {}, without({"build/x.o", "build/deep/y"})},
        {{"build/*"}, {}, without({"build/x.o", "build/deep/y"})},
        {{"sub/*.txt", "a.*"}, {}, without({"sub/c.txt", "a.log"})},
        // fnmatch's own quoting: a bracket is a set unless escaped.
        {{"it's \"q\" \\[1\\].txt"}, {}, without({"it's \"q\" [1].txt"})},
        {{}, {"My \"Dir\""}, without({"My \"Dir\"/gone", "sub/My \"Dir\"/gone"})},
        {{}, {"BUILD"}, without({"build/x.o", "build/deep/y"})},
    };
    for (const Case& c : cases) {
        CDriveMap map;
        map.SetLogger(&log);
        map.SetSourcePath(source);
        map.SetExcludeFiles("*.tmp");
        map.SetExcludeDirs("cvs");
        map.AddExcludeDirNames(c.names);
        map.SetExcludePatterns(c.patterns);
        map.Exec();
        EXPECT_EQ(Relative(map), c.listed) << (c.patterns.empty() ? "" : c.patterns[0]);
    }
    // Reset switches the one backup's exclusions off again.
    CDriveMap map;
    map.SetLogger(&log);
    map.SetSourcePath(source);
    map.AddExcludeDirNames({"sub"});
    map.SetExcludePatterns({"*"});
    map.Reset();
    map.Exec();
    EXPECT_EQ(Relative(map).size(), all.size() + 2);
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
        map.SetLogger(&log);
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
        map.SetLogger(&log);
        map.SetSourcePath(source);
        map.SetExcludeFiles(c.masks);
        map.Exec();
        EXPECT_EQ(Relative(map), c.expected) << "masks '" << c.masks << "'";
    }
}

TEST_F(DriveMapTest, ResetClearsFiltersAndCountsButKeepsTheSource) {
    Make({"a.tmp", "b.txt"});
    CDriveMap map;
    map.SetLogger(&log);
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
    empty.SetLogger(&log);
    empty.SetSourcePath(source);
    empty.Exec();
    empty.MoveFirst();
    EXPECT_TRUE(empty.Eof());
    EXPECT_EQ(empty.Idx(), 0);
    EXPECT_EQ(empty.FilePath(), "");

    Make({"one", "two"});
    CDriveMap map;
    map.SetLogger(&log);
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
    map.SetLogger(&log);
    map.SetDatabase(&db);
    map.SetSourcePath(source + "/absent");
    map.SetBackupID(2);
    map.Exec();
    EXPECT_EQ(map.FileCount(), 0);
    EXPECT_EQ(test::Query(dbPath, "SELECT path FROM Paths;"), (test::Rows{{source + "/absent/"}}));

    // Without a run number nothing is recorded.
    CDriveMap quiet;
    quiet.SetLogger(&log);
    quiet.SetDatabase(&db);
    quiet.SetSourcePath(source);
    quiet.Exec();
    EXPECT_EQ(test::Count(dbPath, "Paths"), 1);
}

TEST_F(DriveMapTest, FoldersThatCannotBeListedAreNamedWithTheirError) {
    Make({"ok/a.txt", "locked/b.txt", "locked/deeper/c.txt"});
    const struct {
        int error;
        bool unreadable;
    } cases[] = {{EACCES, true}, {EIO, true}, {ENOENT, false}};
    for (const auto& c : cases) {
        FaultScope faults;
        faults.Fail({FaultOp::kOpen, "/locked/", 1, 0, c.error});
        CDriveMap map;
        map.SetLogger(&log);
        map.SetSourcePath(source);
        map.Exec();
        EXPECT_EQ(Relative(map), (std::set<std::string>{"ok/a.txt"})) << c.error;
        if (c.unreadable) {
            ASSERT_EQ(map.UnreadableFolders().size(), 1u) << c.error;
            EXPECT_EQ(map.UnreadableFolders()[0].path, source + "/locked");
            EXPECT_EQ(map.UnreadableFolders()[0].error, c.error);
        } else {
            // Gone since it was listed: nothing there to lose.
            EXPECT_TRUE(map.UnreadableFolders().empty()) << c.error;
        }
        map.Reset();
        EXPECT_TRUE(map.UnreadableFolders().empty());
    }

    // The source itself, refused as a whole.
    FaultScope faults;
    faults.Fail({FaultOp::kOpen, source + "/", 1, 1, EACCES});
    CDriveMap map;
    map.SetLogger(&log);
    map.SetSourcePath(source);
    map.Exec();
    EXPECT_EQ(map.FileCount(), 0);
    ASSERT_EQ(map.UnreadableFolders().size(), 1u);
    EXPECT_EQ(map.UnreadableFolders()[0].path, source);
}

TEST_F(DriveMapTest, FullListsDropEntriesAndLogOnce) {
    Make({"f1", "f2", "f3", "f4", "f5", "d1/x", "d2/y", "d3/z"});
    CDriveMap map;
    map.SetLogger(&log);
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
}

TEST_F(DriveMapTest, LinksAreEntriesNeverFollowed) {
    Make({"top", "a/file", "a/b/deep"});
    const std::string outside = tmp / "outside";
    WriteFile(outside + "/o1", "x");
    namespace fs = std::filesystem;
    fs::create_directory_symlink(".", source + "/self");
    fs::create_directory_symlink("..", source + "/a/up");
    fs::create_directory_symlink(source + "/a", source + "/a/b/again");
    // Out of the tree, to a folder and to a file: neither is pulled into the run.
    fs::create_directory_symlink(outside, source + "/ext");
    fs::create_symlink(outside + "/o1", source + "/ext-file");
    fs::create_symlink("top", source + "/a/to-top");

    CDatabase db;
    db.Connect(dbPath);
    CDriveMap map;
    map.SetLogger(&log);
    map.SetDatabase(&db);
    map.SetSourcePath(source);
    map.SetBackupID(4);
    map.SetCapacityForTest(2000);
    map.Exec();
    EXPECT_FALSE(map.LimitExceeded());
    EXPECT_EQ(Relative(map), (std::set<std::string>{"top", "a/file", "a/b/deep"}));
    EXPECT_EQ(RelativeOthers(map),
              (std::set<std::string>{"self", "a/up", "a/b/again", "ext", "ext-file", "a/to-top"}));
    std::set<std::string> recorded;
    for (const auto& row : test::Query(dbPath, "SELECT path FROM Paths;"))
        recorded.insert(row[0]);
    EXPECT_EQ(recorded, (std::set<std::string>{source + "/", source + "/a/", source + "/a/b/"}));

    // A source that is itself a link is followed: the user chose it.
    fs::create_directory_symlink(source + "/a", tmp / "chosen");
    CDriveMap chosen;
    chosen.SetLogger(&log);
    chosen.SetSourcePath(tmp / "chosen");
    chosen.Exec();
    EXPECT_EQ(chosen.FileCount(), 2);
    EXPECT_EQ(chosen.Others().size(), 3u);  // a/up, a/to-top and a/b/again
}

TEST_F(DriveMapTest, NeverWalksTheKernelsFileSystems) {
    namespace fs = std::filesystem;
    // A link to one is only a link.
    fs::create_directory_symlink("/proc", source + "/k0");
    Make({"mine"});

    // Bounded, so that a scan that does walk them ends.
    CDriveMap map;
    map.SetLogger(&log);
    map.SetSourcePath(source);
    map.SetSystem(true);
    map.SetHidden(true);
    map.SetCapacityForTest(5000);
    map.Exec();
    EXPECT_EQ(Relative(map), (std::set<std::string>{"mine"}));
    EXPECT_EQ(RelativeOthers(map), (std::set<std::string>{"k0"}));
    EXPECT_EQ(map.FolderCount(), 0);

    // A source that is itself in one is not walked either.
    CDriveMap proc;
    proc.SetLogger(&log);
    proc.SetSourcePath("/proc/self");
    proc.SetSystem(true);
    proc.SetCapacityForTest(5000);
    proc.Exec();
    EXPECT_EQ(proc.FileCount(), 0);
    EXPECT_EQ(proc.FolderCount(), 0);
    EXPECT_TRUE(Logged("Skipping system file system: /proc/self"));
}

TEST_F(DriveMapTest, TheStoreIsNeverScanned) {
    namespace fs = std::filesystem;
    // The store below the source, named by another spelling of its path and reached by a link too.
    const std::string inner = source + "/backups/ARK";
    Make({"mine", "backups/other", "backups/ARK/db/Backup.db", "backups/ARK/Files/ab/cd/x.ARK"});
    fs::create_directory_symlink(inner, source + "/shortcut");
    fs::create_directory_symlink(source + "/backups", tmp / "alias");

    CDatabase db;
    db.Connect(dbPath);
    CDriveMap map;
    map.SetLogger(&log);
    map.SetDatabase(&db);
    map.SetSourcePath(source);
    map.SetBackupID(1);
    map.SetStoreFolder(tmp / "alias/../backups/ARK/");
    map.Exec();
    EXPECT_EQ(Relative(map), (std::set<std::string>{"mine", "backups/other"}));
    for (const auto& row : test::Query(dbPath, "SELECT path FROM Paths;"))
        EXPECT_EQ(row[0].find("ARK"), std::string::npos) << row[0];
    const auto messages = LogMessages();
    EXPECT_EQ(
        std::count_if(messages.begin(), messages.end(),
                      [](const std::string& m) { return m.rfind("Skipping the backup store: ", 0) == 0; }),
        1);

    // A source that is the store, or lies inside it, gives nothing.
    for (const std::string& inside : {inner, inner + "/Files", tmp / "alias/ARK/db"}) {
        CDriveMap in;
        in.SetLogger(&log);
        in.SetSourcePath(inside);
        in.SetStoreFolder(inner);
        in.Exec();
        EXPECT_EQ(in.FileCount(), 0) << inside;
        EXPECT_EQ(in.FolderCount(), 0) << inside;
        EXPECT_TRUE(Logged("Skipping the backup store: " + inside)) << inside;
    }

    // The setting survives Reset; an absent store skips nothing.
    map.Reset();
    EXPECT_EQ(map.StoreFolder(), tmp / "alias/../backups/ARK/");
    map.SetStoreFolder(tmp / "no-store");
    map.Exec();
    // The store's two files at its real place; the link to it is only a link.
    EXPECT_EQ(map.FileCount(), 4);
}

TEST_F(DriveMapTest, EveryFolderRecordIsChecked) {
    Make({"a/1", "b/2", "c/3"});
    // A folder row that fails in the middle of the scan, not at its end.
    test::Query(dbPath, "CREATE TRIGGER refuse BEFORE INSERT ON Paths WHEN NEW.path = '" + source +
                            "/b/' BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;");
    CDatabase db;
    db.Connect(dbPath);
    CDriveMap map;
    map.SetLogger(&log);
    map.SetDatabase(&db);
    map.SetSourcePath(source);
    map.SetBackupID(9);
    map.Exec();
    EXPECT_TRUE(map.RecordFailed());
    EXPECT_EQ(map.RecordStatus().message(), "disk I/O error");
    // Recording stopped at the failure, and told nobody: the run that called it shows it.
    EXPECT_TRUE(ports->boxes.empty());
    const test::Rows rows = test::Query(dbPath, "SELECT path FROM Paths ORDER BY pid;");
    ASSERT_FALSE(rows.empty());
    EXPECT_NE(rows.back()[0], source + "/c/");
    EXPECT_LT(rows.size(), 4u);

    map.Reset();
    EXPECT_FALSE(map.RecordFailed());
    EXPECT_TRUE(map.RecordStatus().ok());
}

// The run's view of the two: a folder row lost in the middle fails the run; the store it is given is
// never backed up, even from a source that holds it.
TEST_F(DriveMapTest, TheRunAppliesBoth) {
    Make({"a/1", "b/2", "c/3"});
    CBackup run{log, errors};
    BackupRunOptions runOptions;
    runOptions.source = source;
    runOptions.catalogue = dbPath;
    runOptions.filesFolder = files;
    test::Query(dbPath, "CREATE TRIGGER refuse BEFORE INSERT ON Paths WHEN NEW.path = '" + source +
                            "/b/' BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;");
    EXPECT_EQ(run.Exec(runOptions), BackupOutcome::Failed);
    EXPECT_EQ(test::Count(dbPath, "Backups"), 0);
    EXPECT_EQ(test::Count(dbPath, "Paths"), 0);
    test::Query(dbPath, "DROP TRIGGER refuse;");

    CBackup whole{log, errors};
    BackupRunOptions wholeOptions;
    wholeOptions.source = tmp.Path();
    wholeOptions.catalogue = dbPath;
    wholeOptions.filesFolder = files;
    wholeOptions.storeFolder = store;
    EXPECT_EQ(whole.Exec(wholeOptions), BackupOutcome::Completed);
    EXPECT_EQ(test::Query(dbPath, "SELECT count(*) FROM Files WHERE file = '" + source + "/a/1';"),
              (test::Rows{{"1"}}));
    EXPECT_EQ(test::Query(dbPath, "SELECT count(*) FROM Files WHERE file LIKE '" + store + "/%';"),
              (test::Rows{{"0"}}));
    EXPECT_TRUE(Logged("Skipping the backup store: " + store));
}

// Far more files than the old fixed lists held: none is dropped. Hard links make the entries cheap.
TEST_F(DriveMapTest, NoCapOnTheFilesOfASource) {
    constexpr int kFiles = 512001;
    constexpr int kLinksPerFile = 60000;  // below the file systems' limits on links to one inode
    const std::string folder = source + "/many";
    std::filesystem::create_directories(folder);
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    std::string original;
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = std::to_string(i);
        if (i % kLinksPerFile == 0) {
            original = name;
            const int fd = ::openat(dir, name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0) << i;
            ::close(fd);
        } else {
            ASSERT_EQ(::linkat(dir, original.c_str(), dir, name.c_str(), 0), 0) << i;
        }
    }
    ::close(dir);
    CDriveMap map;
    map.SetLogger(&log);
    map.SetSourcePath(source);
    map.Exec();
    EXPECT_EQ(map.FileCount(), kFiles);
    EXPECT_FALSE(map.LimitExceeded());
    EXPECT_FALSE(Logged("Max file/folder limit exceeded in " + source));
    EXPECT_EQ(map.FilePathAt(kFiles).rfind(folder + "/", 0), 0u);
}

TEST_F(DriveMapTest, ReachesItsCheckpointPerEntryMaskAndQueuedFolder) {
    Make({"a", "b", "c", "sub/d"});
    int pumps = 0;
    CDriveMap map;
    map.SetLogger(&log);
    map.SetCheckpoint([&] { ++pumps; });
    map.SetSourcePath(source);
    map.SetExcludeFiles("*.x *.y");
    map.Exec();
    // Once per entry (the source's 4 and its dots, sub's 1 and its dots), once per unmatched mask of
    // each of the 4 files, once before the queued folder.
    EXPECT_EQ(pumps, (4 + 2) + (1 + 2) + 4 * 2 + 1);
}

}  // namespace
}  // namespace ark
