// The backup limit rules, the purge of old runs and the removal of run logs of days without runs.
#include <gtest/gtest.h>

#include "catalogue/run_checks.h"
#include "catalogue/statement.h"
#include "maint_fixture.h"
#include "maintenance/compaction.h"
#include "maintenance/purge.h"
#include "maintenance/purge_plan.h"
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

    PurgeSource(store.Ctx(), "/home/a", 3);

    EXPECT_EQ(RunsOf("/home/a"), (Bids{"12", "20", "31"}));
    EXPECT_EQ(RunsOf("/home/b"), (Bids{"40"}));
    EXPECT_EQ(store.Count("SELECT count(*) FROM Files"), 5);
    EXPECT_EQ(store.Count("SELECT count(*) FROM Paths"), 5);
    EXPECT_TRUE(Exists(store.StoredPath(Md5('1', "abcd"))));
}

TEST_F(PurgeTest, KeepsEverythingAtOrBelowTheLimit) {
    for (int i = 0; i < 3; ++i)
        store.AddRun("/home/a");
    PurgeSource(store.Ctx(), "/home/a", 3);
    PurgeSource(store.Ctx(), "/home/a", 5);
    PurgeSource(store.Ctx(), "/gone/source", 1);  // no runs at all: nothing to do
    EXPECT_EQ(RunsOf("/home/a").size(), 3u);
}

TEST_F(PurgeTest, CountsPerSourceAndSelectsAQuotedSourceExactly) {
    for (int i = 0; i < 3; ++i) {
        store.AddRun("/home/bob's files");
        store.AddRun("/home/bob");
        store.AddRun("/home/BOB's files");
    }
    PurgeSource(store.Ctx(), "/home/bob's files", 2);
    PurgeSource(store.Ctx(), "/home/bob", 2);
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
        SetSetupValue(store.TheStore(), kOptMaxBackups, c.stored);
        PurgeSource(store.Ctx(), "/home/a", -1);
        EXPECT_EQ(RunsOf("/home/a").size(), c.kept) << "stored \"" << c.stored << '"';
    }
}

TEST_F(PurgeTest, ALimitThatWouldKeepNoRunKeepsTheDefault) {
    for (int i = 0; i < 12; ++i)
        store.AddRun("/home/a");
    PurgeSource(store.Ctx(), "/home/a", 0);
    EXPECT_EQ(RunsOf("/home/a").size(), 10u);
    PurgeSource(store.Ctx(), "/home/a", -7);
    EXPECT_EQ(RunsOf("/home/a").size(), 10u);
}

TEST_F(PurgeTest, PurgeAllSourcesTouchesOnlyListedSources) {
    store.Sql(
        "INSERT INTO Sources (source) VALUES ('/home/a'); INSERT INTO Sources (source) VALUES "
        "('/o''brien');");
    SetSetupValue(store.TheStore(), kOptMaxBackups, "2");
    for (int i = 0; i < 4; ++i) {
        store.AddRun("/home/a");
        store.AddRun("/o'brien");
        store.AddRun("/removed");
    }
    PurgeAllSources(store.Ctx());
    EXPECT_EQ(RunsOf("/home/a").size(), 2u);
    EXPECT_EQ(RunsOf("/o'brien").size(), 2u);
    EXPECT_EQ(RunsOf("/removed").size(), 4u);
}

TEST_F(PurgeTest, DeleteBackupRunDeletesOneRow) {
    store.AddRun("/home/a", 3);
    store.AddRun("/home/a", 5);
    store.AddFileRow(3, Md5('2'));
    DeleteBackupRun(store.TheStore(), 3);
    DeleteBackupRun(store.TheStore(), 99);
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
    DeleteOldLogs(store.Ctx());
    // 17 Dec and 1 Nov have runs (of any source); 16 Dec has none; names without the run-log form
    // are never deleted, whatever they hold.
    EXPECT_EQ(Present(), (std::vector<bool>{true, false, true, true, true, true}));
}

TEST_F(OldLogsTest, NoRunsLeftDeletesEveryRunLogButTheOneBeingWritten) {
    store.Log().StopLogger();
    store.Log().SetLogFile(Log("ARK-20261216.LOG"));
    ASSERT_TRUE(store.Log().StartLogger());
    DeleteOldLogs(store.Ctx());
    EXPECT_EQ(Present(), (std::vector<bool>{false, true, false, true, true, true}));
}

// Links in or at Logs lead nowhere: the user's own files behind them stay, and so do the links.
TEST_F(OldLogsTest, NeverFollowsALinkNorLooksBelowLogs) {
    const std::string documents = store.At("Documents");
    for (const char* name : {"report.odt", "ARK-20261216.LOG"})
        store.Put(documents + "/" + name, "mine");
    std::filesystem::create_symlink(documents, Log("docs"));
    std::filesystem::create_symlink(documents + "/ARK-20261216.LOG", Log("ARK-20261215.LOG"));
    store.Put(Log("sub/ARK-20261216.LOG"), "log");
    DeleteOldLogs(store.Ctx());  // no runs: every old run log of Logs itself goes
    EXPECT_TRUE(Exists(documents + "/report.odt"));
    EXPECT_TRUE(Exists(documents + "/ARK-20261216.LOG"));
    EXPECT_TRUE(Exists(Log("docs")));
    EXPECT_TRUE(Exists(Log("ARK-20261215.LOG")));
    EXPECT_TRUE(Exists(Log("sub/ARK-20261216.LOG")));
    EXPECT_FALSE(Exists(Log("ARK-20261216.LOG")));

    // A Logs folder that is itself a link is not read at all.
    std::filesystem::remove_all(store.Logs());
    std::filesystem::create_symlink(documents, store.Logs());
    DeleteOldLogs(store.Ctx());
    EXPECT_TRUE(Exists(documents + "/ARK-20261216.LOG"));
    EXPECT_TRUE(Exists(documents + "/report.odt"));
}

TEST_F(OldLogsTest, AnUnreadableCatalogueDeletesNothing) {
    // No catalogue at all, then one that is not a database.
    std::filesystem::remove(store.Db());
    DeleteOldLogs(store.Ctx());
    EXPECT_EQ(Present(), (std::vector<bool>(6, true)));
    WriteFile(store.Db(), std::string(4096, 'x'));
    DeleteOldLogs(store.Ctx());
    EXPECT_EQ(Present(), (std::vector<bool>(6, true)));
    EXPECT_NE(store.RunLogText().find("Old logs kept"), std::string::npos);
}

// Runs held beyond the limit for files that later runs could not back up.
class HoldsTest : public PurgeTest {
  protected:
    // A run of `source` with a Files row for each of `files` (paths below /src).
    std::int32_t Run(const std::vector<std::string>& files, const std::string& source = "/src") {
        const std::int32_t bid = store.AddRun(source);
        for (const std::string& f : files)
            store.Sql("INSERT INTO Files (bid, md5, path, file, backup, size) VALUES (" +
                      std::to_string(bid) + ", 'd', " + SqlText(source + "/") + ", " +
                      SqlText(source + "/" + f) + ", '', '1');");
        return bid;
    }
    Rows Holds() const { return store.Query("SELECT source, path, bid FROM Holds ORDER BY source, path"); }
};

TEST_F(HoldsTest, TheNewestRunHoldingALostFileOutlivesTheLimitUntilTheFileIsBack) {
    // Limit 2: run 1 holds the only copy of x; runs 2 and 3 could not read it.
    Run({"x", "y"});
    Run({"y"});
    ASSERT_TRUE(UpdateHolds(store.Ctx(), "/src", {"/src/x"}, 2).ok());
    Run({"y"});
    ASSERT_TRUE(UpdateHolds(store.Ctx(), "/src", {"/src/x"}, 2).ok());
    EXPECT_EQ(Holds(), (Rows{{"/src", "/src/x", "1"}}));
    PurgeSource(store.Ctx(), "/src", 2);
    EXPECT_EQ(RunsOf("/src"), (Bids{"1", "2", "3"}));

    // The Manual Purge honours the hold as well.
    store.Sql("INSERT INTO Sources (source) VALUES ('/src');");
    SetSetupValue(store.TheStore(), kOptMaxBackups, "1");
    PurgeAllSources(store.Ctx());
    EXPECT_EQ(RunsOf("/src"), (Bids{"1", "3"}));

    // x is backed up again: the hold ends and the old run goes with the next purge.
    Run({"x", "y"});
    ASSERT_TRUE(UpdateHolds(store.Ctx(), "/src", {}, 2).ok());
    EXPECT_TRUE(Holds().empty());
    PurgeSource(store.Ctx(), "/src", 2);
    EXPECT_EQ(RunsOf("/src"), (Bids{"3", "4"}));
}

TEST_F(HoldsTest, HoldsArePerSourceBoundedByTheLimitAndEndWhenTheRunGoes) {
    Run({"a"});        // 1
    Run({"b"});        // 2
    Run({"c"});        // 3
    Run({"o"}, "/o");  // 4, another source's run of its own
    Run({});           // 5: a, b and c all lost
    ASSERT_TRUE(
        UpdateHolds(store.Ctx(), "/src", {"/src/a", "/src/b", "/src/c", "/src/never-stored"}, 2).ok());
    // At most two runs are held: the newest ones. A file no run holds needs no hold.
    EXPECT_EQ(Holds(), (Rows{{"/src", "/src/b", "2"}, {"/src", "/src/c", "3"}}));
    ASSERT_TRUE(
        UpdateHolds(store.Ctx(), "/o", {"/o/o"}, 2).ok());  // its only run is its newest: nothing older
    EXPECT_EQ(Holds().size(), 2u);

    DeleteBackupRun(store.TheStore(), 3);
    EXPECT_EQ(Holds(), (Rows{{"/src", "/src/b", "2"}}));
    DeleteRemovedSources(store.Ctx(), {"/o"});
    PruneCatalogue(store.Ctx());
    EXPECT_TRUE(Holds().empty());
    EXPECT_EQ(RunsOf("/o"), (Bids{"4"}));
}

TEST_F(HoldsTest, UnreadableHoldsStopThePurgeAndACatalogueWithoutThemPurgesAsBefore) {
    for (int i = 0; i < 4; ++i)
        Run({"x"});
    PurgeSource(store.Ctx(), "/src", 3);  // no Holds table: the plain limit
    EXPECT_EQ(RunsOf("/src"), (Bids{"2", "3", "4"}));
    // A Holds table that cannot be read must not be taken for no holds.
    store.Sql("CREATE TABLE Holds (source TEXT, path TEXT);");
    PurgeSource(store.Ctx(), "/src", 1);
    EXPECT_EQ(RunsOf("/src"), (Bids{"2", "3", "4"}));
    EXPECT_NE(store.RunLogText().find("the held runs could not be read"), std::string::npos);
    EXPECT_FALSE(UpdateHolds(store.Ctx(), "/src", {"/src/x"}, 3).ok());
}

// A source that went bad records suspect runs; they must never push out the runs from before.
TEST_F(HoldsTest, ThePlanKeepsTheNewestGoodRunsBesideSuspectOnesAndSaysWhy) {
    for (int i = 0; i < 5; ++i)
        Run({"x"});
    Run({"o"}, "/o");  // 6: another source, untouched by the suspect runs of /src
    const auto mark = [&](std::int32_t bid, const std::string& reason) {
        CatalogueConnection db;
        ASSERT_TRUE(db.Open(store.Db(), CatalogueConnection::Mode::kReadWrite).ok());
        ASSERT_TRUE(RecordRunCheck(db.Handle(), bid, {{}, reason, false}).ok());
    };
    mark(3, "");  // a checked run that was not suspect
    mark(4, "another disk");
    mark(5, "another disk");
    const auto plan = [&](std::int16_t limit) {
        CatalogueConnection db;
        EXPECT_TRUE(db.Open(store.Db(), CatalogueConnection::Mode::kReadOnly).ok());
        return PlanPurge(db, {"/src", "/o"}, limit);
    };
    {
        const PurgePlan p = plan(2);
        ASSERT_TRUE(p.status.ok()) << p.status.message();
        std::vector<std::string> why;
        for (const PlannedRun& run : p.runs)
            why.push_back(std::to_string(run.bid) + (run.suspect ? " suspect: " : ": ") +
                          KeepReasonText(run.keptBy));
        EXPECT_EQ(why,
                  (std::vector<std::string>{"1: purged", "2: beside a suspect run", "3: beside a suspect run",
                                            "4 suspect: limit", "5 suspect: limit", "6: limit"}));
        EXPECT_EQ(p.Purged(), (std::vector<std::int32_t>{1}));
    }
    PurgeSource(store.Ctx(), "/src", 2);
    EXPECT_EQ(RunsOf("/src"), (Bids{"2", "3", "4", "5"}));

    // Accepted, the change is the source's state: the purge counts every run again, held runs aside.
    {
        CatalogueConnection db;
        ASSERT_TRUE(db.Open(store.Db(), CatalogueConnection::Mode::kReadWrite).ok());
        ASSERT_TRUE(AcceptChangesOf(db.Handle(), "/src").ok());
    }
    store.Sql(
        "CREATE TABLE IF NOT EXISTS Holds (source TEXT, path TEXT, bid INTEGER);"
        "INSERT INTO Holds VALUES ('/src', '/src/x', 2);");
    EXPECT_EQ(plan(2).Purged(), (std::vector<std::int32_t>{3}));
    PurgeSource(store.Ctx(), "/src", 2);
    EXPECT_EQ(RunsOf("/src"), (Bids{"2", "4", "5"}));
    // The checks of the deleted runs went with them.
    EXPECT_EQ(store.Count("SELECT count(*) FROM RunChecks WHERE bid NOT IN (SELECT bid FROM Backups)"), 0);

    // Run checks that cannot be read keep every run, as unreadable holds do.
    store.Sql("DROP TABLE RunChecks; CREATE TABLE RunChecks (bid INTEGER);");
    EXPECT_FALSE(plan(1).status.ok());
    PurgeSource(store.Ctx(), "/src", 1);
    EXPECT_EQ(RunsOf("/src"), (Bids{"2", "4", "5"}));
}

}  // namespace
}  // namespace ark::test

namespace ark::test {
namespace {

// Retention beyond the count: the union of the newest `limit` runs and the newest run of each of
// the last days, ISO weeks, months and years that have a run; a suspect run takes no such place.
TEST_F(PurgeTest, CalendarRulesKeepTheNewestRunOfEachPeriodBesideTheLimit) {
    // Run dates, oldest first (bid = position + 1). 28/12/2026 is a Monday; 31/12/2026 and
    // 03/01/2027 lie in ISO week 2026-53, 04/01/2027 in week 2027-01.
    const std::vector<std::string> dates = {
        "15/06/2025 10:00:00",  // 1
        "20/11/2026 09:00:00",  // 2
        "28/12/2026 08:00:00",  // 3
        "31/12/2026 08:00:00",  // 4
        "31/12/2026 20:00:00",  // 5
        "03/01/2027 08:00:00",  // 6
        "04/01/2027 08:00:00",  // 7
        "04/01/2027 09:00:00",  // 8
    };
    for (std::size_t i = 0; i < dates.size(); ++i)
        store.AddRun("/src", static_cast<std::int32_t>(i + 1), dates[i]);
    struct Case {
        const char* rules;  // KeepDaily KeepWeekly KeepMonthly KeepYearly
        std::vector<std::int32_t> purged;
    };
    const Case cases[] = {
        {"0 0 0 0", {1, 2, 3, 4, 5, 6, 7}},
        // The last three days that have runs: 04/01 (8), 03/01 (6), 31/12 (5, the newer one).
        {"3 0 0 0", {1, 2, 3, 4, 7}},
        // Weeks 2027-01 (8) and 2026-53 (6: 03/01/2027 belongs to the week of 28/12/2026).
        {"0 2 0 0", {1, 2, 3, 4, 5, 7}},
        // Months 01/2027 (8), 12/2026 (5), 11/2026 (2).
        {"0 0 3 0", {1, 3, 4, 6, 7}},
        // Years 2027 (8), 2026 (5), 2025 (1); more years than there are only keep what there is.
        {"0 0 0 9", {2, 3, 4, 6, 7}},
        {"1 1 1 1", {1, 2, 3, 4, 5, 6, 7}},
    };
    for (const Case& c : cases) {
        int d = 0, w = 0, m = 0, y = 0;
        ASSERT_EQ(std::sscanf(c.rules, "%d %d %d %d", &d, &w, &m, &y), 4);
        SetSetupValue(store.TheStore(), kOptKeepDaily, std::to_string(d));
        SetSetupValue(store.TheStore(), kOptKeepWeekly, std::to_string(w));
        SetSetupValue(store.TheStore(), kOptKeepMonthly, std::to_string(m));
        SetSetupValue(store.TheStore(), kOptKeepYearly, std::to_string(y));
        CatalogueConnection db;
        ASSERT_TRUE(db.Open(store.Db(), CatalogueConnection::Mode::kReadOnly).ok());
        const PurgePlan plan = PlanPurge(db, {"/src"}, 1);
        ASSERT_TRUE(plan.status.ok()) << plan.status.message();
        EXPECT_EQ(plan.Purged(), c.purged) << c.rules;
    }
    // The purge itself follows the same plan.
    SetSetupValue(store.TheStore(), kOptKeepMonthly, "3");
    SetSetupValue(store.TheStore(), kOptKeepYearly, "0");
    SetSetupValue(store.TheStore(), kOptKeepDaily, "0");
    SetSetupValue(store.TheStore(), kOptKeepWeekly, "0");
    PurgeSource(store.Ctx(), "/src", 1);
    EXPECT_EQ(RunsOf("/src"), (Bids{"2", "5", "8"}));
}

// A suspect run neither takes a period's place nor pushes a good run of that period out.
TEST_F(PurgeTest, ASuspectRunTakesNoCalendarPlace) {
    store.AddRun("/src", 1, "01/12/2026 10:00:00");
    store.AddRun("/src", 2, "02/12/2026 10:00:00");
    store.AddRun("/src", 3, "02/12/2026 11:00:00");
    {
        CatalogueConnection db;
        ASSERT_TRUE(db.Open(store.Db(), CatalogueConnection::Mode::kReadWrite).ok());
        ASSERT_TRUE(RecordRunCheck(db.Handle(), 3, {{}, "another disk", false}).ok());
    }
    SetSetupValue(store.TheStore(), kOptKeepDaily, "2");
    CatalogueConnection db;
    ASSERT_TRUE(db.Open(store.Db(), CatalogueConnection::Mode::kReadOnly).ok());
    const PurgePlan plan = PlanPurge(db, {"/src"}, 1);
    ASSERT_TRUE(plan.status.ok()) << plan.status.message();
    std::vector<std::string> why;
    for (const PlannedRun& run : plan.runs)
        why.push_back(std::to_string(run.bid) + ": " + KeepReasonText(run.keptBy));
    EXPECT_EQ(why,
              (std::vector<std::string>{"1: calendar", "2: beside a suspect run, calendar", "3: limit"}));
}

}  // namespace
}  // namespace ark::test
