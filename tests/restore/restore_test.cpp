/*
 * Checks how a backup run is read back from the catalogue and how its files are written to disk
 * again. The first tests need no store and pin down the rules for progress, folder keys, run
 * numbers and destinations. The later ones record a run through the fixture, which adds a
 * catalogue row and a stored copy per file, then hand the run's bid and a file's full path to
 * RestoreFile or to a RestoreSession. A run has to be added before its files, because their rows
 * carry its bid. The last group gives the session its own copy and sync functions, to see when
 * restored data is made durable.
 */
#include "restore/restore.h"

#include "catalogue/ado_sqlite.h"
#include "catalogue/stamps.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "restore_fixture.h"

namespace ark {
namespace {

using test::Exists;
using test::ReadFile;
using test::WriteFile;

// ---- pure rules ----

TEST(RestoreRules, ProgressOfEightFoldersRoundsHalvesToEven) {
    // One folder of eight is 12.5 percent, so the odd steps all end in a half: 12.5 gives 12, 37.5
    // gives 38, 62.5 gives 62 and 87.5 gives 88. Rounding halves up would give 13 and 63 instead.
    std::vector<int> values;
    for (std::size_t i = 1; i <= 8; ++i)
        values.push_back(ProgressPercent(i, 8));
    EXPECT_EQ(values, (std::vector<int>{12, 25, 38, 50, 62, 75, 88, 100}));
    // A run with no folders must answer 0 rather than divide by zero.
    EXPECT_EQ(ProgressPercent(0, 0), 0);
}

TEST(RestoreRules, RootKeyAndFolderSplit) {
    // A root key ends in exactly one separator: it is added where missing, and a path that already
    // ends in one, such as "/", stays as it is.
    EXPECT_EQ(RootKey("/home/ann"), "/home/ann/");
    EXPECT_EQ(RootKey("/"), "/");
    EXPECT_EQ(RootKey("/media/disk/"), "/media/disk/");

    struct Case {
        const char* path;
        const char* parent;
        const char* name;
    };
    // A folder key keeps its closing separator, so the name lies between the last two separators
    // and the parent key runs up to and including the first of them: "/etc/" splits into "/" and
    // "etc". Quotes, spaces and non-ASCII letters pass through untouched.
    const Case cases[] = {
        {"/src/Sub/", "/src/", "Sub"},
        {"/src/Bob's dir/", "/src/", "Bob's dir"},
        {"/src/Ünïcode ß/", "/src/", "Ünïcode ß"},
        {"/etc/", "/", "etc"},
        {"/", "", ""},  // the root folder of a whole-drive source: its own key, no parent
    };
    for (const Case& c : cases) {
        const FolderNode node = SplitFolderPath(c.path);
        EXPECT_EQ(node.key, c.path);
        EXPECT_EQ(node.parentKey, c.parent) << c.path;
        EXPECT_EQ(node.name, c.name) << c.path;
    }
}

TEST(RestoreRules, RunNumberAcceptsDigitsOnly) {
    EXPECT_EQ(ParseRunNumber("17"), 17);
    // This is the largest value of a signed 32-bit number; the list below holds the next one,
    // 2147483648, which must be refused and not wrap round to a negative bid.
    EXPECT_EQ(ParseRunNumber("2147483647"), 2147483647);
    // The whole text has to be digits: a sign, a trailing blank, an exponent or a hex prefix
    // refuses it, even where a lenient parser would read the leading digits, such as 3 from "3 "
    // or 1 from "1e3".
    for (const char* bad : {"lblBid", "", "-3", "+3", "3 ", "2147483648", "1e3", "0x10"})
        EXPECT_FALSE(ParseRunNumber(bad).has_value()) << bad;
}

TEST(RestoreRules, DestinationBelowAnotherFolder) {
    struct Case {
        const char* source;
        const char* key;
        const char* target;
        const char* expected;  // nullptr: refused
    };
    // The part of the key after the source is put below the target, with one separator between
    // them whether or not source or target ends in one: "/docs/Sub/a.txt" loses "/docs" and
    // becomes "/r/Sub/a.txt". A ".." step refuses the key even where the result would stay inside,
    // as in "/docs/sub/../a.txt".
    const Case cases[] = {
        {"/docs", "/docs/Sub/a.txt", "/r", "/r/Sub/a.txt"},
        {"/docs", "/docs/a.txt", "/r", "/r/a.txt"},
        {"/docs", "/docs/a.txt", "/", "/a.txt"},    // a chosen folder ending in the separator
        {"/", "/Sub/a.txt", "/r", "/r/Sub/a.txt"},  // a whole-drive source
        {"/docs/", "/docs/Sub/a.txt", "/r/", "/r/Sub/a.txt"},
        {"/Bob's files", "/Bob's files/ü ß/it's.txt", "/r", "/r/ü ß/it's.txt"},
        {"/docs", "/other/a.txt", "/r", nullptr},  // not below the source
        {"/docs", "/docsx/a.txt", "/r", nullptr},  // a longer name is no sub-folder
        {"/docs", "/docs/../../etc/passwd", "/r", nullptr},
        {"/docs", "/docs/sub/../a.txt", "/r", nullptr},
        {"/docs", "/docs/..", "/r", nullptr},
        {"/docs", "/docs", "/r", nullptr},       // the source itself names no file
        {"/docs", "/docs/sub/", "/r", nullptr},  // a folder, not a file
    };
    for (const Case& c : cases) {
        const auto d = RestoreDestination(c.source, c.key, c.target);
        if (c.expected) {
            // ASSERT leaves the test at once, which keeps the next line from reading an empty
            // optional.
            ASSERT_TRUE(d.has_value()) << c.key;
            EXPECT_EQ(*d, c.expected);
        } else {
            EXPECT_FALSE(d.has_value()) << c.key << " gave " << d.value_or("");
        }
    }
}

// ---- with a store ----

class RestoreTest : public ::testing::Test, protected test::RestoreFixture {};

TEST_F(RestoreTest, StoredCopyFoundInEitherLayout) {
    // The two files hold different content because a stored copy is named by its digest; equal
    // content would give both the same name and the lookups could not be told apart.
    const std::string nested = AddFile(AddRun("/s"), "/s/a", "nested");
    const std::string flat = AddFile(AddRun("/s"), "/s/b", "flat", true);
    EXPECT_EQ(GetStoredFilePath(TheStore(), DigestOf("nested") + ".ARK"), nested);
    EXPECT_EQ(GetStoredFilePath(TheStore(), DigestOf("flat") + ".ARK"), flat);
    // A copy that is in neither layout is answered with an empty path, as is an empty name, which
    // must not come back as the path of the Files folder itself.
    EXPECT_EQ(GetStoredFilePath(TheStore(), DigestOf("absent") + ".ARK"), "");
    EXPECT_EQ(GetStoredFilePath(TheStore(), ""), "");
    // The flat place wins when the copy is in both.
    WriteFile(FilesPath() + "/" + DigestOf("nested") + ".ARK", "nested");
    EXPECT_EQ(GetStoredFilePath(TheStore(), DigestOf("nested") + ".ARK"),
              FilesPath() + "/" + DigestOf("nested") + ".ARK");
}

TEST_F(RestoreTest, RunListOfEmptyCatalogue) {
    RunList list;
    std::string error;
    // A catalogue without runs is a success with empty lists, so a caller can tell it from one
    // that could not be read.
    ASSERT_TRUE(LoadRunList(TheStore(), list, error));
    EXPECT_TRUE(list.sources.empty());
    EXPECT_TRUE(list.runs.empty());
}

TEST_F(RestoreTest, RunListSourcesAscendingRunsNewestFirst) {
    const auto b1 = AddRun("/zeta");
    // The apostrophe would end a quoted SQL string early if the source were pasted into a
    // statement unescaped.
    const auto b2 = AddRun("/alpha's");
    const auto b3 = AddRun("/zeta");
    const auto b4 = AddRun("/zeta");
    RunList list;
    std::string error;
    ASSERT_TRUE(LoadRunList(TheStore(), list, error));
    EXPECT_EQ(list.sources, (std::vector<std::string>{"/alpha's", "/zeta"}));
    ASSERT_EQ(list.runs.size(), 4u);
    std::vector<std::int32_t> bids;
    for (const RunEntry& run : list.runs)
        bids.push_back(run.bid);
    // The runs are added back to back and their dates may agree to the second, so the order
    // expected here is that of falling bids.
    EXPECT_EQ(bids, (std::vector<std::int32_t>{b4, b3, b2, b1}));
    // Index 2 is b2, the third newest of the four runs.
    EXPECT_EQ(list.runs[2].source, "/alpha's");
    EXPECT_EQ(list.runs[0].datebk.size(), 19u);  // dd/mm/yyyy hh:mm:ss, as stored
}

TEST_F(RestoreTest, RunListReportsAnUnreadableCatalogue) {
    // The fixture saves its store's path as the backup path setting, so the store taken from the
    // settings is the one TheStore() names.
    std::filesystem::remove(Store::FromSettings().CataloguePath());
    RunList list;
    std::string error;
    EXPECT_FALSE(LoadRunList(TheStore(), list, error));
    EXPECT_EQ(error, "DB not found");
}

TEST_F(RestoreTest, FoldersAndFilesOfARun) {
    const auto bid = AddRun("/d's");
    // The folders are added out of order, b before a, to show that the sorted list below does not
    // come from the order of insertion.
    for (const char* folder : {"/d's/", "/d's/b/", "/d's/a/", "/d's/a/x/"})
        AddFolder(bid, folder);
    AddFile(bid, "/d's/a/Bob's ü.txt", "1");
    AddFile(bid, "/d's/a/pic.JPG", "2");
    AddFile(bid, "/d's/b/c", "3");
    // This file lies in the same folder but belongs to a second run, so it must not appear among
    // the files of bid.
    AddFile(AddRun("/d's"), "/d's/a/other-run.txt", "4");

    const RunFolders folders = LoadRunFolders(TheStore(), bid);
    EXPECT_EQ(folders.source, "/d's");
    EXPECT_EQ(folders.paths, (std::vector<std::string>{"/d's/", "/d's/a/", "/d's/a/x/", "/d's/b/"}));

    std::vector<FileNode> files;
    std::string error;
    ASSERT_TRUE(LoadFolderFiles(TheStore(), bid, "/d's/a/", files, error));
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].key, "/d's/a/Bob's ü.txt");
    EXPECT_EQ(files[0].name, "Bob's ü.txt");
    // A file node's key selects no files.
    ASSERT_TRUE(LoadFolderFiles(TheStore(), bid, "/d's/a/pic.JPG", files, error));
    // The vector still held two nodes before this call, so finding it empty also shows that
    // loading replaces the contents instead of adding to them.
    EXPECT_TRUE(files.empty());

    // An unknown run gives an empty folder list.
    EXPECT_TRUE(LoadRunFolders(TheStore(), 9999).paths.empty());

    // A run's links are nodes of their folder too, after its files (they have no file rows).
    {
        // The block ends the writer and its connection before the catalogue is read again. The
        // writer is declared after db and so is destroyed first, while the connection it was given
        // still exists.
        ADOSQLite db;
        db.Connect(Store::FromSettings().CataloguePath());
        ASSERT_TRUE(EnsureStampTables(db));
        PathStamp link;
        // Octal 0120000 is the file type of a symbolic link, and 0777 its permission bits.
        link.mode = 0120777;
        const EntryDetail target{"Bob's ü.txt", 0, {}, {}};
        StampWriter writer(db, bid, 0);
        ASSERT_TRUE(writer.Ok()) << writer.Error();
        ASSERT_TRUE(writer.Add("/d's/a/link.txt", link, "", &target));
        // This link sits one folder deeper and must stay out of the listing of "/d's/a/", which
        // therefore grows from two nodes to three and not to four.
        ASSERT_TRUE(writer.Add("/d's/a/x/deeper", link, "", &target));
    }
    ASSERT_TRUE(LoadFolderFiles(TheStore(), bid, "/d's/a/", files, error));
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[2].key, "/d's/a/link.txt");
    EXPECT_EQ(files[2].name, "link.txt");

    // A restore command's session reads the same rows in the same order.
    RestoreSession session(bid, Ctx());
    std::vector<FileNode> viaSession;
    ASSERT_TRUE(session.LoadFolderFiles("/d's/a/", viaSession, error));
    ASSERT_TRUE(LoadFolderFiles(TheStore(), bid, "/d's/a/", files, error));
    ASSERT_EQ(viaSession.size(), files.size());
    // Comparing index by index checks the order as well as the content; the sizes were asserted
    // equal first, so neither index can run past its end.
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(viaSession[i].key, files[i].key);
        EXPECT_EQ(viaSession[i].name, files[i].name);
    }
}

TEST_F(RestoreTest, TheRunsOwnRowIsRestoredWhenOtherRunsHoldTheSameFile) {
    // Three runs record the same path with different content. AddFile writes a row and a stored
    // copy but no file at the source, so what is read back below can only come from the store.
    const auto older = AddRun(At("src"));
    AddFile(older, At("src/a.txt"), "older run");
    const auto newer = AddRun(At("src"));
    AddFile(newer, At("src/a.txt"), "newer run");
    AddFile(AddRun(At("src")), At("src/a.txt"), "newest run");

    RestoreSession session(older, Ctx());
    EXPECT_EQ(session.RestoreFile(At("src/a.txt"), At("out1"), true), RestoreResult::Restored);
    EXPECT_EQ(RestoreFile(Ctx(), newer, At("src/a.txt"), At("out2"), true), RestoreResult::Restored);
    EXPECT_EQ(ReadFile(At("out1/a.txt")), "older run");
    EXPECT_EQ(ReadFile(At("out2/a.txt")), "newer run");
    // A key of another run only is no record of this one.
    AddFile(newer, At("src/only-newer.txt"), "x");
    EXPECT_EQ(session.RestoreFile(At("src/only-newer.txt"), At("out1"), false), RestoreResult::Failed);
    EXPECT_FALSE(Exists(At("out1/only-newer.txt")));
}

TEST_F(RestoreTest, MissingCatalogueFailsEachFileAndItsFolderReads) {
    const auto bid = AddRun(At("src"));
    AddFile(bid, At("src/a.txt"), "a");
    std::filesystem::remove(Store::FromSettings().CataloguePath());
    // The catalogue is already gone when the session is made. Making it still works, and the
    // failure shows in each call that needs the catalogue.
    RestoreSession session(bid, Ctx());
    std::vector<FileNode> files;
    std::string error;
    EXPECT_FALSE(session.LoadFolderFiles(At("src/"), files, error));
    EXPECT_EQ(error, "DB not found");
    EXPECT_EQ(session.RestoreFile(At("src/a.txt"), At("out"), false), RestoreResult::Failed);
    EXPECT_EQ(Errors().ErrNumber(), kErrRestoreFailed);
    EXPECT_NE(ReadFile(ReportPath()).find("Catalogue error: DB not found"), std::string::npos);
    // The log names the file's place at backup time here, although a target folder was given; when
    // the stored copy is missing, the message names the destination instead.
    EXPECT_NE(RunLogText().find("Failed to restore " + At("src/a.txt")), std::string::npos);
    // Not even the target folder is created when the file's row cannot be read.
    EXPECT_FALSE(Exists(At("out")));
}

TEST_F(RestoreTest, RestoresToItsOwnPlaceCreatingFoldersAndReplacing) {
    const auto bid = AddRun(At("src"));
    AddFile(bid, At("src/deep/er/new.txt"), "new content");
    AddFile(bid, At("src/old.txt"), "restored");
    WriteFile(At("src/old.txt"), "existing");

    // An empty target means the place the file had at backup time. The folders deep/er do not
    // exist yet and have to be made on the way.
    EXPECT_EQ(RestoreFile(Ctx(), bid, At("src/deep/er/new.txt"), "", false), RestoreResult::Restored);
    EXPECT_EQ(RestoreFile(Ctx(), bid, At("src/old.txt"), "", true), RestoreResult::Restored);
    EXPECT_EQ(ReadFile(At("src/deep/er/new.txt")), "new content");
    EXPECT_EQ(ReadFile(At("src/old.txt")), "restored");
    // The existing old.txt was replaced without a question to the user.
    EXPECT_TRUE(ui->boxes.empty());
    // Nothing temporary is left beside the files.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(At("src")))
        EXPECT_EQ(entry.path().filename().string().rfind(".ark-tmp-", 0), std::string::npos) << entry.path();
}

TEST_F(RestoreTest, RestoresBelowAnotherFolderWithOddNames) {
    const auto bid = AddRun(At("Bob's src"));
    const std::string key = At("Bob's src/sub dir/ünï 'q'.txt");
    AddFile(bid, key, "odd");
    EXPECT_EQ(RestoreFile(Ctx(), bid, key, At("out"), true), RestoreResult::Restored);
    EXPECT_EQ(ReadFile(At("out/sub dir/ünï 'q'.txt")), "odd");
    // What goes below the target is the path after the source, so the source folder's own name is
    // not repeated there.
    EXPECT_FALSE(Exists(At("out/Bob's src")));
}

TEST_F(RestoreTest, MissingStoredCopyIsReportedAndTheNextFileStillRestores) {
    const auto bid = AddRun(At("src"));
    const std::string gone = AddFile(bid, At("src/gone.txt"), "gone");
    AddFile(bid, At("src/kept.txt"), "kept");
    // The row stays in the catalogue while its stored copy is gone, so the lookup of the key
    // succeeds and the failure comes later, at the copy.
    std::filesystem::remove(gone);

    EXPECT_EQ(RestoreFile(Ctx(), bid, At("src/gone.txt"), At("out"), false), RestoreResult::Failed);
    EXPECT_EQ(Errors().ErrNumber(), kErrRestoreFailed);
    EXPECT_EQ(Errors().CurrentOperation(), "Failed to restore " + At("out/gone.txt"));
    EXPECT_NE(ReadFile(ReportPath()).find("Error Number   : 10005"), std::string::npos);
    EXPECT_NE(RunLogText().find("Failed to restore " + At("out/gone.txt")), std::string::npos);
    EXPECT_FALSE(Exists(At("out/gone.txt")));

    // The earlier failure, still held by the shared error handler, must not affect the next file.
    EXPECT_EQ(RestoreFile(Ctx(), bid, At("src/kept.txt"), At("out"), false), RestoreResult::Restored);
    EXPECT_EQ(ReadFile(At("out/kept.txt")), "kept");
}

TEST_F(RestoreTest, CorruptStoredCopyWithVerificationKeepsTheExistingFile) {
    const auto bid = AddRun(At("src"));
    const std::string stored = AddFile(bid, At("src/a.txt"), "original");
    // "bit rot!" has eight bytes, like "original", so the size recorded with the file still
    // matches and only the digest can reveal the change.
    WriteFile(stored, "bit rot!");
    WriteFile(At("src/a.txt"), "the user's current file");

    // The last argument asks for verification. A mismatch has a result of its own, apart from
    // Failed, and is shown to the user in a message box.
    EXPECT_EQ(RestoreFile(Ctx(), bid, At("src/a.txt"), "", true), RestoreResult::VerifyFailed);
    ASSERT_EQ(ui->boxes.size(), 1u);
    EXPECT_EQ(ui->boxes[0].prompt, "Restored file failed verification " + At("src/a.txt"));
    EXPECT_EQ(ui->boxes[0].style, kOkOnly | kCritical);
    EXPECT_EQ(ui->boxes[0].title, "ARK - Hoardwell");
    // The check has to come before the old file is replaced; otherwise the bad copy would already
    // have taken its place.
    EXPECT_EQ(ReadFile(At("src/a.txt")), "the user's current file");

    // Below another folder the message still names the place at backup time; nothing is written.
    EXPECT_EQ(RestoreFile(Ctx(), bid, At("src/a.txt"), At("out"), true), RestoreResult::VerifyFailed);
    EXPECT_EQ(ui->boxes.back().prompt, "Restored file failed verification " + At("src/a.txt"));
    EXPECT_FALSE(Exists(At("out/a.txt")));
}

TEST_F(RestoreTest, CorruptStoredCopyWithoutVerificationIsCopiedSilently) {
    const auto bid = AddRun(At("src"));
    WriteFile(AddFile(bid, At("src/a.txt"), "original"), "bit rot!");
    // With verification off, the same damage goes unnoticed: the result is Restored and no box
    // appears.
    EXPECT_EQ(RestoreFile(Ctx(), bid, At("src/a.txt"), At("out"), false), RestoreResult::Restored);
    EXPECT_EQ(ReadFile(At("out/a.txt")), "bit rot!");
    EXPECT_TRUE(ui->boxes.empty());
}

TEST_F(RestoreTest, DestinationFolderThatCannotBeCreated) {
    const auto bid = AddRun(At("src"));
    AddFile(bid, At("src/sub/a.txt"), "a");
    WriteFile(At("blocker"), "a file where a folder should be");
    // The target is a regular file, so the folder blocker/sub cannot be made below it; the restore
    // fails and leaves that file as it was.
    EXPECT_EQ(RestoreFile(Ctx(), bid, At("src/sub/a.txt"), At("blocker"), false), RestoreResult::Failed);
    EXPECT_EQ(Errors().ErrNumber(), kErrRestoreFailed);
    EXPECT_EQ(ReadFile(At("blocker")), "a file where a folder should be");
}

TEST_F(RestoreTest, KeysOutsideTheSourceAreRefusedBelowAnotherFolder) {
    const auto bid = AddRun(At("src"));
    AddFile(bid, At("elsewhere/a.txt"), "a");
    // This key starts with the source's text but steps out of it. Joined to out/in as it stands,
    // it would name out/escape.txt, beside the chosen folder instead of inside it.
    AddFile(bid, At("src/../escape.txt"), "b");
    EXPECT_EQ(RestoreFile(Ctx(), bid, At("elsewhere/a.txt"), At("out"), false), RestoreResult::Failed);
    EXPECT_EQ(RestoreFile(Ctx(), bid, At("src/../escape.txt"), At("out/in"), false), RestoreResult::Failed);
    EXPECT_EQ(Errors().ErrNumber(), kErrRestoreFailed);
    // Both refusals come before any folder is created.
    EXPECT_FALSE(Exists(At("out")));
    EXPECT_FALSE(Exists(At("escape.txt")));
}

TEST_F(RestoreTest, UnknownKeyIsReported) {
    const auto bid = AddRun(At("src"));
    EXPECT_EQ(RestoreFile(Ctx(), bid, At("src/none.txt"), "", false), RestoreResult::Failed);
    EXPECT_EQ(Errors().ErrNumber(), kErrRestoreFailed);
    EXPECT_FALSE(Exists(At("src/none.txt")));
}

// ---- durability of a restore command ----

// A restore session whose copies and volume syncs are watched; every copy still goes through
// FSCopyFile; a sync is recorded and answers as told (the real one is the session's default).
class RestoreDurabilityTest : public RestoreTest {
  protected:
    // One call of the watched copy function: where it wrote to, and whether the session asked for
    // a durable copy.
    struct Copy {
        std::string destination;
        bool durable = false;
    };

    // The functions capture this test object and write into its members, so a session using them
    // must end before the test does; the sessions here are locals of the test bodies.
    RestoreIo WatchedIo() {
        RestoreIo io;
        io.copy = [this](FileReport& report, const std::string& source, const std::string& destination,
                         CopyCheck* check) {
            // The call is noted before the copy runs, so a copy that fails is listed too. Without
            // a CopyCheck the copy counts as not durable.
            copies.push_back({destination, check && check->durable});
            return FSCopyFile(report, source, destination, check).ok();
        };
        io.syncVolume = [this](const std::string& folder) {
            syncs.push_back(folder);
            // Read at the time of the call, so a test can change the answer after the session was
            // made.
            return syncSucceeds;
        };
        return io;
    }

    // rfind with position 0 matches at the start of the name alone, which makes this a prefix
    // test; it covers the folders below as well.
    static void ExpectNoTemporaries(const std::string& folder) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
            EXPECT_EQ(entry.path().filename().string().rfind(".ark-tmp-", 0), std::string::npos)
                << entry.path();
    }

    std::vector<Copy> copies;
    std::vector<std::string> syncs;
    bool syncSucceeds = true;
};

TEST_F(RestoreDurabilityTest, ReplacementsAreDurableBeforeTheirRenameNewFilesAreSyncedOnceAtTheEnd) {
    const auto bid = AddRun(At("src"));
    AddFile(bid, At("src/old.txt"), "restored");
    AddFile(bid, At("src/a/new1.txt"), "one");
    AddFile(bid, At("src/a/b/new2.txt"), "two");
    // Of the three files, this one alone already exists at its place, which makes its restore a
    // replacement.
    WriteFile(At("src/old.txt"), "the user's older file");
    {
        RestoreSession session(bid, Ctx(), WatchedIo());
        for (const char* key : {"src/old.txt", "src/a/new1.txt", "src/a/b/new2.txt"})
            EXPECT_EQ(session.RestoreFile(At(key), "", true), RestoreResult::Restored) << key;
        ASSERT_EQ(copies.size(), 3u);
        EXPECT_EQ(copies[0].destination, At("src/old.txt"));
        // The old content is lost once the new file is renamed over it, so the new data must be on
        // disk before that; a crash in between could otherwise leave neither version. The two new
        // files replace nothing and can wait for the common sync.
        EXPECT_TRUE(copies[0].durable);
        EXPECT_FALSE(copies[1].durable);
        EXPECT_FALSE(copies[2].durable);
        // New files are in place at once, complete, with nothing temporary beside them...
        EXPECT_EQ(ReadFile(At("src/old.txt")), "restored");
        EXPECT_EQ(ReadFile(At("src/a/new1.txt")), "one");
        EXPECT_EQ(ReadFile(At("src/a/b/new2.txt")), "two");
        ExpectNoTemporaries(At("src"));
        // ...and made durable only by the command's end: one sync for their one volume.
        EXPECT_TRUE(syncs.empty());
        EXPECT_TRUE(session.Finish());
        ASSERT_EQ(syncs.size(), 1u);
        // The sync may be given src/a or src/a/b, since either folder lies on the volume to be
        // synced; the test checks the beginning of the path only.
        EXPECT_EQ(syncs[0].rfind(At("src/a"), 0), 0u) << syncs[0];
        EXPECT_TRUE(std::filesystem::is_directory(syncs[0]));
        // A second Finish finds nothing left to sync and still answers true.
        EXPECT_TRUE(session.Finish());
    }
    EXPECT_EQ(syncs.size(), 1u);  // everything was synced already: the session's end syncs nothing
    EXPECT_TRUE(ui->boxes.empty());
}

TEST_F(RestoreDurabilityTest, FailedCopiesLeaveTheOldFileAndNeedNoSyncAFailedSyncIsReported) {
    const auto bid = AddRun(At("src"));
    std::filesystem::remove(AddFile(bid, At("src/gone.txt"), "gone"));
    AddFile(bid, At("src/kept.txt"), "kept");
    WriteFile(At("src/gone.txt"), "the user's only copy");
    {
        // One restore aims at an existing file and one at a new place. Both fail for want of the
        // stored copy, so the session ends with no new file to sync.
        RestoreSession session(bid, Ctx(), WatchedIo());
        EXPECT_EQ(session.RestoreFile(At("src/gone.txt"), "", false), RestoreResult::Failed);
        EXPECT_EQ(session.RestoreFile(At("src/gone.txt"), At("out"), false), RestoreResult::Failed);
    }
    EXPECT_EQ(ReadFile(At("src/gone.txt")), "the user's only copy");
    ExpectNoTemporaries(At("src"));
    EXPECT_TRUE(syncs.empty());

    // A session left without Finish syncs at its end; a sync that fails is logged and reported.
    syncSucceeds = false;
    { RestoreSession(bid, Ctx(), WatchedIo()).RestoreFile(At("src/kept.txt"), At("out"), false); }
    // The session above is a temporary, destroyed at the end of its own statement, so its closing
    // sync has already run here.
    ASSERT_EQ(syncs.size(), 1u);
    // The failed sync does not take back the file: it is in place and complete, though not known
    // to be durable.
    EXPECT_EQ(ReadFile(At("out/kept.txt")), "kept");
    EXPECT_EQ(Errors().ErrNumber(), kErrRestoreFailed);
    EXPECT_EQ(Errors().CurrentOperation(), "Failed to sync restored files on " + At("out/"));
    EXPECT_NE(RunLogText().find("Failed to sync restored files on " + At("out/")), std::string::npos);

    // syncSucceeds is still false. The restore answers Restored all the same, because the sync is
    // first tried in Finish, which then reports the failure through its result.
    RestoreSession session(bid, Ctx(), WatchedIo());
    EXPECT_EQ(session.RestoreFile(At("src/kept.txt"), At("out2"), false), RestoreResult::Restored);
    EXPECT_FALSE(session.Finish());
    EXPECT_TRUE(session.Finish());  // reported once; nothing is left to sync
}

}  // namespace
}  // namespace ark
