// The backup limit rules, the purge of old runs and the removal of run logs of days without runs.
#include <gtest/gtest.h>

#include "maint_fixture.h"
#include "maintenance/purge.h"
#include "shell/settings.h"

namespace ark::test {
namespace {

using Bids = std::vector<std::string>;

struct LimitCase {
    const char* text;
    bool valid;
    int limit;
};

TEST(LimitText, RangeAndConversion) {
    const LimitCase cases[] = {
        {"10", true, 10},    {"1", true, 1},       {"100", true, 100},    {"2.5", true, 2},
        {"3.5", true, 4},    {" 7 ", true, 7},     {"1e2", true, 100},    {"0", false, 10},
        {"101", false, 101}, {"", false, 10},      {"abc", false, 10},    {"12abc", false, 10},
        {"-5", false, 10},   {"0.6", false, 1},    {"100.4", false, 100}, {"0x10", false, 10},
        {"inf", false, 10},  {"99999", false, 10},
    };
    for (const LimitCase& c : cases) {
        EXPECT_EQ(IsValidLimitText(c.text), c.valid) << '"' << c.text << '"';
        EXPECT_EQ(LimitFromText(c.text), c.limit) << '"' << c.text << '"';
    }
}

class PurgeTest : public ::testing::Test {
  protected:
    Bids RunsOf(const std::string& source) const {
        return store.Column("SELECT bid FROM Backups WHERE source = " + SqlText(source) + " ORDER BY bid");
    }
    MaintFixture store;
};

TEST_F(PurgeTest, DeletesTheOldestRunsBeyondTheLimitAndOnlyBackupsRows) {
    for (int bid : {4, 9, 12, 20, 31}) {
        store.AddRun("/home/a", bid);
        store.AddFileRow(bid, Md5('1', "abcd"));
    }
    store.AddRun("/home/b", 40);
    store.Put(store.StoredPath(Md5('1', "abcd")));

    PurgeSource("/home/a", 3);

    EXPECT_EQ(RunsOf("/home/a"), (Bids{"12", "20", "31"}));
    EXPECT_EQ(RunsOf("/home/b"), (Bids{"40"}));
    EXPECT_EQ(store.Count("SELECT count(*) FROM Files"), 5);
    EXPECT_EQ(store.Count("SELECT count(*) FROM Paths"), 5);
    EXPECT_TRUE(Exists(store.StoredPath(Md5('1', "abcd"))));
}

TEST_F(PurgeTest, KeepsEverythingAtOrBelowTheLimit) {
    for (int i = 0; i < 3; ++i)
        store.AddRun("/home/a");
    PurgeSource("/home/a", 3);
    PurgeSource("/home/a", 5);
    PurgeSource("/gone/source", 1);  // no runs at all: nothing to do
    EXPECT_EQ(RunsOf("/home/a").size(), 3u);
}

TEST_F(PurgeTest, CountsPerSourceAndSelectsAQuotedSourceExactly) {
    for (int i = 0; i < 3; ++i) {
        store.AddRun("/home/bob's files");
        store.AddRun("/home/bob");
        store.AddRun("/home/BOB's files");
    }
    PurgeSource("/home/bob's files", 2);
    PurgeSource("/home/bob", 2);
    EXPECT_EQ(RunsOf("/home/bob's files"), (Bids{"4", "7"}));
    EXPECT_EQ(RunsOf("/home/bob"), (Bids{"5", "8"}));
    EXPECT_EQ(RunsOf("/home/BOB's files").size(), 3u);
}

TEST_F(PurgeTest, StoredLimitEmptyZeroOrFraction) {
    struct Case {
        const char* stored;
        std::size_t kept;
    } cases[] = {{"", 10}, {"0", 10}, {"2.5", 2}, {"3", 3}};
    for (const Case& c : cases) {
        store.Sql("DELETE FROM Backups;");
        for (int i = 0; i < 12; ++i)
            store.AddRun("/home/a");
        SetSetupValue(kOptMaxBackups, c.stored);
        PurgeSource("/home/a", -1);
        EXPECT_EQ(RunsOf("/home/a").size(), c.kept) << "stored \"" << c.stored << '"';
    }
}

TEST_F(PurgeTest, ALimitThatWouldKeepNoRunKeepsTheDefault) {
    for (int i = 0; i < 12; ++i)
        store.AddRun("/home/a");
    PurgeSource("/home/a", 0);
    EXPECT_EQ(RunsOf("/home/a").size(), 10u);
    PurgeSource("/home/a", -7);
    EXPECT_EQ(RunsOf("/home/a").size(), 10u);
}

TEST_F(PurgeTest, PurgeAllSourcesTouchesOnlyListedSources) {
    store.Sql(
        "INSERT INTO Sources (source) VALUES ('/home/a'); INSERT INTO Sources (source) VALUES "
        "('/o''brien');");
    SetSetupValue(kOptMaxBackups, "2");
    for (int i = 0; i < 4; ++i) {
        store.AddRun("/home/a");
        store.AddRun("/o'brien");
        store.AddRun("/removed");
    }
    PurgeAllSources();
    EXPECT_EQ(RunsOf("/home/a").size(), 2u);
    EXPECT_EQ(RunsOf("/o'brien").size(), 2u);
    EXPECT_EQ(RunsOf("/removed").size(), 4u);
}

TEST_F(PurgeTest, DeleteBackupRunDeletesOneRow) {
    store.AddRun("/home/a", 3);
    store.AddRun("/home/a", 5);
    store.AddFileRow(3, Md5('2'));
    DeleteBackupRun(3);
    DeleteBackupRun(99);
    EXPECT_EQ(RunsOf("/home/a"), (Bids{"5"}));
    EXPECT_EQ(store.Count("SELECT count(*) FROM Files WHERE bid = 3"), 1);
}

class OldLogsTest : public PurgeTest {
  protected:
    OldLogsTest() {
        for (const char* name : {"ARK-20261217.LOG", "ARK-20261216.LOG", "ARK-20261101.LOG", "notes.txt",
                                 ".ARK-20261216.LOG", "old ARK-20261217.LOG"})
            store.Put(Log(name), "log");
    }
    std::string Log(const std::string& name) const { return store.Logs() + "/" + name; }
    // Which of the fixture's logs are still there.
    std::vector<bool> Present() const {
        std::vector<bool> present;
        for (const char* name : {"ARK-20261217.LOG", "ARK-20261216.LOG", "ARK-20261101.LOG", "notes.txt",
                                 ".ARK-20261216.LOG", "old ARK-20261217.LOG"})
            present.push_back(Exists(Log(name)));
        return present;
    }
};

TEST_F(OldLogsTest, DeletesLogsOfDaysWithoutRunsOnly) {
    store.AddRun("/home/a", 0, "17/12/2026 09:15:00");
    store.AddRun("/home/b", 0, "01/11/2026 23:59:59");
    DeleteOldLogs();
    // 17 Dec and 1 Nov have runs (of any source); 16 Dec has none; a name without "ARK-" matches
    // no run; the hidden log is not listed; "ARK-" is found inside a longer name.
    EXPECT_EQ(Present(), (std::vector<bool>{true, false, true, false, true, true}));
}

TEST_F(OldLogsTest, NoRunsLeftDeletesEveryListedLogButTheOneBeingWritten) {
    RunLog().StopLogger();
    RunLog().SetLogFile(Log("ARK-20261216.LOG"));
    ASSERT_TRUE(RunLog().StartLogger());
    DeleteOldLogs();
    EXPECT_EQ(Present(), (std::vector<bool>{false, true, false, false, true, false}));
}

TEST_F(OldLogsTest, AnUnreadableCatalogueDeletesNothing) {
    // No catalogue at all, then one that is not a database.
    std::filesystem::remove(store.Db());
    DeleteOldLogs();
    EXPECT_EQ(Present(), (std::vector<bool>(6, true)));
    WriteFile(store.Db(), std::string(4096, 'x'));
    DeleteOldLogs();
    EXPECT_EQ(Present(), (std::vector<bool>(6, true)));
    EXPECT_NE(store.RunLogText().find("Old logs kept"), std::string::npos);
}

}  // namespace
}  // namespace ark::test
