// The date of the last completed run, kept in the registry, and the "no backup for days" warning.
#include <ctime>
#include <string>

#include "platform/clock.h"
#include "shell/last_run.h"
#include "shell/settings.h"
#include "shell/store.h"
#include "shell_fixture.h"

namespace ark::test {
namespace {

using LastRunTest = ShellTest;

constexpr std::time_t kDay = 24 * 60 * 60;

std::time_t At(const char* text) {
    const std::optional<std::time_t> when = ParseRunDateText(text);
    EXPECT_TRUE(when) << text;
    return when.value_or(0);
}

TEST(RunDateText, ParsesTheCatalogueFormAndRejectsAnythingElse) {
    const std::time_t when = At("05/03/2024 14:07:09");
    EXPECT_EQ(FormatDateTime(when), "05/03/2024 14:07:09");
    // Day first: 05/03 is the fifth of March, four weeks and a day after the fifth of February.
    EXPECT_NEAR(static_cast<double>(when - At("05/02/2024 14:07:09")), 29.0 * kDay, 3600.0);
    for (const char* bad : {"", "2024-03-05 14:07:09", "31/02/2024 10:00:00", "05/13/2024 10:00:00",
                            "05/03/2024 14:07:09 extra", "05/03/2024", "aa/bb/cccc dd:ee:ff"})
        EXPECT_FALSE(ParseRunDateText(bad)) << bad;
}

TEST_F(LastRunTest, RecordKeepsTheLatestDateAndIgnoresAnOlderRun) {
    EXPECT_FALSE(RecordedLastCompletedRun());
    const std::time_t later = At("10/06/2024 08:00:00");
    RecordLastCompletedRun(later);
    EXPECT_EQ(GetRegSetting(kRegLastCompletedRun), "10/06/2024 08:00:00");
    RecordLastCompletedRun(later - 3 * kDay);
    EXPECT_EQ(RecordedLastCompletedRun(), later);
    RecordLastCompletedRun(later + 60);
    EXPECT_EQ(GetRegSetting(kRegLastCompletedRun), "10/06/2024 08:01:00");
}

TEST_F(LastRunTest, WarningNamesTheStalestSourceAndRefreshesTheRegistryCopy) {
    UseStore();
    ASSERT_TRUE(CreateStore(Store::FromSettings(), ErrHandler()));
    Query(Store::FromSettings().CataloguePath(),
          "INSERT INTO Sources (source) VALUES ('/home/ann/Photos'), ('/home/ann/Mail'), ('/home/ann/New');"
          // Text order differs from time order: 28/05 sorts after 03/06 but is older.
          "INSERT INTO Backups (source, datebk) VALUES ('/home/ann/Photos', '28/05/2024 09:00:00'),"
          " ('/home/ann/Photos', '01/06/2024 09:00:00'), ('/home/ann/Mail', '03/06/2024 21:30:00'),"
          " ('/home/ann/Removed', '09/06/2024 09:00:00');");
    const std::time_t now = At("10/06/2024 12:00:00");

    // 9 days since Photos, 6 since Mail, New never ran: New is named, the other stale one counted.
    EXPECT_EQ(
        BackupAgeWarning(Store::FromSettings(), now, 7),
        "No backup yet: /home/ann/New has never been backed up. 1 other source is also without a backup "
        "for more than 7 days.");
    // The copy is the newest run of a current source (a removed source's run does not count).
    EXPECT_EQ(GetRegSetting(kRegLastCompletedRun), "03/06/2024 21:30:00");

    Query(Store::FromSettings().CataloguePath(), "DELETE FROM Sources WHERE source = '/home/ann/New';");
    EXPECT_EQ(BackupAgeWarning(Store::FromSettings(), now, 7),
              "No backup for 9 days: the last run of /home/ann/Photos was on 01/06/2024 09:00:00.");
    EXPECT_EQ(BackupAgeWarning(Store::FromSettings(), now, 10), std::nullopt);
    EXPECT_EQ(BackupAgeWarning(Store::FromSettings(), now, 0), std::nullopt);
}

TEST_F(LastRunTest, UnpluggedStoreFallsBackToTheRegistryCopy) {
    SaveRegSetting(kRegBackupPath, dir_ / "unplugged/ARK");
    const std::time_t now = At("20/06/2024 12:00:00");
    EXPECT_EQ(BackupAgeWarning(Store::FromSettings(), now, 7),
              std::nullopt);  // nothing known: nothing to say

    RecordLastCompletedRun(At("10/06/2024 08:00:00"));
    EXPECT_EQ(BackupAgeWarning(Store::FromSettings(), now, 7),
              "No backup for 10 days: the last completed run was on 10/06/2024 08:00:00.");
    EXPECT_EQ(BackupAgeWarning(Store::FromSettings(), now, 14), std::nullopt);
    // The option cannot be read from an absent catalogue: the default stands.
    EXPECT_EQ(WarnDays(Store::FromSettings()), kDefaultWarnDays);
}

TEST_F(LastRunTest, WarnDaysOption) {
    UseStore();
    ASSERT_TRUE(CreateStore(Store::FromSettings(), ErrHandler()));
    EXPECT_EQ(WarnDays(Store::FromSettings()), 7);
    const std::pair<const char*, int> cases[] = {{"14", 14}, {"0", 0}, {"-3", 7}, {"many", 7}, {"", 7}};
    for (const auto& [text, days] : cases) {
        SetSetupValue(Store::FromSettings(), kOptWarnDays, text);
        EXPECT_EQ(WarnDays(Store::FromSettings()), days) << text;
    }
}

}  // namespace
}  // namespace ark::test
