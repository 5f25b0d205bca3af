// Finding a file by a part of its name across the runs of a store, through the names index that
// backup and compaction keep, and without it.
#include "restore/find_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jobs/backup_job.h"
#include "jobs/maintenance_jobs.h"
#include "jobs_fixture.h"

namespace ark::test {
namespace {

class FindFilesTest : public JobsTest {
  protected:
    void Backup(const std::vector<std::string>& sources) {
        BackupJobOptions options;
        options.sources = sources;
        ASSERT_EQ(BackupJob(Ctx(), options).Run().exit, ExitCode::kOk);
    }

    // "file run changed size" for each version found, short names below the temporary folder.
    std::vector<std::string> Found(const FindQuery& query) {
        const FindResult r = FindFiles(Db(), query);
        EXPECT_TRUE(r.status.ok()) << r.status.message();
        std::vector<std::string> out;
        for (const FoundVersion& v : r.versions) {
            EXPECT_EQ(v.date, Query("SELECT datebk FROM Backups WHERE bid = " + std::to_string(v.run))[0][0]);
            out.push_back(v.file.substr(dir_.Path().size() + 1) + " " + std::to_string(v.run) + " " +
                          (v.changed ? "changed" : "same") + " " + std::to_string(v.size));
        }
        return out;
    }
    FindQuery Part(const std::string& part) {
        FindQuery q;
        q.part = part;
        return q;
    }
};

TEST_F(FindFilesTest, APartOfANameFindsEveryVersionWithItsRunSizeAndChange) {
    const std::string home = Source("home", {{"Letter.TXT", "Dear Ann"},
                                             {"notes/letter-2.txt", "v1"},
                                             {"letters/photo.jpg", "pixels"},
                                             {"100%_done.txt", "done"}});
    const std::string other = Source("other", {{"letter.txt", "elsewhere"}});
    Backup({home, other});                           // runs 1 and 2
    WriteFile(home + "/notes/letter-2.txt", "v2!");  // changed content
    Backup({home});                                  // run 3
    Backup({home});                                  // run 4: nothing changed

    const std::vector<std::string> all = {
        "home/Letter.TXT 1 changed 8",
        "home/Letter.TXT 3 same 8",
        "home/Letter.TXT 4 same 8",
        "home/notes/letter-2.txt 1 changed 2",
        "home/notes/letter-2.txt 3 changed 3",
        "home/notes/letter-2.txt 4 same 3",
        "other/letter.txt 2 changed 9",
    };
    // Case does not matter; a folder's name is no file's name.
    EXPECT_EQ(Found(Part("LETTER")), all);
    FindQuery homeOnly = Part("letter");
    homeOnly.source = home;
    EXPECT_EQ(Found(homeOnly), std::vector<std::string>(all.begin(), all.end() - 1));
    FindQuery run3 = Part("lEtTeR");
    run3.run = 3;
    EXPECT_EQ(Found(run3),
              (std::vector<std::string>{"home/Letter.TXT 3 same 8", "home/notes/letter-2.txt 3 changed 3"}));
    // Every character stands for itself, also what SQL patterns treat as wild cards.
    EXPECT_EQ(Found(Part("%_")).size(), 3u);
    EXPECT_TRUE(Found(Part("_x")).empty());
    FindQuery few = Part("letter");
    few.maxFiles = 1;
    const FindResult cut = FindFiles(Db(), few);
    EXPECT_TRUE(cut.truncated);
    EXPECT_EQ(cut.versions.size(), 3u);
    EXPECT_FALSE(FindFiles(Db(), Part("")).status.ok());

    // Without the index (a store written before it), and with rows the index has not taken in, the
    // answer is the same.
    Query("DROP TABLE FileNames; DROP TABLE FileNamesState;");
    EXPECT_EQ(Found(Part("LETTER")), all);
    Backup({home});  // makes the index again, from every row
    EXPECT_EQ(Found(Part("letter-2")).size(), 4u);
    Query(
        "INSERT INTO Files (bid, md5, path, file, backup, size) SELECT bid, md5, path, path || 'late.txt', "
        "backup, size FROM Files WHERE bid = 5 LIMIT 1");
    EXPECT_EQ(Found(Part("LATE")).size(), 1u);
}

TEST_F(FindFilesTest, CompactionTakesTheNamesOfRemovedRowsOut) {
    const std::string home = Source("home", {{"keep.txt", "k"}});
    const std::string gone = Source("gone", {{"keep-not.txt", "g"}});
    Backup({home, gone});
    EXPECT_EQ(Query("SELECT count(*) FROM FileNames")[0][0], "2");
    ASSERT_TRUE(RunDeleteRemovedSourcesJob(Ctx(), {home}).ok());
    ASSERT_TRUE(RunCompactJob(Ctx(), nullptr).ok());
    EXPECT_EQ(Query("SELECT count(*) FROM FileNames")[0][0], "1");
    EXPECT_EQ(Found(Part("keep")).size(), 1u);
}

}  // namespace
}  // namespace ark::test
