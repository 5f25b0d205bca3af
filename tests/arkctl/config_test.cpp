/*
 * Drives the arkctl command through the fixture's Ctl helper and then queries the database with
 * SQL, so that what a command reports is checked against what it stored. One test walks a table of
 * option values through config; the other runs backup with exclusions on the command line and then
 * again without them. Exit code 0 stands for an accepted call and 2 for a refused one.
 */
#include <filesystem>

#include "arkctl_fixture.h"

namespace ark::test {
namespace {

std::string SetupValue(const std::string& db, const std::string& key) {
    const auto values = QueryColumn(db, "SELECT value FROM Setup WHERE key = '" + key + "'");
    return values.empty() ? "<none>" : values[0];
}

TEST_F(ArkctlTest, ConfigSetsEachOptionByTheWindowsRulesAndRefusesWhatTheWindowWould) {
    struct Case {
        std::string key, value;
        int rc;
        std::string setupKey, stored;  // stored: what the Setup row holds afterwards
    };
    // The cases share one database and run in order, so a refused case expects the value the last
    // accepted one left: once 2.5 is stored, 0, 101 and ten are refused and the row must still
    // read 2.5. Moving or inserting a case can change what later ones expect.
    const Case cases[] = {
        {"limit", "5", 0, "MaxBackups", "5"},
        {"limit", "2.5", 0, "MaxBackups", "2.5"},  // the limit box takes fractions as typed
        {"limit", "0", 2, "MaxBackups", "2.5"},
        {"limit", "101", 2, "MaxBackups", "2.5"},
        {"limit", "ten", 2, "MaxBackups", "2.5"},
        {"MaxBackups", "  7 ", 0, "MaxBackups", "7"},  // a Setup key names its option too
        {"hidden", "yes", 0, "Hidden", "1"},
        {"hidden", "off", 0, "Hidden", "0"},
        {"hidden", "2", 2, "Hidden", "0"},
        {"system", "1", 0, "System", "1"},
        {"verify-backup", "true", 0, "Backup", "1"},
        {"verify-restore", "1", 0, "Restore", "1"},
        {"exclude-recycler", "1", 0, "ExclRecycler", "1"},
        {"reread", "1", 0, "Reread", "1"},
        {"log", "trace", 0, "Log", "Trace"},  // stored as the window writes it
        {"log", "loud", 2, "Log", "Trace"},
        {"exclude", "*.o  *.bak", 0, "Exclude", "*.o  *.bak"},  // two blanks mean something: kept
        {"exclude-dirs", "Bob's \"My Music\"", 0, "ExDirs", "Bob's \"My Music\""},
        {"exclude-dirs", "a\nb", 2, "ExDirs", "Bob's \"My Music\""},
        {"warn-days", "0", 0, "WarnDays", "0"},
        {"warn-days", "1.5", 2, "WarnDays", "0"},
        {"keep-weekly", "4", 0, "KeepWeekly", "4"},
        {"keep-monthly", "twelve", 2, "KeepMonthly", "<none>"},
        {"limit", "", 0, "MaxBackups", ""},  // empty: the default again
    };
    for (const Case& c : cases) {
        const CtlResult r = Ctl({"config", c.key, c.value});
        EXPECT_EQ(r.rc, c.rc) << c.key << "=" << c.value << r.err;
        if (c.rc == 2) {
            EXPECT_NE(r.err.find("refused"), std::string::npos) << r.err;
        }
        EXPECT_EQ(SetupValue(Db(), c.setupKey), c.stored) << c.key << "=" << c.value;
    }
    // The last case left MaxBackups empty, yet reading the option gives the default 10, and the
    // JSON below flags it as default.
    EXPECT_EQ(Ctl({"config", "limit"}).out, "10\n");
    EXPECT_EQ(Ctl({"config", "exclude-dirs"}).out, "Bob's \"My Music\"\n");
    const CtlResult all = Ctl({"--json", "config"});
    EXPECT_NE(
        all.out.find(
            "{\"key\": \"limit\", \"setup_key\": \"MaxBackups\", \"value\": \"10\", \"default\": true}"),
        std::string::npos)
        << all.out;
    EXPECT_NE(all.out.find("\"schema\": 1"), std::string::npos);

    const CtlResult unknown = Ctl({"config", "colour", "red"});
    EXPECT_EQ(unknown.rc, 2);
    EXPECT_NE(unknown.err.find("unknown option 'colour'"), std::string::npos);
    EXPECT_EQ(Ctl({"config", "a", "b", "c"}).rc, 2);
    // The window's store reads what arkctl stored: one row per key.
    EXPECT_EQ(QueryColumn(Db(), "SELECT count(*) FROM Setup WHERE key = 'Log'"),
              std::vector<std::string>{"1"});
}

TEST_F(ArkctlTest, BackupExcludesPatternsAndFolderNamesForThatRunOnly) {
    WriteFile(src + "/keep.txt", "kept");
    WriteFile(src + "/debug.log", "log");
    WriteFile(src + "/sub/trace.log", "log 2");
    WriteFile(src + "/build/out.o", "object");
    WriteFile(src + "/sub/node_modules/m.js", "module");
    ASSERT_EQ(Ctl({"sources", "add", src}).rc, 0);
    // The pattern *.log must also catch sub/trace.log, and the plain name build takes out
    // build/out.o, so keep.txt alone remains of the five files.
    CtlResult r =
        Ctl({"backup", "--exclude", "*.log", "--exclude", "build", "--exclude-dir", "node_modules"});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(QueryColumn(Db(), "SELECT file FROM Files ORDER BY file"),
              std::vector<std::string>{src + "/keep.txt"});
    // The next run has no such exclusions.
    r = Ctl({"backup"});
    ASSERT_EQ(r.rc, 0) << r.err;
    // The filter on max(bid) counts the newest run only; otherwise the first run's keep.txt row
    // could be counted too.
    EXPECT_EQ(QueryColumn(Db(), "SELECT count(*) FROM Files WHERE bid = (SELECT max(bid) FROM Backups)"),
              std::vector<std::string>{"5"});
    // A folder exclusion is a single name, so one with a slash is refused, as is an empty pattern.
    EXPECT_EQ(Ctl({"backup", "--exclude-dir", "a/b"}).rc, 2);
    EXPECT_EQ(Ctl({"backup", "--exclude", ""}).rc, 2);
}

}  // namespace
}  // namespace ark::test
