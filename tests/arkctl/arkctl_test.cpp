/*
 * Runs arkctl as a user would and checks its exit code, its text and what it leaves on disk. A
 * fixture test first fills the store, through AddRun or a real backup, then damages, locks or
 * queries it. The codes follow one scheme: 0 for success, 1 for a request that cannot be met, 2
 * for a wrong command line, 3 for a job that found damage or left something undone, 4 for a lock
 * held elsewhere. Steps within a test build on earlier ones, so their order matters. Two tests at
 * the start call the output helpers directly.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>

#include "arkctl/output.h"
#include "arkctl/progress_line.h"
#include "arkctl_fixture.h"
#include "platform/instance_lock.h"

namespace ark::test {
namespace {

using ctl::Base64;
using ctl::IsValidUtf8;

TEST(ArkctlOutput, Utf8Base64AndShownText) {
    struct Case {
        std::string text;
        bool valid;
    };
    // The refused texts break different rules of UTF-8: a byte that cannot start a character, an
    // overlong form, a surrogate, a value above the Unicode limit and a sequence cut short. A
    // check that only counted continuation bytes would let three of them through.
    const Case cases[] = {{"plain", true},     {"caf\xc3\xa9", true},     {"\xff", false},
                          {"\xc0\xaf", false}, {"\xed\xa0\x80", false},   {"\xf4\x90\x80\x80", false},
                          {"\xe2\x82", false}, {"\xf0\x9f\x98\x80", true}};
    for (const Case& c : cases)
        EXPECT_EQ(IsValidUtf8(c.text), c.valid) << ctl::ShowText(c.text);
    EXPECT_EQ(Base64(""), "");
    // One, two and three bytes cover both paddings and none.
    EXPECT_EQ(Base64("f"), "Zg==");
    EXPECT_EQ(Base64("fo"), "Zm8=");
    EXPECT_EQ(Base64("foo"), "Zm9v");
    // A byte above 0x7f must not be widened as a negative char. The bits of 61 ff split into 24,
    // 31 and 60, which are Y, f and 8, followed by one padding sign.
    EXPECT_EQ(Base64("a\xff"), "Yf8=");
    // The backslash is escaped as well, so a name that really holds a backslash and an n cannot be
    // mistaken for one with a newline.
    EXPECT_EQ(ctl::ShowText("a\nb\\c\xff"), "a\\nb\\\\c\\xff");
    // The member's name tells a reader how to take the value: a path that is not valid UTF-8 moves
    // to path_b64 with its exact bytes, while a valid one stays readable under path with JSON
    // escapes.
    EXPECT_EQ(ctl::JsonPathMember("path", "x\xfe"), "\"path_b64\": \"eP4=\"");
    EXPECT_EQ(ctl::JsonPathMember("path", "it's \"q\"\n"), "\"path\": \"it's \\\"q\\\"\\n\"");
}

TEST(ArkctlOutput, ProgressLineText) {
    // 2048000 bytes in 2000 ms give half as much per second, so the size shows as 2.0 MB and the
    // rate as 1.0 MB/s.
    EXPECT_EQ(ctl::FormatProgress(3, 10, 2048000, std::chrono::milliseconds(2000)),
              "3/10 files, 2.0 MB, 1.0 MB/s, 00:00:02");
    // A total of 0 means the total is not known, and the slash goes with it. 3723 seconds are 1
    // hour, 2 minutes and 3 seconds.
    EXPECT_EQ(ctl::FormatProgress(7, 0, 0, std::chrono::milliseconds(3723000)),
              "7 files, 0.0 MB, 0.0 MB/s, 01:02:03");
    // Not a terminal: nothing at all is written.
    TempDir tmp;
    {
        std::FILE* file = std::fopen((tmp / "p").c_str(), "w");
        ctl::ProgressLine line(file);
        line.Update(1, 2, 3, true);
        line.Finish();
        std::fclose(file);
    }
    EXPECT_EQ(ReadFile(tmp / "p"), "");
    // Forced on, the whole command's share and time left follow the counts.
    {
        std::FILE* file = std::fopen((tmp / "q").c_str(), "w");
        ctl::ProgressLine line(file);
        // The output is a plain file here too, so without this call the line would stay silent as
        // in the block above.
        line.SetEnabled(true);
        line.Update(1, 2, 3, true, "40 % of the whole backup, about 2 minutes left");
        line.Finish();
        std::fclose(file);
    }
    // Only the end of the text is looked for, since the line may hold control characters or
    // earlier states before it. Three bytes round to 0.0 MB.
    EXPECT_NE(
        ReadFile(tmp / "q").find("1/2 files, 0.0 MB, 0.0 MB/s, 00:00:00; 40 % of the whole backup, about 2 "
                                 "minutes left\n"),
        std::string::npos)
        << ReadFile(tmp / "q");
}

TEST_F(ArkctlTest, UsageErrorsExitTwoWithUsageOnStandardError) {
    // The cases cover no command, unknown words and options, missing and surplus arguments, values
    // that are no number or lie out of range, and options that exclude each other. 99999999999 is
    // all digits but does not fit a 32-bit run number.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"--bogus", "runs"},
        {"runs", "--bogus"},
        {"ls"},
        {"ls", "abc"},
        {"ls", "-5"},
        {"ls", "99999999999"},
        {"versions"},
        {"init"},
        {"sources", "add"},
        {"sources", "rename", "x"},
        {"restore", "1"},
        {"restore", "1", "--to", "x", "--in-place"},
        {"restore", "one", "--to", "x"},
        {"restore", "1", "--to", "x", "--overwrite", "sometimes"},
        {"restore", "1", "--to"},
        {"check", "--read-data=0"},
        {"check", "--read-data=abc"},
        {"forecast", "--limit", "x"},
        {"runs", "a", "b"},
        {"backup", "extra"},
        {"backup", "--accept-empty"},
        {"compact", "now"},
    };
    for (const auto& args : cases) {
        // A good store is named in each case, so exit 2 can come only from the command line and
        // not from a store that was not found.
        const CtlResult r = Ctl(args, true);
        std::string shown;
        for (const auto& a : args)
            shown += a + " ";
        EXPECT_EQ(r.rc, 2) << shown;
        EXPECT_NE(r.err.find("Usage: "), std::string::npos) << shown << r.err;
        // Standard output stays empty, so a script that reads it never takes the usage text for
        // data.
        EXPECT_EQ(r.out, "") << shown;
    }
}

TEST_F(ArkctlTest, HelpOnEveryCommandAndVersion) {
    for (const char* command :
         {"init", "sources", "runs", "ls", "versions", "restore", "check", "forecast", "backup", "compact"}) {
        const CtlResult r = Ctl({command, "--help"});
        EXPECT_EQ(r.rc, 0) << command;
        // rfind with start position 0 can match only at the beginning, so this asks whether the
        // help starts with the command's own usage line.
        EXPECT_EQ(r.out.rfind(std::string("Usage: arkctl ") + command, 0), 0u) << r.out;
    }
    EXPECT_EQ(Ctl({"--help"}).rc, 0);
    const CtlResult v = Ctl({"--version"});
    EXPECT_EQ(v.rc, 0);
    // Compared whole, so this text has to change together with the program's version.
    EXPECT_EQ(v.out, "arkctl (ARK) 1.1.3\n");
}

TEST_F(ArkctlTest, StoreWithoutCatalogueOrWithADamagedOneIsExitOneAndNothingIsCreated) {
    // The folder exists but holds no catalogue, which is a different case from a path that is not
    // there.
    const std::string empty = tmp / "empty";
    std::filesystem::create_directories(empty);
    for (const auto& args : std::vector<std::vector<std::string>>{{"runs"},
                                                                  {"ls", "1"},
                                                                  {"check"},
                                                                  {"forecast"},
                                                                  {"restore", "1", "--to", tmp / "o"},
                                                                  {"sources"},
                                                                  {"backup"},
                                                                  {"compact"}}) {
        // The store is named by hand because withStore would name the fixture's good one.
        std::vector<std::string> full{"--store", empty};
        full.insert(full.end(), args.begin(), args.end());
        const CtlResult r = Ctl(full);
        EXPECT_EQ(r.rc, 1) << args[0];
        EXPECT_NE(r.err.find("no backup store there"), std::string::npos) << r.err;
        // Checked after each command, so the one that created something is named. Writers such as
        // backup and compact must not make a store in passing either.
        EXPECT_TRUE(std::filesystem::is_empty(empty)) << args[0];
    }
    EXPECT_FALSE(Exists(tmp / "o"));
    // No store given at all, and no BackupPath in the registry.
    std::filesystem::remove(tmp / "registry.ini");
    // SetUp's init had recorded the default store in the registry file just removed. With
    // ARK_STORE unset as well, arkctl has no place left to look.
    const CtlResult none = Ctl({"runs"});
    EXPECT_EQ(none.rc, 1);
    EXPECT_NE(none.err.find("no backup store: give --store DIR"), std::string::npos) << none.err;

    // The catalogue is there but is no SQLite database, so opening the path alone would not show
    // the damage. The wording is left open and only the program's prefix is required.
    WriteFile(Db(), std::string(4096, 'x'));
    for (const auto& args : std::vector<std::vector<std::string>>{{"runs"}, {"check"}, {"versions", "/a"}}) {
        const CtlResult r = Ctl(args, true);
        EXPECT_EQ(r.rc, 1) << args[0] << r.err;
        EXPECT_NE(r.err.find("arkctl: "), std::string::npos);
    }
}

// A missing or empty folder may be the mount point of an unplugged disk: the message points at the
// disk and never suggests creating a store there; a folder with other things in it may get one.
TEST_F(ArkctlTest, TheHintForAMissingStoreNeverSuggestsInitOnWhatMayBeAnEmptyMountPoint) {
    std::filesystem::create_directories(tmp / "mnt");
    WriteFile(tmp / "other/notes.txt", "x");
    struct Case {
        std::string dir;
        bool suggestsInit;
    };
    // Of the three folders one is empty, one does not exist and one holds a file. Only the last
    // may get the init hint, and the other two get the hint about mounting instead.
    for (const Case& c : {Case{tmp / "mnt", false}, Case{tmp / "gone", false}, Case{tmp / "other", true}}) {
        // As --store, as ARK_STORE and as the default store of the settings alike.
        for (int how = 0; how < 3; ++how) {
            // The settings file is replaced only in the last round. In the two rounds before it
            // another default is still recorded, so they also show that --store and ARK_STORE come
            // first.
            if (how == 2)
                WriteFile(
                    tmp / "registry.ini",
                    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvan\\ARK\\Settings]\nBackupPath=" + c.dir + "\n");
            const CtlResult r = how == 0   ? Ctl({"--store", c.dir, "runs"})
                                : how == 1 ? Ctl({"runs"}, false, {"ARK_STORE=" + c.dir})
                                           : Ctl({"runs"});
            EXPECT_EQ(r.rc, 1) << c.dir << how;
            EXPECT_EQ(r.err.find("arkctl init") != std::string::npos, c.suggestsInit) << how << r.err;
            EXPECT_EQ(r.err.find("may not be mounted") != std::string::npos, !c.suggestsInit) << how << r.err;
        }
    }
    // A failed command must not create the folder: on a real mount point that would put files on
    // the wrong disk.
    EXPECT_FALSE(Exists(tmp / "gone"));
    EXPECT_TRUE(std::filesystem::is_empty(tmp / "mnt"));
}

TEST_F(ArkctlTest, InitMakesTheDefaultStoreOnlyWhenNoneIsSetAndArkStoreNamesAStore) {
    // SetUp's init made `root` the default: commands find it without --store.
    AddRun(src, {{src + "/a.txt", "a"}});
    // Only root holds a run, so the source's path in the listing tells which of the two stores
    // answered. The checks below all use this sign.
    EXPECT_NE(Ctl({"runs"}).out.find(src), std::string::npos);

    const std::string second = tmp / "second";
    const CtlResult made = Ctl({"init", second});
    EXPECT_EQ(made.rc, 0) << made.err;
    // A second init succeeds but leaves the default alone, and says so, since a user might expect
    // the newest store to be used from then on.
    EXPECT_NE(made.out.find("The default store stays " + root), std::string::npos) << made.out;
    EXPECT_NE(Ctl({"runs"}).out.find(src), std::string::npos);
    // ARK_STORE names a store as --store does; --store wins over it.
    EXPECT_EQ(Ctl({"runs"}, false, {"ARK_STORE=" + second}).out.find(src), std::string::npos);
    EXPECT_NE(Ctl({"--store", root, "runs"}, false, {"ARK_STORE=" + second}).out.find(src),
              std::string::npos);
    // A bad ARK_STORE is an error. Falling back to the default store would show or change a store
    // the user did not mean.
    EXPECT_EQ(Ctl({"runs"}, false, {"ARK_STORE=" + tmp / "nowhere"}).rc, 1);

    // --default replaces the default, with a new store or with the existing one.
    EXPECT_EQ(Ctl({"init", "--default", second}).rc, 0);
    EXPECT_EQ(Ctl({"runs"}).out.find(src), std::string::npos);
    // Without --default, init on an existing store is an error. With it, the store is taken as it
    // is and only the setting changes.
    const CtlResult back = Ctl({"init", "--default", root});
    EXPECT_EQ(back.rc, 0) << back.err;
    EXPECT_NE(back.out.find("is now the default store"), std::string::npos);
    EXPECT_NE(Ctl({"runs"}).out.find(src), std::string::npos);
    // The run recorded at the start is still there, so naming root again did not build a new
    // catalogue over the old one.
    EXPECT_EQ(QueryColumn(Db(), "SELECT count(*) FROM Backups"), std::vector<std::string>{"1"});
}

TEST_F(ArkctlTest, InitCreatesAStoreOnceAndRefusesAFile) {
    // SetUp has made this store already, so this is the second init on the same folder.
    const CtlResult again = Ctl({"init", root});
    EXPECT_EQ(again.rc, 1);
    EXPECT_NE(again.err.find("already holds a backup store"), std::string::npos);
    WriteFile(tmp / "afile", "x");
    EXPECT_EQ(Ctl({"init", tmp / "afile"}).rc, 1);
    // These folders and the version row come from SetUp's init; the refused calls above must have
    // left them whole.
    EXPECT_TRUE(Exists(root + "/Files") && Exists(root + "/Logs"));
    EXPECT_EQ(QueryColumn(Db(), "SELECT value FROM Setup WHERE key = 'DBVersion'"),
              std::vector<std::string>{"1"});
}

TEST_F(ArkctlTest, SourcesAddListAndRemove) {
    // The apostrophe would end an SQL string early if the name were pasted into a statement
    // without quoting.
    const std::string folder = tmp / "Bob's files";
    std::filesystem::create_directories(folder);
    EXPECT_EQ(Ctl({"sources", "add", folder}, true).rc, 0);
    EXPECT_EQ(Ctl({"sources", "add", folder}, true).rc, 0);  // already listed: said, not doubled
    EXPECT_EQ(QueryColumn(Db(), "SELECT source FROM Sources"), std::vector<std::string>{folder});
    EXPECT_EQ(Ctl({"sources"}, true).out, folder + "\n");
    EXPECT_EQ(Ctl({"sources", "add", tmp / "missing"}, true).rc, 1);
    // Removing a folder that is not listed is an error and not a silent success, so a mistyped
    // path is noticed.
    EXPECT_EQ(Ctl({"sources", "remove", tmp / "other"}, true).rc, 1);
    // The entry was added without the slash, so both spellings have to lead to the same source.
    EXPECT_EQ(Ctl({"sources", "remove", folder + "/"}, true).rc, 0);
    EXPECT_TRUE(QueryColumn(Db(), "SELECT source FROM Sources").empty());
}

TEST_F(ArkctlTest, SourcesAddRefusesTheStoreAFolderInsideItAndOneThatHoldsIt) {
    std::filesystem::create_directories(tmp / "link-target");
    // The link has a path of its own outside the store, so comparing the text of the paths would
    // let it through. The check has to follow the link to the real folder.
    std::filesystem::create_directory_symlink(root, tmp / "store-link");
    struct Case {
        std::string folder;
        std::string says;
    };
    const std::vector<Case> cases = {
        {root, "is the backup store itself"},
        {root + "/Files", "lies inside the backup store"},
        {tmp.Path(), "contains the backup store"},
        {tmp / "store-link", "is the backup store itself"},  // another name of it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const CtlResult refused = Ctl({"sources", "add", c.folder}, true);
        EXPECT_EQ(refused.rc, 1);
        EXPECT_NE(refused.err.find(c.says), std::string::npos) << refused.err;
    }
    // None of the refused folders may have been listed before the refusal.
    EXPECT_TRUE(QueryColumn(Db(), "SELECT source FROM Sources").empty());
    // A folder beside the store whose name begins like the store's is no part of it.
    std::filesystem::create_directories(root + "-photos");
    // store-photos begins with the letters of store, so the test for being inside has to compare
    // up to a slash and not only the leading text.
    EXPECT_EQ(Ctl({"sources", "add", root + "-photos"}, true).rc, 0);
}

// Names that break naive tools: an apostrophe, spaces, a newline and bytes that are not UTF-8.
const std::string kOddName = "Bob's  odd\nname \xff\xfe.txt";

TEST_F(ArkctlTest, ListingsOfOddPathsAndTheirJson) {
    const std::string odd = src + "/sub dir/" + kOddName;
    // Both runs hold the odd file with the same content, while a.txt goes from one to two. The
    // expected changed marks below rest on this.
    const int run1 = AddRun(src, {{src + "/a.txt", "one"}, {odd, "odd"}});
    const int run2 = AddRun(src, {{src + "/a.txt", "two"}, {odd, "odd"}});
    // Taken after AddRun has finished writing and before the first listing, so a later difference
    // can come only from arkctl.
    const auto dbBefore = ReadFile(Db());

    const CtlResult runs = Ctl({"--json", "runs"}, true);
    EXPECT_EQ(runs.rc, 0);
    EXPECT_NE(runs.out.find("{\"run\": " + std::to_string(run1) + ", \"source\": "), std::string::npos);
    // Two files of three bytes each, one and odd, make the 6 bytes.
    EXPECT_NE(runs.out.find("\"files\": 2, \"bytes\": 6"), std::string::npos) << runs.out;

    const CtlResult top = Ctl({"ls", std::to_string(run2)}, true);
    EXPECT_EQ(top.rc, 0) << top.err;
    // The subfolder is listed by name with a trailing slash, while the file in it does not show:
    // ls without -R goes one level deep.
    EXPECT_NE(top.out.find(src + "/sub dir/\n"), std::string::npos) << top.out;
    EXPECT_NE(top.out.find(Md5Of("two")), std::string::npos);
    EXPECT_EQ(top.out.find(Md5Of("odd")), std::string::npos);  // not directly in the source

    const CtlResult sub = Ctl({"ls", std::to_string(run2), src + "/sub dir"}, true);
    EXPECT_EQ(sub.rc, 0);
    // One line per entry: the newline and the stray bytes are shown escaped.
    EXPECT_NE(sub.out.find("Bob's  odd\\nname \\xff\\xfe.txt\n"), std::string::npos) << sub.out;

    const CtlResult json = Ctl({"--json", "ls", "-R", std::to_string(run2)}, true);
    EXPECT_EQ(json.rc, 0);
    // JSON strings cannot carry the stray bytes, so the exact path is given as Base64, and a
    // script can still open the right file.
    EXPECT_NE(json.out.find("\"path_b64\": \"" + Base64(odd) + "\""), std::string::npos) << json.out;
    EXPECT_NE(json.out.find(Md5Of("odd")), std::string::npos);

    const CtlResult versions = Ctl({"--json", "versions", odd}, true);
    EXPECT_EQ(versions.rc, 0) << versions.err;
    EXPECT_NE(versions.out.find("\"path_b64\": \"" + Base64(odd) + "\""), std::string::npos);
    // The first version counts as changed because nothing comes before it. The second has the same
    // digest and is marked false, and the order shows that older runs come first.
    EXPECT_NE(versions.out.find("\"changed\": true}, {\"run\": " + std::to_string(run2)), std::string::npos);
    EXPECT_NE(versions.out.find("\"changed\": false}"), std::string::npos) << versions.out;
    const CtlResult a = Ctl({"--json", "versions", src + "/a.txt"}, true);
    EXPECT_EQ(a.out.find("\"changed\": false"), std::string::npos) << a.out;  // both runs differ

    // 77 is a well-formed number of a run that does not exist, so this is exit 1 and not the usage
    // error that a word like abc gives.
    EXPECT_EQ(Ctl({"ls", "77"}, true).rc, 1);
    EXPECT_EQ(Ctl({"ls", std::to_string(run1), src + "/nowhere"}, true).rc, 1);
    EXPECT_EQ(Ctl({"versions", src + "/nowhere"}, true).rc, 1);
    // Listings never write: the catalogue is byte for byte the same and has no new index.
    EXPECT_EQ(ReadFile(Db()), dbBefore);
    EXPECT_TRUE(
        QueryColumn(Db(), "SELECT name FROM sqlite_master WHERE name = 'IDX_Paths_bid_path'").empty());
}

// find: a part of a name, any letter case, one line per version whatever the name holds.
TEST_F(ArkctlTest, FindListsEveryVersionOfMatchingNamesEscapedAndAsJson) {
    const std::string odd = src + "/sub dir/" + kOddName;
    const int run1 = AddRun(src, {{src + "/a.txt", "one"}, {odd, "odd"}});
    const int run2 = AddRun(src, {{src + "/a.txt", "two"}, {odd, "odd"}});
    const auto dbBefore = ReadFile(Db());

    // The pattern is in capitals and the name in small letters, so a hit needs a comparison that
    // ignores case.
    const CtlResult text = Ctl({"find", "ODD"}, true);
    EXPECT_EQ(text.rc, 0) << text.err;
    // The name holds a newline of its own. Printed raw it would raise the count to 5, one more for
    // each version.
    EXPECT_EQ(std::count(text.out.begin(), text.out.end(), '\n'), 3) << text.out;  // header, two runs
    EXPECT_NE(text.out.find(src + "/sub dir/Bob's  odd\\nname \\xff\\xfe.txt\n"), std::string::npos)
        << text.out;
    // The pattern holds a byte that is not valid UTF-8, so arguments have to be matched as bytes
    // and not refused or converted first.
    const CtlResult json = Ctl({"--json", "find", "--run", std::to_string(run2), "name \xff"}, true);
    EXPECT_EQ(json.rc, 0) << json.err;
    EXPECT_NE(json.out.find("{\"path_b64\": \"" + Base64(odd) + "\", \"run\": " + std::to_string(run2)),
              std::string::npos)
        << json.out;
    // --run limits what is listed and not what is compared: run2 is still marked unchanged against
    // run1, which the next line shows to be absent from the output.
    EXPECT_NE(json.out.find("\"changed\": false}"), std::string::npos) << json.out;
    EXPECT_EQ(json.out.find("\"run\": " + std::to_string(run1)), std::string::npos) << json.out;
    // The dot stands for itself and the pattern may lie anywhere in the name, here in the middle
    // of a.txt.
    const CtlResult a = Ctl({"--json", "find", "A.T"}, true);
    EXPECT_EQ(std::count(a.out.begin(), a.out.end(), '{'), 3) << a.out;  // the document and two versions
    EXPECT_EQ(a.out.find("\"changed\": false"), std::string::npos) << a.out;

    // A search without a hit ends with 1, so a script can tell it from a pattern left out, which
    // is 2.
    EXPECT_EQ(Ctl({"find", "nothing-like-it"}, true).rc, 1);
    EXPECT_EQ(Ctl({"find"}, true).rc, 2);
    EXPECT_EQ(Ctl({"find", "--run", "x", "a"}, true).rc, 2);
    EXPECT_EQ(ReadFile(Db()), dbBefore);
}

TEST_F(ArkctlTest, CheckFindsTruncatedChangedAndMissingCopiesAndIgnoresUnrelatedFiles) {
    // One sound file stands beside three that are damaged in different ways below, so a check that
    // reported every copy would fail as well.
    const int run = AddRun(src, {{src + "/ok", "fine content"},
                                 {src + "/short", "truncated content"},
                                 {src + "/flip", "changed content"},
                                 {src + "/gone", "missing content"}});
    WriteFile(StoredCopy("truncated content"), "trunc");
    std::string flipped = "changed content";
    // Flipping one bit keeps the length, so a check of sizes cannot see it.
    flipped[3] ^= 1;
    WriteFile(StoredCopy("changed content"), flipped);
    std::filesystem::remove(StoredCopy("missing content"));
    WriteFile(root + "/Files/notes.txt", "not a stored copy");

    const CtlResult quick = Ctl({"check"}, true);
    EXPECT_EQ(quick.rc, 3) << quick.err;
    // The text had 17 bytes when it was recorded and the copy now holds the 5 of trunc.
    EXPECT_NE(quick.out.find(Md5Of("truncated content") + " size 5, recorded 17"), std::string::npos)
        << quick.out;
    EXPECT_NE(quick.out.find(Md5Of("missing content") + " missing"), std::string::npos);
    // The report names the run and the file behind a digest, since a digest alone does not tell
    // the user what is lost.
    EXPECT_NE(quick.out.find("needed by run " + std::to_string(run) + ": " + src + "/gone"),
              std::string::npos);
    EXPECT_EQ(quick.out.find(Md5Of("changed content")), std::string::npos);  // same size: only reading tells
    EXPECT_EQ(quick.out.find("notes.txt"), std::string::npos);

    const CtlResult full = Ctl({"--json", "check", "--read-data"}, true);
    EXPECT_EQ(full.rc, 3);
    EXPECT_NE(
        full.out.find("\"digest\": \"" + Md5Of("changed content") + "\", \"problem\": \"content differs\""),
        std::string::npos)
        << full.out;
    EXPECT_EQ(full.out.find(Md5Of("fine content")), std::string::npos);
    // Of four recorded copies one is missing and one has the wrong size. Both are known to be bad
    // without reading, which leaves two.
    EXPECT_NE(full.out.find("\"read\": 2"), std::string::npos);  // the sound copy and the changed one

    // The unrelated file alone is no damage.
    QueryRows(Db(), "DELETE FROM Files WHERE file <> '" + src + "/ok'");
    // With the other rows gone no run needs the damaged or missing copies any more, so they are
    // not reported either.
    EXPECT_EQ(Ctl({"check", "--read-data"}, true).rc, 0);
}

// Someone else's store, or one damaged: rows that climb out of their source, a stored copy that is a
// link to a secret outside the store, a row naming no copy (its content stored under another name),
// a row whose digest is none. check
// reports what restore would fail on, and neither kind of restore writes or reads where it must not.
TEST_F(ArkctlTest, AHostileStoreIsReportedByCheckAndRestoresNothingOutOfPlace) {
    const std::string secret = tmp / "secret";
    // As long as the content recorded for linked.txt, 25 bytes each. A size check that followed
    // the link would find nothing wrong, so the link itself has to be noticed.
    WriteFile(secret, "the secret, 25 bytes long");
    std::filesystem::create_directories(src);
    // The files are recorded without being written. Otherwise AddRun itself would create
    // climbed.txt beside the source, and the checks that it does not exist would prove nothing.
    const int run = AddRun(src,
                           {{src + "/ok.txt", "sound"},
                            {src + "/../climbed.txt", "climbed"},
                            {src + "/linked.txt", "the stored link, 25 bytes"}},
                           false);
    std::filesystem::remove(StoredCopy("the stored link, 25 bytes"));
    std::filesystem::create_symlink(secret, StoredCopy("the stored link, 25 bytes"));
    const std::string r = std::to_string(run);
    // The digest is a real one whose content is stored, but the row points to a name that does not
    // exist. The check must test the place the row names and not look the content up by digest.
    QueryRows(Db(), "INSERT INTO Files (bid, md5, path, file, backup, size) VALUES (" + r + ", '" +
                        Md5Of("sound") + "', '" + src + "/', '" + src + "/nocopy.txt', '" + root +
                        "/Files/nowhere.ARK', '1')");
    // Here the place and the size are right, 5 bytes for sound, so only the digest is left to
    // object to.
    QueryRows(Db(), "INSERT INTO Files (bid, md5, path, file, backup, size) VALUES (" + r +
                        ", 'not-a-digest', '" + src + "/', '" + src + "/nodigest.txt', '" +
                        StoredCopy("sound") + "', '5')");

    const CtlResult check = Ctl({"check"}, true);
    EXPECT_EQ(check.rc, 3) << check.out << check.err;
    for (const std::string& says :
         {Md5Of("the stored link, 25 bytes") + " a link, not a stored copy", Md5Of("sound") + " missing",
          std::string("not-a-digest the recorded digest 'not-a-digest' is no digest")})
        EXPECT_NE(check.out.find(says), std::string::npos) << says << "\n" << check.out;

    const std::string out = tmp / "out";
    // Exit 3 and not 1: the bad entries fail one by one while the sound file is still restored.
    const CtlResult below = Ctl({"restore", r, "--to", out}, true);
    EXPECT_EQ(below.rc, 3) << below.out << below.err;
    EXPECT_EQ(ReadFile(out + "/ok.txt"), "sound");
    EXPECT_FALSE(Exists(out + "/linked.txt"));
    // The recorded path leads one folder up from the source. Joined to the destination as it
    // stands it would end here, beside out.
    EXPECT_FALSE(Exists(tmp / "climbed.txt"));

    const CtlResult inPlace = Ctl({"restore", r, "--in-place", "--overwrite", "always"}, true);
    EXPECT_EQ(inPlace.rc, 3) << inPlace.out << inPlace.err;
    // AddRun did not write this file, so its presence shows that restoring in place worked for the
    // sound entry.
    EXPECT_EQ(ReadFile(src + "/ok.txt"), "sound");
    EXPECT_FALSE(Exists(tmp / "climbed.txt"));
    EXPECT_FALSE(Exists(src + "/linked.txt"));
    // Even with --overwrite always, nothing was written through the link.
    EXPECT_EQ(ReadFile(secret), "the secret, 25 bytes long");
}

TEST_F(ArkctlTest, PartialReadsCoverTheStoreInTurn) {
    std::vector<std::pair<std::string, std::string>> files;
    // The contents differ, so there are 40 stored copies and not one shared by all files.
    for (int i = 0; i < 40; ++i)
        files.push_back({src + "/f" + std::to_string(i), "content " + std::to_string(i)});
    AddRun(src, files);
    std::string damaged = "content 7";
    // Only the first letter changes. The size stays right, so the damage shows only in the pass
    // that reads this copy.
    damaged[0] = 'C';
    WriteFile(StoredCopy("content 7"), damaged);
    int read = 0, found = 0;
    // Each pass is a process of its own, so the place to go on from has to be kept in the store
    // between them.
    for (int pass = 0; pass < 4; ++pass) {
        const CtlResult r = Ctl({"--json", "check", "--read-data=25"}, true);
        const auto at = r.out.find("\"read\": ");
        ASSERT_NE(at, std::string::npos) << r.out << r.err;
        // The label with its quotes, colon and space is 8 characters long, and stoi stops at the
        // first character after the number.
        read += std::stoi(r.out.substr(at + 8));
        if (r.rc == 3)
            ++found;
    }
    // The sum is what counts: copies are picked by digest, so single passes need not read exactly
    // 10. A total of 40 with one hit means that no copy was skipped or read twice.
    EXPECT_EQ(read, 40);  // four quarters: every copy once
    EXPECT_EQ(found, 1);
    // The cursor is back at its start, so a fifth pass would begin the round again.
    EXPECT_EQ(QueryColumn(Db(), "SELECT value FROM Setup WHERE key = 'CheckCursor'"),
              std::vector<std::string>{"0000"});
}

TEST_F(ArkctlTest, RepairStoresACopyAgainOnlyFromAnUnchangedSource) {
    AddRun(src, {{src + "/kept", "kept content"}, {src + "/edited", "edited content"}});
    std::string bad = "kept content";
    bad[0] = 'K';
    // One copy is changed at equal length and the other removed below, so the repair meets both a
    // copy to replace and one to create.
    WriteFile(StoredCopy("kept content"), bad);
    std::filesystem::remove(StoredCopy("edited content"));
    // The source no longer has the recorded content. Storing it under the old digest would make a
    // copy that claims to be something it is not.
    WriteFile(src + "/edited", "edited since the run");

    const CtlResult r = Ctl({"check", "--read-data", "--repair"}, true);
    // One copy was repaired and one could not be, and a single open problem is enough for exit 3.
    EXPECT_EQ(r.rc, 3);
    EXPECT_NE(r.out.find("repaired from " + src + "/kept"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("not repaired: the source file " + src + "/edited has changed since"),
              std::string::npos);
    EXPECT_EQ(ReadFile(StoredCopy("kept content")), "kept content");
    EXPECT_EQ(ReadFile(StoredCopy("kept content") + ".damaged"), bad);  // the damaged bytes are kept aside
    EXPECT_FALSE(Exists(StoredCopy("edited content")));

    WriteFile(src + "/edited", "edited content");  // the content is back
    // A missing copy is noticed without --read-data, so the plain check is enough to repair it.
    // Exit 0 means that nothing was left open.
    EXPECT_EQ(Ctl({"check", "--repair"}, true).rc, 0);
    EXPECT_EQ(Ctl({"check", "--read-data"}, true).rc, 0);
}

TEST_F(ArkctlTest, RestoreKeepsExistingFilesUnlessToldAndRefusesBadDestinations) {
    const std::string odd = src + "/" + kOddName;
    // Nothing is written to the source, so what appears in the destination can come only from the
    // store.
    const int run = AddRun(src, {{src + "/a.txt", "backed up"}, {odd, "odd content"}}, false);
    const std::string out = tmp / "out";
    WriteFile(out + "/a.txt", "the user's newer file");

    const CtlResult keep = Ctl({"restore", std::to_string(run), "--to", out}, true);
    // Keeping an existing file is the default and no failure, so the exit code stays 0 although
    // one file was skipped.
    EXPECT_EQ(keep.rc, 0) << keep.err;
    EXPECT_NE(keep.out.find("Restored 1, skipped 1, failed 0"), std::string::npos) << keep.out;
    EXPECT_EQ(ReadFile(out + "/a.txt"), "the user's newer file");
    // The name with its newline and stray bytes has to come back exactly, not in the escaped form
    // used for printing.
    EXPECT_EQ(ReadFile(out + "/" + kOddName), "odd content");

    // if-newer: the existing file was changed after the run (2020), so it stays.
    EXPECT_EQ(
        Ctl({"restore", std::to_string(run), src + "/a.txt", "--to", out, "--overwrite", "if-newer"}, true)
            .rc,
        0);
    EXPECT_EQ(ReadFile(out + "/a.txt"), "the user's newer file");
    const CtlResult always =
        Ctl({"restore", std::to_string(run), src + "/a.txt", "--to", out, "--overwrite=always", "--verify"},
            true);
    EXPECT_EQ(always.rc, 0) << always.err;
    // The same file as before, now replaced because the user asked for it.
    EXPECT_EQ(ReadFile(out + "/a.txt"), "backed up");

    // A damaged copy with --verify: nothing replaced, exit 3.
    WriteFile(StoredCopy("backed up"), "backed uP");
    // The damaged copy differs in one letter at equal length, so only --verify can tell. The
    // user's own file must survive: the content has to be checked before the target is replaced.
    WriteFile(out + "/a.txt", "mine");
    const CtlResult verify = Ctl(
        {"restore", std::to_string(run), src + "/a.txt", "--to", out, "--overwrite", "always", "--verify"},
        true);
    EXPECT_EQ(verify.rc, 3);
    EXPECT_NE(verify.err.find("not restored: " + src + "/a.txt"), std::string::npos) << verify.err;
    EXPECT_EQ(ReadFile(out + "/a.txt"), "mine");

    // A path the run does not hold is an error, as `ls` says, and nothing is restored beside it.
    const CtlResult typo =
        Ctl({"restore", std::to_string(run), src + "/a.txt", src + "/nothing", "--to", tmp / "fresh"}, true);
    // One of the two paths is good, but the request is refused as a whole, before the first file
    // is written.
    EXPECT_EQ(typo.rc, 1);
    EXPECT_NE(typo.err.find(src + "/nothing is not in run " + std::to_string(run) + "; nothing restored"),
              std::string::npos)
        << typo.err;
    EXPECT_FALSE(Exists(tmp / "fresh" + src + "/a.txt"));
    const CtlResult ls = Ctl({"ls", std::to_string(run), src + "/nothing"}, true);
    EXPECT_EQ(ls.rc, 1);
    EXPECT_NE(ls.err.find(src + "/nothing is not in run"), std::string::npos) << ls.err;
    // Destinations that are refused before anything is written.
    WriteFile(tmp / "plain", "x");
    // The destinations refused here are a plain file and a folder inside the store, where restored
    // files would mix with stored copies. The last call names a run that does not exist.
    EXPECT_EQ(Ctl({"restore", std::to_string(run), "--to", tmp / "plain"}, true).rc, 1);
    EXPECT_EQ(Ctl({"restore", std::to_string(run), "--to", root + "/Files/x"}, true).rc, 1);
    EXPECT_FALSE(Exists(root + "/Files/x"));
    EXPECT_EQ(Ctl({"restore", "42", "--to", tmp / "o2"}, true).rc, 1);
}

TEST_F(ArkctlTest, RestoreIntoALinkLeadingOutOfTheDestinationIsRefused) {
    const int run = AddRun(src, {{src + "/sub/x.txt", "x"}}, false);
    const std::string out = tmp / "out", elsewhere = tmp / "elsewhere";
    std::filesystem::create_directories(out);
    std::filesystem::create_directories(elsewhere);
    // The run's sub folder already exists in the destination, as a link to a folder outside it.
    // Writing to out/sub/x.txt would follow the link.
    std::filesystem::create_directory_symlink(elsewhere, out + "/sub");
    // The destination itself is fine, so the job starts and the one file fails: exit 3 and not 1.
    EXPECT_EQ(Ctl({"restore", std::to_string(run), "--to", out}, true).rc, 3);
    EXPECT_FALSE(Exists(elsewhere + "/x.txt"));
}

TEST_F(ArkctlTest, WritersFindTheJobLockHeldAndEndWithExitFour) {
    const int run = AddRun(src, {{src + "/a", "a"}}, false);
    // The test process holds the lock that jobs take, and arkctl meets it as a separate process.
    // It stays held until the end of the test.
    InstanceLock held(root + "/db/job.lock");
    ASSERT_TRUE(held.Acquired());
    EXPECT_EQ(Ctl({"restore", std::to_string(run), "--to", tmp / "out"}, true).rc, 4);
    EXPECT_FALSE(Exists(tmp / "out/a"));
    // The same command is a reader without --repair and a writer with it, so whether it needs the
    // lock depends on the option.
    EXPECT_EQ(Ctl({"check", "--repair"}, true).rc, 4);
    // Readers take no lock.
    EXPECT_EQ(Ctl({"check"}, true).rc, 0);
    EXPECT_EQ(Ctl({"runs"}, true).rc, 0);
}

TEST_F(ArkctlTest, BackupAndCompactAreTheJobsOfTheUnattendedWords) {
    WriteFile(src + "/a.txt", "first file");
    WriteFile(src + "/b.txt", "second file");
    ASSERT_EQ(Ctl({"sources", "add", src}, true).rc, 0);

    // The first real backup of this test. The later blocks rely on its run, for instance to see
    // that the source has been emptied.
    CtlResult r = Ctl({"--json", "backup"}, true);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.out.find("\"closing\": \"Backup Complete. "), std::string::npos) << r.out;
    EXPECT_TRUE(Exists(StoredCopy("first file")));
    EXPECT_NE(Ctl({"runs"}, true).out.find(src), std::string::npos);
    // The same run log as `ark backup`.
    bool logged = false;
    // The log's file name is not assumed, so each file in the folder is searched for the opening
    // line.
    for (const auto& entry : std::filesystem::directory_iterator(root + "/Logs"))
        logged = logged || ReadFile(entry.path().string()).find("Backup started") != std::string::npos;
    EXPECT_TRUE(logged);

    {
        SCOPED_TRACE("a window (or a scheduled run) is backing up the same store");
        // Released at the end of this block, so the backups that follow can run again.
        InstanceLock held(root + "/db/job.lock");
        ASSERT_TRUE(held.Acquired());
        r = Ctl({"backup"}, true);
        EXPECT_EQ(r.rc, 4);
        // Said once, on standard error.
        const auto first = r.err.find("another ARK job");
        EXPECT_NE(first, std::string::npos) << r.err;
        // Searching again from just behind the first hit shows that the message is not repeated.
        EXPECT_EQ(r.err.find("another ARK job", first + 1), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("another ARK job"), std::string::npos) << r.out;
        EXPECT_EQ(Ctl({"compact"}, true).rc, 4);
        // The scheduled unit's backup waits for the other job first, then gives up the same way.
        r = Ctl({"backup", "--wait", "0"}, true);
        // A wait of 0 gives up at once, so the test does not stand still. The values below are
        // usage errors although the lock is held, so the command line is checked first; 1441 lies
        // above the accepted range.
        EXPECT_EQ(r.rc, 4) << r.err;
        for (const char* bad : {"x", "-1", "1441", ""})
            EXPECT_EQ(Ctl({"backup", "--wait", bad}, true).rc, 2) << bad;
    }
    {
        SCOPED_TRACE("--quiet prints nothing but errors; --verbose names each source");
        r = Ctl({"--quiet", "backup"}, true);
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.out, "");
        // The short form is accepted behind the command word too, with the same effect as the
        // global option in front.
        r = Ctl({"backup", "-q"}, true);
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.out, "");
        r = Ctl({"backup", "--verbose"}, true);
        EXPECT_NE(r.out.find("Source 1 of 1: " + src), std::string::npos) << r.out;
    }
    {
        SCOPED_TRACE("a source that is not there says why on the terminal");
        const std::string gone = tmp / "gone";
        std::filesystem::create_directories(gone);
        ASSERT_EQ(Ctl({"sources", "add", gone}, true).rc, 0);
        // The folder has to exist while it is added, since sources add refuses a missing one, and
        // is taken away only afterwards.
        std::filesystem::remove(gone);
        r = Ctl({"backup"}, true);
        EXPECT_EQ(r.rc, 3);
        EXPECT_NE(r.err.find(gone + ": the folder is not there"), std::string::npos) << r.err;
        // Removed from the list again, or each later backup in this test would end with 3 for this
        // source. A DELETE returns no rows, hence the size of 0.
        ASSERT_EQ(QueryRows(Db(), "DELETE FROM Sources WHERE source = " + Quote(gone)).size(), 0u);
    }
    {
        SCOPED_TRACE("an emptied source is skipped until it is accepted");
        std::filesystem::remove(src + "/a.txt");
        std::filesystem::remove(src + "/b.txt");
        // The last run of this source held two files and now there are none. An empty folder may
        // be a disk that is not mounted, so the backup asks before recording it as the new state.
        r = Ctl({"backup"}, true);
        EXPECT_EQ(r.rc, 3);
        EXPECT_NE(r.err.find("--accept-change " + src), std::string::npos) << r.err;
        r = Ctl({"backup", "--accept-empty", src}, true);
        EXPECT_EQ(r.rc, 0) << r.err;
    }
    // Reached with the lock free again, so this is the job itself and not the refusal seen above.
    r = Ctl({"compact"}, true);
    EXPECT_EQ(r.rc, 0) << r.err;
}

TEST_F(ArkctlTest, RestoreGivesBackRecordedTimesModesAndEmptyFiles) {
    WriteFile(src + "/a.txt", "first file");
    WriteFile(src + "/empty", "");
    // An empty folder has no file to bring it back, so it returns only if the folder itself was
    // recorded.
    std::filesystem::create_directories(src + "/hollow");
    ASSERT_EQ(::chmod((src + "/a.txt").c_str(), 0640), 0);
    // The nanoseconds are not zero, so a time stored in whole seconds would fail below.
    const timespec past[2] = {{1'500'000'000, 123'456'789}, {1'500'000'000, 123'456'789}};
    // Set last, since writing a file changes its time. The folder gets the same time, which a
    // restore has to set after it has finished creating things inside.
    for (const char* name : {"/a.txt", "/empty", "/hollow"})
        ASSERT_EQ(::utimensat(AT_FDCWD, (src + name).c_str(), past, 0), 0);
    ASSERT_EQ(Ctl({"sources", "add", src}, true).rc, 0);
    const CtlResult backup = Ctl({"backup"}, true);
    ASSERT_EQ(backup.rc, 0) << backup.err;
    const std::string run = QueryColumn(Db(), "SELECT max(bid) FROM Backups")[0];

    const std::string out = tmp / "out";
    const CtlResult restore = Ctl({"restore", run, "--to", out}, true);
    EXPECT_EQ(restore.rc, 0) << restore.err;
    // The count is of files, the empty one included; the folder is restored but not counted.
    EXPECT_NE(restore.out.find("Restored 2, skipped 0, failed 0"), std::string::npos) << restore.out;
    for (const char* name : {"/a.txt", "/empty", "/hollow"}) {
        SCOPED_TRACE(name);
        struct stat original {
        }, restored{};
        ASSERT_EQ(::stat((src + name).c_str(), &original), 0);
        ASSERT_EQ(::stat((out + name).c_str(), &restored), 0);
        EXPECT_EQ(restored.st_mtim.tv_sec, original.st_mtim.tv_sec);
        EXPECT_EQ(restored.st_mtim.tv_nsec, original.st_mtim.tv_nsec);
        // st_mode holds the type of the entry as well as its permissions, so a folder restored as
        // a file would show here too. The mode 0640 set above is unlikely to come from a default.
        EXPECT_EQ(restored.st_mode, original.st_mode);
    }
}

// What a backup left out is printed, and a run's links and each file's recorded time are listed.
TEST_F(ArkctlTest, BackupSaysWhatItLeftOutAndLsShowsLinksAndTimes) {
    WriteFile(src + "/a.txt", "first file");
    WriteFile(src + "/.hidden", "dot");
    WriteFile(src + "/skip.tmp", "tmp");
    std::filesystem::create_symlink("a.txt", src + "/link");
    // A named pipe has no content to store, and opening one for reading could block the backup. It
    // is the one counted as system below.
    ASSERT_EQ(::mkfifo((src + "/pipe").c_str(), 0600), 0);
    // The 5 nanoseconds reappear as the last digit of mtime_ns further down.
    const timespec past[2] = {{1'500'000'000, 5}, {1'500'000'000, 5}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (src + "/a.txt").c_str(), past, 0), 0);
    // Without this flag the time of a.txt would be set through the link, and the link would keep
    // the present time.
    ASSERT_EQ(::utimensat(AT_FDCWD, (src + "/link").c_str(), past, AT_SYMLINK_NOFOLLOW), 0);
    ASSERT_EQ(Ctl({"sources", "add", src}, true).rc, 0);
    // Written to the catalogue before the backup, which reads its exclusions from there.
    QueryRows(Db(), "INSERT INTO Setup (key, value) VALUES ('Exclude', '*.tmp')");
    const CtlResult backup = Ctl({"backup"}, true);
    ASSERT_EQ(backup.rc, 0) << backup.err;
    // The five entries made above are all accounted for: a.txt as the file, the link, .hidden, the
    // pipe as system and skip.tmp by its extension.
    EXPECT_NE(
        backup.out.find(src + ": 1 files, 1 links and special files; left out: 1 hidden, 1 system, 1 by "
                              "extension, 0 folders by name"),
        std::string::npos)
        << backup.out;
    const std::string run = QueryColumn(Db(), "SELECT max(bid) FROM Backups")[0];

    char when[32];
    const std::time_t seconds = 1'500'000'000;
    std::tm local{};
    ::localtime_r(&seconds, &local);
    // Built in the local zone, because ls prints local time and the child process inherits the
    // same TZ.
    std::strftime(when, sizeof when, "%d/%m/%Y %H:%M:%S", &local);
    const CtlResult ls = Ctl({"ls", run}, true);
    ASSERT_EQ(ls.rc, 0) << ls.err;
    EXPECT_NE(ls.out.find(std::string("<link>  ") + when), std::string::npos) << ls.out;
    EXPECT_NE(ls.out.find(src + "/link -> a.txt"), std::string::npos) << ls.out;
    // The 10 is the size of first file in bytes. Searching for it together with the time ties the
    // two to one line.
    EXPECT_NE(ls.out.find(std::string("10  ") + when), std::string::npos) << ls.out;
    const CtlResult json = Ctl({"--json", "ls", run}, true);
    EXPECT_NE(json.out.find("\"kind\": \"link\""), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"target\": \"a.txt\""), std::string::npos) << json.out;
    // The number has 19 digits, more than a double holds exactly, so it has to be printed as an
    // integer or the final 5 would be lost.
    EXPECT_NE(json.out.find("\"mtime_ns\": 1500000000000000005"), std::string::npos) << json.out;
    // The time as every JSON date is given: ISO 8601 with the zone's offset then.
    const CtlResult berlin = Ctl({"--json", "ls", run}, true, {"TZ=Europe/Berlin"});
    // 1500000000 is 02:40:00 in UTC on that day, and Berlin's summer time adds two hours. The
    // offset has to be that of the date shown, not that of the day the test runs.
    EXPECT_NE(berlin.out.find("\"mtime\": \"2017-07-14T04:40:00+02:00\""), std::string::npos) << berlin.out;
    // A link named as PATH is listed too.
    EXPECT_NE(Ctl({"ls", run, src + "/link"}, true).out.find("-> a.txt"), std::string::npos);
}

// Once runs record stamps, the forecast also says what the next backup of a source may store at
// most: only the files that are new or changed since its last run.
TEST_F(ArkctlTest, ForecastSaysWhatTheNextBackupNeedsAtMost) {
    WriteFile(src + "/kept.txt", std::string(5000, 'k'));
    ASSERT_EQ(Ctl({"sources", "add", src}, true).rc, 0);
    ASSERT_EQ(Ctl({"backup"}, true).rc, 0);
    CtlResult r = Ctl({"--json", "forecast"}, true);
    ASSERT_EQ(r.rc, 0) << r.err;
    // Nothing has changed since the backup, so the 5000 bytes of kept.txt are not counted again.
    // The closing brackets pin the match to the last entry of the list.
    EXPECT_NE(r.out.find("\"files\": 0, \"bytes\": 0}]"), std::string::npos) << r.out;

    WriteFile(src + "/new.bin", std::string(1234, 'n'));
    r = Ctl({"--json", "forecast"}, true);
    ASSERT_EQ(r.rc, 0) << r.err;
    // Only the new file counts, with its 1234 bytes. It is an upper limit because its content
    // might be stored already.
    EXPECT_NE(r.out.find("\"files\": 1, \"bytes\": 1234}]"), std::string::npos) << r.out;
    r = Ctl({"forecast"}, true);
    EXPECT_NE(r.out.find("Next backup of " + src + " needs at most"), std::string::npos) << r.out;
}

TEST_F(ArkctlTest, ForecastCountsSharedCopiesOnce) {
    const std::string other = tmp / "other";
    // AddRun does not list its source, so both are entered by hand; the forecast goes by this
    // list.
    QueryRows(Db(), "INSERT INTO Sources (source) VALUES (" + Quote(src) + "), (" + Quote(other) + ")");
    // The four runs are numbered in a row, so old + 2 below is the first run of the other source.
    const int old = AddRun(src, {{src + "/shared", "shared by both"}, {src + "/old", "only old"}}, false);
    AddRun(src, {{src + "/shared", "shared by both"}, {src + "/new", "only new"}}, false);
    AddRun(other, {{other + "/x", "only old"}}, false);  // another source still needs "only old"
    AddRun(other, {{other + "/y", "gone with other"}}, false);
    // A leftover of 5 bytes that no row mentions. It can go whether or not a run is purged.
    WriteFile(root + "/Files/ab/cd/.ark-tmp-leftover", "12345");

    // A limit of 1 keeps the newest run of each source, so the older of each pair is purged.
    const CtlResult r = Ctl({"--json", "forecast", "--limit", "1"}, true);
    EXPECT_EQ(r.rc, 0) << r.err;
    // Purged: the old run of src and the first of other; "only old" is in the purged runs only.
    EXPECT_NE(r.out.find("\"deleted_runs\": [{\"run\": " + std::to_string(old) +
                         ", \"source\": " + ctl::JsonString(src) + ", \"date\": \"2020-01-01T10:00:00"),
              std::string::npos)
        << r.out;
    EXPECT_NE(
        r.out.find("}, {\"run\": " + std::to_string(old + 2) + ", \"source\": " + ctl::JsonString(other)),
        std::string::npos)
        << r.out;
    // The content only old is held by both purged runs but stored once, so its 8 bytes count once.
    // With the 5 of the leftover that makes 13 bytes in two files. The text shared by both stays,
    // because the newer run still holds it.
    const std::uint64_t freed = std::string("only old").size() + 5;
    EXPECT_NE(r.out.find("\"freed\": {\"files\": 2, \"bytes\": " + std::to_string(freed) + "}"),
              std::string::npos)
        << r.out;
    // Counted apart from the purge: the leftover alone is not needed even now.
    EXPECT_NE(r.out.find("\"unneeded_now\": {\"files\": 1, \"bytes\": 5}"), std::string::npos);
    // One source only: the other keeps its runs.
    const CtlResult one = Ctl({"--json", "forecast", "--limit", "1", other}, true);
    EXPECT_NE(one.out.find("\"deleted_runs\": [{\"run\": " + std::to_string(old + 2) + ","),
              std::string::npos)
        << one.out;
    // The older run of the source that was not named must not be listed. The comma after the
    // number keeps a longer number with the same beginning from matching.
    EXPECT_EQ(one.out.find("{\"run\": " + std::to_string(old) + ","), std::string::npos) << one.out;
    // A path that is no source is an error, not a source whose purge frees nothing.
    const CtlResult typo = Ctl({"forecast", tmp / "typo"}, true);
    EXPECT_EQ(typo.rc, 1);
    EXPECT_NE(typo.err.find("is not a listed source"), std::string::npos) << typo.err;
}

// The forecast promises only what the purge frees: a held run stays, and so does its stored copy.
TEST_F(ArkctlTest, ForecastAndPurgeAgreeOnHeldRuns) {
    QueryRows(Db(), "INSERT INTO Sources (source) VALUES (" + Quote(src) + ")");
    // The oldest run, and with a limit of 1 the first to go if it were not held.
    const int held = AddRun(src, {{src + "/mail", "the only copy of the mail"}}, false);
    AddRun(src, {{src + "/other", "other"}}, false);
    AddRun(src, {{src + "/other", "other"}}, false);
    // The hold names one file of the run, yet the run as a whole has to stay, since its record
    // leads to the stored copy.
    QueryRows(Db(), "CREATE TABLE Holds (source TEXT, path TEXT, bid INTEGER); INSERT INTO Holds VALUES (" +
                        Quote(src) + ", " + Quote(src + "/mail") + ", " + std::to_string(held) + ")");
    const CtlResult r = Ctl({"--json", "forecast", "--limit", "1"}, true);
    ASSERT_EQ(r.rc, 0) << r.err;
    // The newest run, held + 2, stays under the limit and the first is held, which leaves only the
    // middle one.
    EXPECT_NE(r.out.find("\"deleted_runs\": [{\"run\": " + std::to_string(held + 1) + ","), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("{\"run\": " + std::to_string(held) + ","), std::string::npos) << r.out;
    // The middle run's only content is also in the newest run, so deleting it frees nothing. Bytes
    // of the held mail appearing here would be a promise the purge cannot keep.
    EXPECT_NE(r.out.find("\"freed\": {\"files\": 0, \"bytes\": 0}"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace ark::test
