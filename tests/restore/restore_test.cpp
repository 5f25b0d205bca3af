#include "restore/restore.h"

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

TEST(RestoreRules, FileIconByExtension) {
    struct Case {
        const char* name;
        int image;
    };
    const Case cases[] = {
        {"Report.Txt", 16}, {"photo.jpeg", 3}, {"README", 3},         {"a.tar.gz", 3}, {"x.DOT", 15},
        {"s.pps", 14},      {"b.xlw", 13},     {"d.mde", 12},         {"p.bmp", 11},   {"v.vob", 10},
        {"m.ogg", 9},       {"i.html", 8},     {"f.ttf", 7},          {"s.msi", 6},    {"r.rar", 5},
        {"c.ocx", 4},       {"trailing.", 3},  {"Bob's file.ini", 4},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetFileIcon(c.name), c.image) << c.name;
}

TEST(RestoreRules, ProgressOfEightFoldersRoundsHalvesToEven) {
    std::vector<int> values;
    for (std::size_t i = 1; i <= 8; ++i)
        values.push_back(ProgressPercent(i, 8));
    EXPECT_EQ(values, (std::vector<int>{12, 25, 38, 50, 62, 75, 88, 100}));
    EXPECT_EQ(ProgressPercent(0, 0), 0);
}

TEST(RestoreRules, RootKeyAndFolderSplit) {
    EXPECT_EQ(RootKey("/home/ann"), "/home/ann/");
    EXPECT_EQ(RootKey("/"), "/");
    EXPECT_EQ(RootKey("/media/disk/"), "/media/disk/");

    struct Case {
        const char* path;
        const char* parent;
        const char* name;
    };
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
    EXPECT_EQ(ParseRunNumber("2147483647"), 2147483647);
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
    const std::string nested = AddFile(AddRun("/s"), "/s/a", "nested");
    const std::string flat = AddFile(AddRun("/s"), "/s/b", "flat", true);
    EXPECT_EQ(GetStoredFilePath(DigestOf("nested") + ".ARK"), nested);
    EXPECT_EQ(GetStoredFilePath(DigestOf("flat") + ".ARK"), flat);
    EXPECT_EQ(GetStoredFilePath(DigestOf("absent") + ".ARK"), "");
    EXPECT_EQ(GetStoredFilePath(""), "");
    // The flat place wins when the copy is in both.
    WriteFile(FilesPath() + "/" + DigestOf("nested") + ".ARK", "nested");
    EXPECT_EQ(GetStoredFilePath(DigestOf("nested") + ".ARK"),
              FilesPath() + "/" + DigestOf("nested") + ".ARK");
}

TEST_F(RestoreTest, RunListOfEmptyCatalogue) {
    RunList list;
    std::string error;
    ASSERT_TRUE(LoadRunList(list, error));
    EXPECT_TRUE(list.sources.empty());
    EXPECT_TRUE(list.runs.empty());
}

TEST_F(RestoreTest, RunListSourcesAscendingRunsNewestFirst) {
    const auto b1 = AddRun("/zeta");
    const auto b2 = AddRun("/alpha's");
    const auto b3 = AddRun("/zeta");
    const auto b4 = AddRun("/zeta");
    RunList list;
    std::string error;
    ASSERT_TRUE(LoadRunList(list, error));
    EXPECT_EQ(list.sources, (std::vector<std::string>{"/alpha's", "/zeta"}));
    ASSERT_EQ(list.runs.size(), 4u);
    std::vector<std::int32_t> bids;
    for (const RunEntry& run : list.runs)
        bids.push_back(run.bid);
    EXPECT_EQ(bids, (std::vector<std::int32_t>{b4, b3, b2, b1}));
    EXPECT_EQ(list.runs[2].source, "/alpha's");
    EXPECT_EQ(list.runs[0].datebk.size(), 19u);  // dd/mm/yyyy hh:mm:ss, as stored
}

TEST_F(RestoreTest, RunListReportsAnUnreadableCatalogue) {
    std::filesystem::remove(GetDBPath());
    RunList list;
    std::string error;
    EXPECT_FALSE(LoadRunList(list, error));
    EXPECT_EQ(error, "DB not found");
}

TEST_F(RestoreTest, FoldersAndFilesOfARun) {
    const auto bid = AddRun("/d's");
    for (const char* folder : {"/d's/", "/d's/b/", "/d's/a/", "/d's/a/x/"})
        AddFolder(bid, folder);
    AddFile(bid, "/d's/a/Bob's ü.txt", "1");
    AddFile(bid, "/d's/a/pic.JPG", "2");
    AddFile(bid, "/d's/b/c", "3");
    AddFile(AddRun("/d's"), "/d's/a/other-run.txt", "4");

    const RunFolders folders = LoadRunFolders(bid);
    EXPECT_EQ(folders.source, "/d's");
    EXPECT_EQ(folders.paths, (std::vector<std::string>{"/d's/", "/d's/a/", "/d's/a/x/", "/d's/b/"}));

    std::vector<FileNode> files;
    std::string error;
    ASSERT_TRUE(LoadFolderFiles(bid, "/d's/a/", files, error));
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].key, "/d's/a/Bob's ü.txt");
    EXPECT_EQ(files[0].name, "Bob's ü.txt");
    EXPECT_EQ(files[0].image, 16);
    EXPECT_EQ(files[1].image, 11);
    // A file node's key selects no files.
    ASSERT_TRUE(LoadFolderFiles(bid, "/d's/a/pic.JPG", files, error));
    EXPECT_TRUE(files.empty());

    EXPECT_TRUE(LoadRunFolders(9999).paths.empty());
}

TEST_F(RestoreTest, RestoresToItsOwnPlaceCreatingFoldersAndReplacing) {
    const auto bid = AddRun(At("src"));
    AddFile(bid, At("src/deep/er/new.txt"), "new content");
    AddFile(bid, At("src/old.txt"), "restored");
    WriteFile(At("src/old.txt"), "existing");

    EXPECT_EQ(RestoreFile(bid, At("src/deep/er/new.txt"), "", false), RestoreResult::Restored);
    EXPECT_EQ(RestoreFile(bid, At("src/old.txt"), "", true), RestoreResult::Restored);
    EXPECT_EQ(ReadFile(At("src/deep/er/new.txt")), "new content");
    EXPECT_EQ(ReadFile(At("src/old.txt")), "restored");
    EXPECT_TRUE(ui->boxes.empty());
    // Nothing temporary is left beside the files.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(At("src")))
        EXPECT_EQ(entry.path().filename().string().rfind(".ark-tmp-", 0), std::string::npos) << entry.path();
}

TEST_F(RestoreTest, RestoresBelowAnotherFolderWithOddNames) {
    const auto bid = AddRun(At("Bob's src"));
    const std::string key = At("Bob's src/sub dir/ünï 'q'.txt");
    AddFile(bid, key, "odd");
    EXPECT_EQ(RestoreFile(bid, key, At("out"), true), RestoreResult::Restored);
    EXPECT_EQ(ReadFile(At("out/sub dir/ünï 'q'.txt")), "odd");
    EXPECT_FALSE(Exists(At("out/Bob's src")));
}

TEST_F(RestoreTest, MissingStoredCopyIsReportedAndTheNextFileStillRestores) {
    const auto bid = AddRun(At("src"));
    const std::string gone = AddFile(bid, At("src/gone.txt"), "gone");
    AddFile(bid, At("src/kept.txt"), "kept");
    std::filesystem::remove(gone);

    EXPECT_EQ(RestoreFile(bid, At("src/gone.txt"), At("out"), false), RestoreResult::Failed);
    EXPECT_EQ(ErrHandler().ErrNumber(), kErrRestoreFailed);
    EXPECT_EQ(ErrHandler().CurrentOperation(), "Failed to restore " + At("out/gone.txt"));
    EXPECT_NE(ReadFile(ReportPath()).find("Error Number   : 10005"), std::string::npos);
    EXPECT_NE(RunLogText().find("Failed to restore " + At("out/gone.txt")), std::string::npos);
    EXPECT_FALSE(Exists(At("out/gone.txt")));

    EXPECT_EQ(RestoreFile(bid, At("src/kept.txt"), At("out"), false), RestoreResult::Restored);
    EXPECT_EQ(ReadFile(At("out/kept.txt")), "kept");
}

TEST_F(RestoreTest, CorruptStoredCopyWithVerificationKeepsTheExistingFile) {
    const auto bid = AddRun(At("src"));
    const std::string stored = AddFile(bid, At("src/a.txt"), "original");
    WriteFile(stored, "bit rot!");
    WriteFile(At("src/a.txt"), "the user's current file");

    EXPECT_EQ(RestoreFile(bid, At("src/a.txt"), "", true), RestoreResult::VerifyFailed);
    ASSERT_EQ(ui->boxes.size(), 1u);
    EXPECT_EQ(ui->boxes[0].prompt, "Restored file failed verification " + At("src/a.txt"));
    EXPECT_EQ(ui->boxes[0].style, kOkOnly | kCritical);
    EXPECT_EQ(ui->boxes[0].title, "ARK - Hoardwell");
    EXPECT_EQ(ReadFile(At("src/a.txt")), "the user's current file");

    // Below another folder the message still names the place at backup time; nothing is written.
    EXPECT_EQ(RestoreFile(bid, At("src/a.txt"), At("out"), true), RestoreResult::VerifyFailed);
    EXPECT_EQ(ui->boxes.back().prompt, "Restored file failed verification " + At("src/a.txt"));
    EXPECT_FALSE(Exists(At("out/a.txt")));
}

TEST_F(RestoreTest, CorruptStoredCopyWithoutVerificationIsCopiedSilently) {
    const auto bid = AddRun(At("src"));
    WriteFile(AddFile(bid, At("src/a.txt"), "original"), "bit rot!");
    EXPECT_EQ(RestoreFile(bid, At("src/a.txt"), At("out"), false), RestoreResult::Restored);
    EXPECT_EQ(ReadFile(At("out/a.txt")), "bit rot!");
    EXPECT_TRUE(ui->boxes.empty());
}

TEST_F(RestoreTest, DestinationFolderThatCannotBeCreated) {
    const auto bid = AddRun(At("src"));
    AddFile(bid, At("src/sub/a.txt"), "a");
    WriteFile(At("blocker"), "a file where a folder should be");
    EXPECT_EQ(RestoreFile(bid, At("src/sub/a.txt"), At("blocker"), false), RestoreResult::Failed);
    EXPECT_EQ(ErrHandler().ErrNumber(), kErrRestoreFailed);
    EXPECT_EQ(ReadFile(At("blocker")), "a file where a folder should be");
}

TEST_F(RestoreTest, KeysOutsideTheSourceAreRefusedBelowAnotherFolder) {
    const auto bid = AddRun(At("src"));
    AddFile(bid, At("elsewhere/a.txt"), "a");
    AddFile(bid, At("src/../escape.txt"), "b");
    EXPECT_EQ(RestoreFile(bid, At("elsewhere/a.txt"), At("out"), false), RestoreResult::Failed);
    EXPECT_EQ(RestoreFile(bid, At("src/../escape.txt"), At("out/in"), false), RestoreResult::Failed);
    EXPECT_EQ(ErrHandler().ErrNumber(), kErrRestoreFailed);
    EXPECT_FALSE(Exists(At("out")));
    EXPECT_FALSE(Exists(At("escape.txt")));
}

TEST_F(RestoreTest, UnknownKeyIsReported) {
    const auto bid = AddRun(At("src"));
    EXPECT_EQ(RestoreFile(bid, At("src/none.txt"), "", false), RestoreResult::Failed);
    EXPECT_EQ(ErrHandler().ErrNumber(), kErrRestoreFailed);
    EXPECT_FALSE(Exists(At("src/none.txt")));
}

}  // namespace
}  // namespace ark
