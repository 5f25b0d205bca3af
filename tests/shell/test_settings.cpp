#include <cstdint>
#include <string>

#include "shell/settings.h"
#include "shell/store.h"
#include "shell_fixture.h"

namespace ark::test {
namespace {

using SettingsTest = ShellTest;

// Matched against the raw file and also used to build one, so it must equal the key that
// GetRegSetting and SaveRegSetting use, brackets included.
constexpr const char* kSection = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvan\\ARK\\Settings]";

TEST_F(SettingsTest, MissingRegistryFileReadsEmptyAndFirstWriteCreatesTheKey) {
    EXPECT_EQ(GetRegSetting(kRegBackupPath), "");
    EXPECT_FALSE(Store::FromSettings().Configured());

    SaveRegSetting(kRegBackupPath, "/media/usb/ARK");
    EXPECT_EQ(GetRegSetting(kRegBackupPath), "/media/usb/ARK");
    // The raw file is examined as well, because a reader and a writer that shared one mistake
    // would still agree with each other.
    const std::string file = ReadFile(dir_ / "registry.ini");
    EXPECT_NE(file.find(kSection), std::string::npos) << file;
    // The terminating NUL of the text value is not part of what is stored or read back.
    EXPECT_NE(file.find("BackupPath=/media/usb/ARK\n"), std::string::npos) << file;
    EXPECT_EQ(file.find('\0'), std::string::npos);
}

TEST_F(SettingsTest, GarbageLinesAreIgnoredAndValuesOfOtherKeysStayApart) {
    // Both well-formed sections hold BackupPath, the wrong one first, so a lookup that ignored
    // section headers would return /wrong. Count is hexadecimal: 2a is 2 * 16 + 10 = 42.
    WriteFile(dir_ / "registry.ini", std::string("garbage without equals\n=\n[[[\n\x01\x02 binary\n") +
                                         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvan\\Other\\Settings]\n"
                                         "BackupPath=/wrong\n" +
                                         kSection +
                                         "\nnonsense line\nBackupPath=/right\nCount=dword:0000002a\n");
    EXPECT_EQ(GetRegSetting(kRegBackupPath), "/right");
    // A 32-bit number reads as its decimal text.
    EXPECT_EQ(GetRegSetting("Count"), "42");

    // Saving into a file that holds garbage must leave the neighbouring entries readable.
    SaveRegSetting("WebSite", "www.corvan.test");
    EXPECT_EQ(GetRegSetting(kRegBackupPath), "/right");
    EXPECT_EQ(WebSiteAddress(), "www.corvan.test");
}

TEST_F(SettingsTest, GarbageOnlyFileReadsEmpty) {
    // The entry precedes any section header, so it belongs to no key and must not be taken for the
    // store's path.
    WriteFile(dir_ / "registry.ini", "BackupPath=/before/any/section\n[broken\n\n");
    EXPECT_EQ(GetRegSetting(kRegBackupPath), "");
    EXPECT_EQ(SupportAddress(), kDefaultSupportAddress);
    EXPECT_EQ(WebSiteAddress(), kDefaultWebSiteAddress);
}

TEST_F(SettingsTest, KeyPathJoinsTheLevelsAndDropsTheBackslashOfAnEmptySection) {
    CProgramSettings settings;
    EXPECT_EQ(settings.RootKey(), kHkeyLocalMachine);
    // Only two levels are set here; SOFTWARE and Settings in the expected path are defaults of the
    // object.
    settings.SetRegBase("Corvan");
    settings.SetProgram("ARK");
    EXPECT_EQ(settings.KeyPath(), "SOFTWARE\\Corvan\\ARK\\Settings");
    settings.SetSection("");
    EXPECT_EQ(settings.KeyPath(), "SOFTWARE\\Corvan\\ARK");

    // Another root and key are another section of the same file.
    settings.SetRootKey(kHkeyCurrentUser);
    settings.WriteEntry("Colour", "blue");
    EXPECT_EQ(settings.ReadEntry("Colour", "none"), "blue");
    EXPECT_EQ(settings.ReadEntry("Missing", "none"), "none");
    EXPECT_NE(ReadFile(dir_ / "registry.ini").find("[HKEY_CURRENT_USER\\SOFTWARE\\Corvan\\ARK]"),
              std::string::npos);
    // GetRegSetting looks under the local machine's Settings key, so an entry of the current user
    // stays invisible to it.
    EXPECT_EQ(GetRegSetting("Colour"), "");
}

TEST_F(SettingsTest, OptionsWithoutACatalogueReadEmptyAndWritesAreLost) {
    SetSetupValue(Store::FromSettings(), kOptLog, "Trace");  // no BackupPath at all
    EXPECT_EQ(GetSetupValue(Store::FromSettings(), kOptLog), "");
    UseStore();  // a path, but no catalogue yet
    SetSetupValue(Store::FromSettings(), kOptLog, "Trace");
    EXPECT_EQ(GetSetupValue(Store::FromSettings(), kOptLog), "");
    // A lost write must not bring a store into being as a side effect.
    EXPECT_FALSE(Exists(dir_ / "store"));
}

TEST_F(SettingsTest, OptionValuesAreStoredTrimmedAndReadBackUnchanged) {
    const std::string store = UseStore();
    ASSERT_TRUE(CreateStore(Store::FromSettings(), ErrHandler()));
    const struct {
        const char* key;
        const char* written;
        const char* read;
    } cases[] = {
        {kOptExDirs, "Bob's cvs tmp", "Bob's cvs tmp"},
        {kOptExclude, "   *.tmp 'x' *.bak  ", "*.tmp 'x' *.bak"},
        {kOptMaxBackups, " 12 ", "12"},
        {kOptLog, "x'; DROP TABLE Setup; --", "x'; DROP TABLE Setup; --"},
        {"Odd ' key", "value", "value"},
    };
    // The quotes must travel as data: the one in "Bob's" would end an SQL text literal if it were
    // pasted in. Trimming touches only the ends, so the spaces between patterns stay.
    for (const auto& c : cases) {
        SetSetupValue(Store::FromSettings(), c.key, c.written);
        EXPECT_EQ(GetSetupValue(Store::FromSettings(), c.key), c.read) << c.key;
    }
    EXPECT_EQ(Query(store + "/db/Backup.db", "SELECT count(*) FROM Setup WHERE key = 'ExDirs'")[0][0], "1");
    // Five different keys from the cases and the one row CreateStore wrote make 6.
    EXPECT_EQ(Query(store + "/db/Backup.db", "SELECT count(*) FROM Setup")[0][0], "6");  // with DBVersion
}

TEST_F(SettingsTest, TwoRowsOfOneKeyReadTheFirstUntilTheNextWriteLeavesOne) {
    const std::string store = UseStore();
    ASSERT_TRUE(CreateStore(Store::FromSettings(), ErrHandler()));
    const std::string db = store + "/db/Backup.db";
    // The rows go in directly, since SetSetupValue would not leave two of one key.
    Query(db, "INSERT INTO Setup (key, value) VALUES ('Log', 'Advanced')");
    Query(db, "INSERT INTO Setup (key, value) VALUES ('Log', 'Trace')");
    EXPECT_EQ(GetSetupValue(Store::FromSettings(), kOptLog), "Advanced");

    SetSetupValue(Store::FromSettings(), kOptLog, "Basic");
    const auto rows = Query(db, "SELECT value FROM Setup WHERE key = 'Log'");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "Basic");
}

TEST_F(SettingsTest, AWriteThatCannotInsertKeepsTheOldValue) {
    const std::string store = UseStore();
    ASSERT_TRUE(CreateStore(Store::FromSettings(), ErrHandler()));
    const std::string db = store + "/db/Backup.db";
    SetSetupValue(Store::FromSettings(), kOptMaxBackups, "12");
    // The catalogue refuses the new row (as a full disk would); the old one must not be gone with it.
    Query(db, "CREATE TRIGGER refuse BEFORE INSERT ON Setup BEGIN SELECT RAISE(ABORT, 'refused'); END");
    SetSetupValue(Store::FromSettings(), kOptMaxBackups, "3");
    EXPECT_EQ(GetSetupValue(Store::FromSettings(), kOptMaxBackups), "12");
}

TEST(IntOrZero, RoundsHalvesToEvenAndTreatsNonNumbersAsZero) {
    const struct {
        const char* text;
        std::int16_t value;
    } cases[] = {
        {"", 0},          {"1", 1},           {"0", 0},     {" 7 ", 7},  {"2.5", 2},   {"3.5", 4},
        {"-2.5", -2},     {"0.5", 0},         {"1.5", 2},   {"2.6", 3},  {"1e2", 100}, {"+4", 4},
        {"abc", 0},       {"1x", 0},          {"0x10", 0},  {"inf", 0},  {"nan", 0},   {".", 0},
        {"32767", 32767}, {"-32768", -32768}, {"32768", 0}, {"1e10", 0}, {"1 2", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IntOrZero(c.text), c.value) << '"' << c.text << '"';
}

TEST(LogLevelWords, OnlyTheExactWordsSelectAdvancedAndTrace) {
    const struct {
        const char* word;
        int level;
    } cases[] = {{"Basic", 1}, {"Advanced", 2}, {"Trace", 3}, {"trace", 1},
                 {"TRACE", 1}, {" Trace", 1},   {"", 1},      {"3", 1}};
    for (const auto& c : cases)
        EXPECT_EQ(LogLevelFromWord(c.word), c.level) << '"' << c.word << '"';
    for (int level = 1; level <= 3; ++level)
        EXPECT_EQ(LogLevelFromWord(LogLevelWord(level)), level);
}

}  // namespace
}  // namespace ark::test
