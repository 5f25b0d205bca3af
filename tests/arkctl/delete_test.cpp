/*
 * Checks how arkctl removes backup runs and how it writes dates. The deletion tests build runs
 * with AddRun, compare a dry run's announcement with the rows left in Backups, then do the real
 * deletion and compare again. Deleting and purging drop records, while stored copies go only when
 * compact runs. The remaining tests cover the JSON form of the commands and the conversion of
 * catalogue dates to ISO 8601 in a fixed time zone.
 */
#include <ctime>
#include <filesystem>

#include "arkctl/output.h"

#include "arkctl_fixture.h"

namespace ark::test {
namespace {

// Sorted by bid, so that tests can compare the whole list with the ids in the order they were
// added.
std::vector<std::string> Runs(const std::string& db) {
    return QueryColumn(db, "SELECT bid FROM Backups ORDER BY bid");
}

TEST_F(ArkctlTest, DeleteNamedRunsSaysFirstWhatWouldGoAndWhatACompactionWouldFree) {
    // Runs a and b both hold the content "shared", so deleting a can free only its second file,
    // and that copy of "shared" must outlive a for as long as b exists.
    const int a = AddRun(src, {{src + "/shared.txt", "shared"}, {src + "/only-a.txt", "only in a"}});
    const int b = AddRun(src, {{src + "/shared.txt", "shared"}});
    const int c = AddRun(src, {{src + "/c.txt", "c"}});
    const std::vector<std::string> all{std::to_string(a), std::to_string(b), std::to_string(c)};

    CtlResult r = Ctl({"--json", "delete", "--dry-run", std::to_string(a)});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(Runs(Db()), all);
    // Only the content no other run needs would be freed: "only in a", 9 bytes.
    EXPECT_NE(r.out.find("\"freed\": {\"files\": 1, \"bytes\": 9}"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"deleted_runs\": [{\"run\": " + std::to_string(a) + ", \"source\": "),
              std::string::npos);
    EXPECT_NE(r.out.find("\"date\": \"2020-01-01T10:00:00"), std::string::npos) << r.out;

    // A run that does not exist: nothing at all is deleted, even beside one that does.
    r = Ctl({"delete", std::to_string(a), "999"});
    // Exit code 1 marks a well-formed request that names a missing run; malformed arguments give
    // 2, as at the end of this test.
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find("there is no run 999"), std::string::npos) << r.err;
    EXPECT_EQ(Runs(Db()), all);

    r = Ctl({"delete", std::to_string(a), std::to_string(c)});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.out.find("Delete complete. You should now run Compact"), std::string::npos);
    EXPECT_EQ(Runs(Db()), std::vector<std::string>{std::to_string(b)});
    // Only the records go: the copies wait for the compaction.
    EXPECT_TRUE(Exists(StoredCopy("only in a")));
    // Compaction drops the copy that no remaining run refers to and keeps "shared", which run b
    // still needs.
    ASSERT_EQ(Ctl({"compact"}).rc, 0);
    EXPECT_FALSE(Exists(StoredCopy("only in a")));
    EXPECT_TRUE(Exists(StoredCopy("shared")));

    // Refused as usage errors: no run at all, a word, --removed-sources together with a run
    // number, and a negative number.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"delete"}, {"delete", "x"}, {"delete", "--removed-sources", "1"}, {"delete", "-1"}})
        EXPECT_EQ(Ctl(args).rc, 2) << args.back();
}

TEST_F(ArkctlTest, DeleteRemovedSourcesAndPurgeDeleteExactlyWhatTheirDryRunsSaid) {
    // The apostrophe, double quotes and blank make this path a test of quoting in both the SQL and
    // the printed output.
    const std::string odd = tmp / "Bob's \"files\"";
    const std::string kept = src;
    std::vector<int> keptRuns;
    // Four runs of the same file with differing content give the purge below more runs than its
    // limit allows.
    for (int i = 0; i < 4; ++i)
        keptRuns.push_back(AddRun(kept, {{kept + "/f.txt", "version " + std::to_string(i)}}));
    const int gone1 = AddRun(odd, {{odd + "/g.txt", "gone"}});
    // Only kept is entered in Sources, which makes the run of odd the one whose source counts as
    // removed. An INSERT returns no rows, hence the expected size of 0.
    ASSERT_EQ(QueryRows(Db(), "INSERT INTO Sources (source) VALUES (" + Quote(kept) + ")").size(), 0u);

    CtlResult dry = Ctl({"delete", "--removed-sources", "--dry-run"});
    ASSERT_EQ(dry.rc, 0) << dry.err;
    EXPECT_NE(dry.out.find("Would delete 1 run:"), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find(odd), std::string::npos);
    EXPECT_EQ(Runs(Db()).size(), 5u);
    CtlResult r = Ctl({"delete", "--removed-sources"});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(QueryColumn(Db(), "SELECT count(*) FROM Backups WHERE bid = " + std::to_string(gone1)),
              std::vector<std::string>{"0"});
    EXPECT_EQ(Runs(Db()).size(), 4u);

    // With a limit of 2 and four runs left, the purge has to take the first two, keptRuns[0] and
    // keptRuns[1], and leave the other two.
    ASSERT_EQ(Ctl({"config", "limit", "2"}).rc, 0);
    dry = Ctl({"--json", "purge", "--dry-run"});
    ASSERT_EQ(dry.rc, 0) << dry.err;
    // The comma closing the search text ends the number, so that run 1 is not found inside run 10.
    for (int i = 0; i < 2; ++i)
        EXPECT_NE(dry.out.find("{\"run\": " + std::to_string(keptRuns[static_cast<std::size_t>(i)]) + ","),
                  std::string::npos)
            << dry.out;
    EXPECT_EQ(dry.out.find("{\"run\": " + std::to_string(keptRuns[2]) + ","), std::string::npos) << dry.out;
    EXPECT_EQ(Runs(Db()).size(), 4u);
    r = Ctl({"purge"});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.out.find("Purge Complete. You should run Compact"), std::string::npos);
    EXPECT_EQ(Runs(Db()),
              (std::vector<std::string>{std::to_string(keptRuns[2]), std::to_string(keptRuns[3])}));
    EXPECT_EQ(Ctl({"purge", "extra"}).rc, 2);
}

}  // namespace
}  // namespace ark::test

namespace ark::test {
namespace {

// Every JSON document says its schema first, and a run's date is ISO 8601 with its offset.
TEST_F(ArkctlTest, EveryJsonDocumentCarriesItsSchemaAndIsoDates) {
    ASSERT_EQ(QueryRows(Db(), "INSERT INTO Sources (source) VALUES (" + Quote(src) + ")").size(), 0u);
    const int run = AddRun(src, {{src + "/a.txt", "a"}});
    const std::string r = std::to_string(run);
    for (const auto& args : std::vector<std::vector<std::string>>{{"runs"},
                                                                  {"sources"},
                                                                  {"ls", r},
                                                                  {"versions", src + "/a.txt"},
                                                                  {"config"},
                                                                  {"forecast", "--limit", "1"},
                                                                  {"check"},
                                                                  {"purge", "--dry-run"},
                                                                  {"delete", "--dry-run", r},
                                                                  {"find", "a.txt"}}) {
        // The --json switch goes before the command name, so it is put in front of the arguments
        // of each case.
        std::vector<std::string> full{"--json"};
        full.insert(full.end(), args.begin(), args.end());
        const CtlResult c = Ctl(full);
        EXPECT_EQ(c.rc, 0) << args[0] << c.err;
        // Searching backwards from position 0 can match only at the very start, which makes this a
        // prefix test: the schema has to be the first member.
        EXPECT_EQ(c.out.rfind("{\"schema\": 1, ", 0), 0u) << c.out;
        // This is the run's date in the catalogue's day/month/year form, which must not leak into
        // JSON.
        EXPECT_EQ(c.out.find("01/01/2020"), std::string::npos) << c.out;
    }
    const CtlResult runs = Ctl({"--json", "runs"});
    const auto at = runs.out.find("\"date\": \"2020-01-01T10:00:00");
    // Has to stop the test here: npos + 28 would wrap round to 27 and read unrelated text. The 28
    // is 9 characters for the key, colon, blank and opening quote plus 19 for the date and time.
    ASSERT_NE(at, std::string::npos) << runs.out;
    // The offset: +hh:mm or -hh:mm right after the seconds.
    const std::string offset = runs.out.substr(at + 28, 6);
    EXPECT_TRUE((offset[0] == '+' || offset[0] == '-') && offset[3] == ':') << offset;
}

TEST(ArkctlDates, CatalogueDatesBecomeIsoWithTheZonesOffsetThen) {
    // Set for this process only: the offset is the zone's of that day, summer time included.
    setenv("TZ", "Europe/Berlin", 1);
    // The C library keeps its own copy of the zone, so tzset makes the new TZ take effect.
    tzset();
    // The day comes first in the input. December falls in winter time, +01:00, while 01/07 below
    // is the first of July and so gets +02:00.
    EXPECT_EQ(ctl::IsoDate("19/12/2026 04:00:01"), "2026-12-19T04:00:01+01:00");
    EXPECT_EQ(ctl::IsoDate("01/07/2026 12:30:00"), "2026-07-01T12:30:00+02:00");
    // Rejected with an empty result: no text, a date already in ISO order, month 13, missing
    // seconds, and a trailing character after a valid date.
    for (const char* bad :
         {"", "2026-12-19 04:00:01", "19/13/2026 04:00:01", "19/12/2026 04:00", "19/12/2026 04:00:01x"})
        EXPECT_EQ(ctl::IsoDate(bad), "") << bad;
    // An unreadable date becomes a bare JSON null, not an empty string in quotes.
    EXPECT_EQ(ctl::JsonDate("junk"), "null");
    unsetenv("TZ");
    tzset();
}

}  // namespace
}  // namespace ark::test
