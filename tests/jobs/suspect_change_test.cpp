// A source that went bad (files turned empty, encrypted in place, another disk in its place) is
// still backed up, but its runs never push the good runs out until a person accepts the change.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "files/store_layout.h"
#include "jobs/backup_job.h"
#include "jobs/maintenance_jobs.h"
#include "jobs_fixture.h"
#include "restore/restore.h"

namespace ark::test {
namespace {

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

class SuspectChangeTest : public JobsTest {
  protected:
    // A source of `count` files f00, f01, ... with contents of their own.
    std::string Files(const std::string& name, int count) {
        std::vector<std::pair<std::string, std::string>> files;
        for (int i = 0; i < count; ++i)
            files.push_back({FileName(i), "the content of file " + std::to_string(i) + " of " + name});
        return Source(name, files);
    }
    static std::string FileName(int i) { return std::string("f") + (i < 10 ? "0" : "") + std::to_string(i); }

    BackupJobResult Backup(const std::string& source, const std::string& limit = "2",
                           BackupJobListener* listener = nullptr, std::vector<std::string> accept = {}) {
        BackupJobOptions options;
        options.sources = {source};
        options.limitText = limit;
        options.acceptChange = std::move(accept);
        BackupJob job(Ctx(), options);
        job.SetListener(listener);
        return job.Run();
    }
    std::vector<std::string> Runs() const {
        std::vector<std::string> bids;
        for (const auto& row : Query("SELECT bid FROM Backups ORDER BY bid"))
            bids.push_back(row[0]);
        return bids;
    }
    bool Logged(const std::string& prefix) const {
        const std::vector<std::string> log = LogMessages();
        return std::any_of(log.begin(), log.end(),
                           [&](const std::string& m) { return StartsWith(m, prefix); });
    }
};

// Every file of the source became zero-length (a failing disk, a broken sync tool): with a limit of 2,
// two nights and a compaction once deleted every good stored copy.
TEST_F(SuspectChangeTest, NightsOfEmptiedFilesNeverCostTheGoodCopies) {
    const std::string a = Files("a", 30);
    ASSERT_EQ(Backup(a).exit, ExitCode::kOk);
    const Rows good = Query("SELECT md5 FROM Files");
    ASSERT_EQ(good.size(), 30u);
    for (int i = 0; i < 30; ++i)
        std::filesystem::resize_file(a + "/" + FileName(i), 0);

    for (int night = 0; night < 2; ++night) {
        SCOPED_TRACE(night);
        const BackupJobResult result = Backup(a);
        EXPECT_EQ(result.exit, ExitCode::kProblems);
        EXPECT_TRUE(StartsWith(result.closingText, "Backup completed with problems. ")) << result.closingText;
        EXPECT_EQ(result.suspectSources, std::vector<std::string>{a});
    }
    EXPECT_TRUE(Logged("Suspect change of " + a +
                       ": 30 of the 30 files of its last good backup are gone, empty or changed. "));
    // The second night finds the same change still waiting for a person.
    EXPECT_TRUE(Logged("Suspect change of " + a +
                       ": 30 of the 30 files of its last good backup are gone, "
                       "empty or changed (found by an earlier backup, not accepted yet)"));
    ASSERT_TRUE(RunCompactJob(Ctx()).ok());
    // Both suspect runs are recorded, and the good run is kept beside them with every stored copy.
    EXPECT_EQ(Runs(), (std::vector<std::string>{"1", "2", "3"}));
    for (const auto& row : good)
        EXPECT_FALSE(FindStoredFile(Store() + "/Files", StoredFileName(row[0])).empty()) << row[0];
}

// Files encrypted in place are neither gone nor empty: each is a new content. The window asks (No by
// default), and arkctl accepts the change by name.
TEST_F(SuspectChangeTest, FilesEncryptedInPlaceAreSuspectUntilTheChangeIsAccepted) {
    const std::string a = Files("a", 24);
    ASSERT_EQ(Backup(a).exit, ExitCode::kOk);
    for (int i = 0; i < 24; ++i)
        WriteFile(a + "/" + FileName(i), "encrypted " + std::to_string(i * 7919));

    struct Answer : BackupJobListener {
        bool yes = false;
        std::vector<std::string> reasons;
        bool AcceptSourceChange(const std::string&, const std::string& reason) override {
            reasons.push_back(reason);
            return yes;
        }
    } answer;
    {
        SCOPED_TRACE("No: recorded as suspect");
        const BackupJobResult result = Backup(a, "1", &answer);
        EXPECT_EQ(result.exit, ExitCode::kProblems);
        EXPECT_EQ(answer.reasons,
                  std::vector<std::string>{
                      "24 of the 24 files of its last good backup are gone, empty or changed"});
        // Limit 1: the suspect run is the one the limit keeps, the good one is kept beside it.
        EXPECT_EQ(Runs(), (std::vector<std::string>{"1", "2"}));
    }
    {
        SCOPED_TRACE("headless, accepted by name: the runs count again");
        const BackupJobResult result = Backup(a, "1", nullptr, {a});
        EXPECT_EQ(result.exit, ExitCode::kOk);
        EXPECT_TRUE(result.suspectSources.empty());
        EXPECT_TRUE(Logged("Change of " + a +
                           " accepted: 24 of the 24 files of its last good backup are gone, "
                           "empty or changed (found by an earlier backup, not accepted yet)"));
        EXPECT_EQ(Runs(), (std::vector<std::string>{"3"}));
    }
    {
        SCOPED_TRACE("the next night is measured against the accepted state: nothing to ask");
        answer.reasons.clear();
        EXPECT_EQ(Backup(a, "1", &answer).exit, ExitCode::kOk);
        EXPECT_TRUE(answer.reasons.empty());
    }
    {
        SCOPED_TRACE("Yes in the window accepts the run it asked about");
        for (int i = 0; i < 24; ++i)
            WriteFile(a + "/" + FileName(i), "encrypted again " + std::to_string(i));
        answer.yes = true;
        EXPECT_EQ(Backup(a, "1", &answer).exit, ExitCode::kOk);
        EXPECT_EQ(answer.reasons.size(), 1u);
        EXPECT_EQ(Runs(), (std::vector<std::string>{"5"}));
    }
}

// Normal nights are never suspect, and the rule's two bounds (half the files, at least 20) hold.
TEST_F(SuspectChangeTest, OnlyAChangeOfHalfTheFilesAndAtLeastTwentyIsSuspect) {
    struct Case {
        const char* name;
        int files, removed, emptied, changed, added;
        bool suspect;
    };
    const Case cases[] = {
        {"grew", 30, 0, 0, 0, 100, false},
        {"lost a few", 30, 5, 0, 0, 0, false},
        {"a few edited", 30, 0, 0, 3, 2, false},
        {"half changed", 40, 0, 0, 20, 0, true},
        {"just under half", 41, 0, 0, 20, 0, false},
        {"gone, emptied and changed together", 40, 10, 5, 5, 0, true},
        {"every file of a small source", 19, 0, 0, 19, 0, false},
        {"twenty of thirty gone", 30, 20, 0, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = c.name;
        std::replace(name.begin(), name.end(), ' ', '_');
        const std::string source = Files(name, c.files);
        ASSERT_EQ(Backup(source).exit, ExitCode::kOk);
        int i = 0;
        for (int n = 0; n < c.removed; ++n, ++i)
            std::filesystem::remove(source + "/" + FileName(i));
        for (int n = 0; n < c.emptied; ++n, ++i)
            std::filesystem::resize_file(source + "/" + FileName(i), 0);
        for (int n = 0; n < c.changed; ++n, ++i)
            WriteFile(source + "/" + FileName(i), "changed " + std::to_string(i));
        for (int n = 0; n < c.added; ++n)
            WriteFile(source + "/new" + std::to_string(n), "new " + std::to_string(n));
        const BackupJobResult result = Backup(source);
        EXPECT_EQ(result.exit, c.suspect ? ExitCode::kProblems : ExitCode::kOk);
        EXPECT_EQ(result.suspectSources.size(), c.suspect ? 1u : 0u);
    }
}

}  // namespace
}  // namespace ark::test
