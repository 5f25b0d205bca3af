#include <algorithm>
#include <filesystem>

#include "arkctl/output.h"
#include "arkctl_fixture.h"

namespace ark::test {
namespace {

TEST_F(ArkctlTest, DiffListsAddedRemovedAndChangedFilesWithSizes) {
    const std::string odd = src + "/new\nline \xff.txt";
    const int a = AddRun(
        src, {{src + "/same.txt", "same"}, {src + "/gone.txt", "gone!"}, {src + "/sub/edit.txt", "v1"}},
        false);
    const int b =
        AddRun(src, {{src + "/same.txt", "same"}, {src + "/sub/edit.txt", "version 2"}, {odd, "odd"}}, false);
    const std::string ra = std::to_string(a), rb = std::to_string(b);

    CtlResult r = Ctl({"diff", ra, rb});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.out.find("- 5 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(src + "/gone.txt"), std::string::npos);
    EXPECT_NE(r.out.find("M 2 -> 9 "), std::string::npos) << r.out;
    // A name with a line break stays on its line.
    EXPECT_NE(r.out.find("+ 3 "), std::string::npos);
    EXPECT_NE(r.out.find(ctl::ShowText(odd) + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("same.txt"), std::string::npos);
    EXPECT_NE(r.out.find("Added 1 (3 bytes), removed 1 (5 bytes), changed 1 (2 -> 9 bytes)"),
              std::string::npos);

    r = Ctl({"--json", "diff", ra, rb});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.out.find("\"added\": [{\"path_b64\": \"" + ctl::Base64(odd) + "\", \"size\": 3"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"changed\": [{\"path\": " + ctl::JsonString(src + "/sub/edit.txt") +
                         ", \"size\": 9, \"digest\": \"" + Md5Of("version 2") + "\", \"old_size\": 2"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"from\": {\"run\": " + ra + ", "), std::string::npos);

    // Only below PATH; a PATH neither run holds is an error.
    r = Ctl({"diff", ra, rb, src + "/sub"});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.out.find("Added 0 (0 bytes), removed 0 (0 bytes), changed 1"), std::string::npos) << r.out;
    EXPECT_EQ(Ctl({"diff", ra, rb, src + "/typo"}).rc, 1);
    EXPECT_EQ(Ctl({"diff", ra, "999"}).rc, 1);
    EXPECT_EQ(Ctl({"diff", ra}).rc, 2);
    EXPECT_EQ(Ctl({"diff", ra, "x"}).rc, 2);
}

TEST_F(ArkctlTest, StatsCountEachStoredContentOnce) {
    AddRun(src, {{src + "/a.txt", "aaaa"}, {src + "/b.txt", "bb"}}, false);
    AddRun(src, {{src + "/a.txt", "aaaa"}, {src + "/b.txt", "bb"}}, false);
    AddRun(tmp / "other", {{tmp / "other/c", "aaaa"}}, false);
    const CtlResult r = Ctl({"--json", "stats"});
    ASSERT_EQ(r.rc, 0) << r.err;
    // 5 rows of 16 bytes in all; two contents of 6 bytes stored: 16 / 6.
    EXPECT_NE(
        r.out.find("\"runs\": 3, \"sources\": 2, \"files\": 5, \"bytes\": 16, \"stored\": {\"files\": 2, "
                   "\"bytes\": 6}, \"deduplication_ratio\": 2.667"),
        std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("\"catalogue_bytes\": 0}"), std::string::npos);
    const CtlResult text = Ctl({"stats"});
    EXPECT_NE(text.out.find("Deduplication ratio: 2.67"), std::string::npos) << text.out;
    EXPECT_EQ(Ctl({"stats", "x"}).rc, 2);
}

// A dry run reads and digests as the backup would, and writes nothing at all: not the catalogue,
// not a log, not a stored copy. The real backup then stores what it said.
TEST_F(ArkctlTest, BackupDryRunCountsWhatWouldBeStoredAndWritesNothing) {
    WriteFile(src + "/a.txt", "already stored");
    ASSERT_EQ(Ctl({"sources", "add", src}).rc, 0);
    ASSERT_EQ(Ctl({"backup"}).rc, 0);
    WriteFile(src + "/new1.txt", "new content");
    WriteFile(src + "/new2.txt", "new content");  // the same content: stored once
    WriteFile(src + "/skip.log", "left out by the pattern");
    WriteFile(src + "/empty", "");
    auto snapshot = [&] {
        std::vector<std::string> state;
        for (const auto& e : std::filesystem::recursive_directory_iterator(root))
            state.push_back(e.path().string() + " " +
                            (e.is_regular_file() ? Md5Of(ReadFile(e.path().string())) : std::string("dir")));
        std::sort(state.begin(), state.end());
        return state;
    };
    const auto before = snapshot();
    const CtlResult r = Ctl({"--json", "backup", "--dry-run", "--exclude", "*.log"});
    ASSERT_EQ(r.rc, 0) << r.err;
    const std::uint64_t fresh = std::string("new content").size();
    EXPECT_NE(r.out.find("\"files\": 3, \"bytes\": " + std::to_string(14 + 2 * fresh) +
                         ", \"stored\": {\"files\": 1, \"bytes\": " + std::to_string(fresh) + "}"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(snapshot(), before);

    ASSERT_EQ(Ctl({"backup", "--exclude", "*.log"}).rc, 0);
    EXPECT_TRUE(Exists(StoredCopy("new content")));
    EXPECT_FALSE(Exists(StoredCopy("left out by the pattern")));
    // A source that is not there is said so, and the dry run ends with problems.
    std::filesystem::remove_all(src);
    const CtlResult gone = Ctl({"backup", "--dry-run"});
    EXPECT_EQ(gone.rc, 3);
    EXPECT_NE(gone.err.find("would be skipped"), std::string::npos) << gone.err;
}

// A source emptied since its last run (a disk that was not mounted) is refused by the dry run as the
// backup refuses it, and for the same reason; named with --accept-change it is counted as empty.
TEST_F(ArkctlTest, BackupDryRunRefusesAnEmptiedSourceAsTheBackupDoes) {
    WriteFile(src + "/a.txt", "one");
    WriteFile(src + "/b.txt", "two");
    ASSERT_EQ(Ctl({"sources", "add", src}).rc, 0);
    ASSERT_EQ(Ctl({"backup"}).rc, 0);
    std::filesystem::remove(src + "/a.txt");
    std::filesystem::remove(src + "/b.txt");

    const CtlResult dry = Ctl({"backup", "--dry-run"});
    EXPECT_EQ(dry.rc, 3);
    EXPECT_NE(dry.err.find(src + " is empty but its last backup had files: it would be skipped"),
              std::string::npos)
        << dry.err;
    const CtlResult json = Ctl({"--json", "backup", "--dry-run"});
    EXPECT_EQ(json.rc, 3);
    EXPECT_NE(json.out.find("\"skipped\": \"empty, but its last backup held 2 files\""), std::string::npos)
        << json.out;
    const CtlResult accepted = Ctl({"--json", "backup", "--dry-run", "--accept-change", src});
    EXPECT_EQ(accepted.rc, 0) << accepted.err;
    EXPECT_NE(accepted.out.find("\"skipped\": null, \"files\": 0"), std::string::npos) << accepted.out;

    // The backup itself refuses it the same way.
    const CtlResult real = Ctl({"backup"});
    EXPECT_EQ(real.rc, 3);
    EXPECT_NE(real.err.find(src + " is empty but its last backup had files: skipped"), std::string::npos)
        << real.err;
}

}  // namespace
}  // namespace ark::test
