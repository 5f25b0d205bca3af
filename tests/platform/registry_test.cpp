/*
 * Exercises a settings store kept in a text file, where bracketed registry keys head the sections
 * and each value is a line holding text or a dword. Tests work in temporary folders, change the
 * file through RegistryFile or lay down raw bytes themselves, then compare both what Read returns
 * and the exact bytes on disk. The file may change behind an existing RegistryFile, so a read has
 * to follow the disk and not an earlier copy. A refused write must leave the bytes alone.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "test_support.h"

namespace ark {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

const std::string kKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvan\\ARK\\Settings";

// The text goes in without a trailing NUL, while Read gives it back with one, so the expectations
// add it by hand.
RegValue Sz(const std::string& text) {
    return {RegType::Sz, text, 0};
}
RegValue Dword(std::uint32_t n) {
    return {RegType::Dword, {}, n};
}

TEST(RegistryFile, MissingFileSectionOrValueReadsAsAbsent) {
    TempDir dir;
    RegistryFile missing(dir / "none.ini");
    EXPECT_FALSE(missing.Read(kKey, "BackupPath"));

    // Two near misses: the wrong section holds the right name, and the right section holds another
    // name. A reader that ignored section headers would find /x.
    WriteFile(dir / "reg.ini", "[Other\\Key]\nBackupPath=/x\n[" + kKey + "]\nSomething=1\n");
    RegistryFile reg(dir / "reg.ini");
    EXPECT_FALSE(reg.Read(kKey, "BackupPath"));
    EXPECT_FALSE(reg.Read("No\\Such\\Key", "Something"));
    EXPECT_TRUE(reg.Read(kKey, "Something"));
}

TEST(RegistryFile, TextValuesRoundTripWithTheirTrailingNul) {
    TempDir dir;
    RegistryFile reg(dir / "reg.ini");
    // These texts resemble the format's own syntax. Only the first equals sign of a line ends the
    // name, so a=b=c comes back whole; a leading bracket does not open a section; dword:zz lacks
    // the eight hex digits of a number and stays text; outer blanks are data.
    const std::string cases[] = {
        "/media/usb/ARK", "a=b=c",           "=leading", "it's O'Brien's",   "Grüße/日本語/ñ", "",
        "  spaced  ",     "[not a section]", "dword:zz", "C:\\Backups\\ARK",
    };
    for (const std::string& text : cases) {
        ASSERT_TRUE(reg.Write(kKey, "BackupPath", Sz(text))) << text;
        auto value = reg.Read(kKey, "BackupPath");
        ASSERT_TRUE(value) << text;
        EXPECT_EQ(value->type, RegType::Sz) << text;
        EXPECT_EQ(value->text, text + std::string(1, '\0')) << text;
        EXPECT_EQ(value->text.size(), text.size() + 1) << text;
    }
    // The NUL a caller passes along, as the registry's own length counts it, is not stored twice.
    ASSERT_TRUE(reg.Write(kKey, "BackupPath", Sz(std::string("abc") + '\0')));
    EXPECT_EQ(reg.Read(kKey, "BackupPath")->text, std::string("abc") + '\0');
    EXPECT_EQ(ReadFile(dir / "reg.ini"), "[" + kKey + "]\nBackupPath=abc\n");
}

TEST(RegistryFile, DwordIsStoredInRegFormAndReadAsNumber) {
    TempDir dir;
    RegistryFile reg(dir / "reg.ini");
    ASSERT_TRUE(reg.Write(kKey, "Count", Dword(10)));
    EXPECT_EQ(ReadFile(dir / "reg.ini"), "[" + kKey + "]\nCount=dword:0000000a\n");
    // The values reach the full unsigned range: 0xffffffff must come back as 4294967295 and not be
    // cut off or refused at the signed limit, 0x7fffffff.
    for (std::uint32_t n : {0u, 1u, 0x7fffffffu, 0xffffffffu}) {
        ASSERT_TRUE(reg.Write(kKey, "Count", Dword(n)));
        auto value = reg.Read(kKey, "Count");
        ASSERT_TRUE(value);
        EXPECT_EQ(value->type, RegType::Dword);
        EXPECT_EQ(value->dword, n);
    }
    // Upper-case digits are accepted on reading, although a write produces lower-case ones.
    WriteFile(dir / "reg.ini", "[" + kKey + "]\nUpper=dword:0000FFFF\nShort=dword:1\n");
    EXPECT_EQ(reg.Read(kKey, "Upper")->dword, 0xffffu);
    // Not the eight digits of a number: it is text.
    EXPECT_EQ(reg.Read(kKey, "Short")->type, RegType::Sz);
}

TEST(RegistryFile, GarbageLinesAreIgnoredOnReadAndKeptByAWrite) {
    TempDir dir;
    const std::string path = dir / "reg.ini";
    // These lines all end in CR LF and come before the value under test. The same string opens the
    // expected text further down, so a changed byte in any of them fails the comparison.
    const std::string head =
        "orphan=before any section\r\n"
        "garbage without equals\r\n"
        "[Other\\Key]\r\n"
        "Keep=this = that\r\n"
        "\r\n"
        "[" +
        kKey + "]\r\n;;; just noise\r\n";
    WriteFile(path, head + "BackupPath=/old\r\nExtra=x\r\n[Third]\r\nZ=dword:00000002\r\n");
    RegistryFile reg(path);
    EXPECT_EQ(reg.Read(kKey, "BackupPath")->text, std::string("/old") + '\0');  // CR of the line is not data
    EXPECT_FALSE(reg.Read(kKey, "orphan"));

    // The first write replaces /old in place. The second finds no Added, so it puts a line after
    // Extra=x, the section's last value, and before [Third]. That line ends in CR LF like its
    // neighbours.
    ASSERT_TRUE(reg.Write(kKey, "BackupPath", Sz("/new")));
    ASSERT_TRUE(reg.Write(kKey, "Added", Sz("y")));
    EXPECT_EQ(ReadFile(path),
              head + "BackupPath=/new\r\nExtra=x\r\nAdded=y\r\n[Third]\r\nZ=dword:00000002\r\n");
}

// A write changes the value's own line, or adds one line (and a section when there is none), and
// gives every other line back as it was.
TEST(RegistryFile, WriteRewritesOnlyTheValueThatChanged) {
    const std::string h = "[" + kKey + "]";
    // Each row gives the whole file before and after one write of /new. A new section is set off
    // by one blank line: "; only a comment" first gets its missing line end and then the blank,
    // while a file that already ends in a blank line gets no second one. Added lines use the line
    // ending the file already has.
    const struct {
        const char* what;
        std::string before;
        std::string name;
        std::string after;
    } cases[] = {
        {"comments and blank lines stay",
         "; set by the admin\n\n" + h + "\n# the store\nBackupPath=/old\n\n; end\n", "BackupPath",
         "; set by the admin\n\n" + h + "\n# the store\nBackupPath=/new\n\n; end\n"},
        {"unknown forms stay", h + "\n[broken\n  Spaced = 1\nBackupPath=/old\n@=default\n", "BackupPath",
         h + "\n[broken\n  Spaced = 1\nBackupPath=/new\n@=default\n"},
        {"a later duplicate stays", h + "\nBackupPath=/old\nBackupPath=/older\n", "BackupPath",
         h + "\nBackupPath=/new\nBackupPath=/older\n"},
        {"byte-order mark and a last line without its end", "\xEF\xBB\xBF" + h + "\r\nBackupPath=/old",
         "BackupPath", "\xEF\xBB\xBF" + h + "\r\nBackupPath=/new"},
        {"a new value follows the section's last value", h + "\nA=1\n\n; next\n[Other]\nB=2", "BackupPath",
         h + "\nA=1\nBackupPath=/new\n\n; next\n[Other]\nB=2"},
        {"a new value in an empty section", "; top\n" + h + "\n\n[Other]\n", "BackupPath",
         "; top\n" + h + "\nBackupPath=/new\n\n[Other]\n"},
        {"a new section after a last line without its end", "; only a comment", "BackupPath",
         "; only a comment\n\n" + h + "\nBackupPath=/new\n"},
        {"a new section after a blank line", "[Other]\r\nB=2\r\n\r\n", "BackupPath",
         "[Other]\r\nB=2\r\n\r\n" + h + "\r\nBackupPath=/new\r\n"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string path = dir / "reg.ini";
        WriteFile(path, c.before);
        RegistryFile reg(path);
        ASSERT_TRUE(reg.Write(kKey, c.name, Sz("/new"))) << c.what;
        EXPECT_EQ(ReadFile(path), c.after) << c.what;
        // Reading back shows that reader and writer pick the same line: with a duplicate, both use
        // the first, so /older is never returned.
        EXPECT_EQ(reg.Read(kKey, c.name)->text, std::string("/new") + '\0') << c.what;
    }
}

TEST(RegistryFile, NamesAndKeysIgnoreCaseAsOnWindows) {
    TempDir dir;
    RegistryFile reg(dir / "reg.ini");
    ASSERT_TRUE(reg.Write(kKey, "BackupPath", Sz("/a")));
    // Key and name differ from the stored ones only in case, so this write must find the existing
    // line. The file then still has one section and one value, in the spelling that was written
    // first.
    ASSERT_TRUE(reg.Write("hkey_local_machine\\software\\corvan\\ark\\settings", "BACKUPPATH", Sz("/b")));
    EXPECT_EQ(reg.Read(kKey, "backuppath")->text, std::string("/b") + '\0');
    EXPECT_EQ(ReadFile(dir / "reg.ini"), "[" + kKey + "]\nBackupPath=/b\n");
}

TEST(RegistryFile, UnstorableValuesAreRefusedAndLeaveTheFileAsItWas) {
    TempDir dir;
    const std::string path = dir / "reg.ini";
    RegistryFile reg(path);
    ASSERT_TRUE(reg.Write(kKey, "BackupPath", Sz("/keep")));
    const std::string before = ReadFile(path);
    // A value is one line, name=text, under a bracketed key. A line break in the text, an equals
    // sign in the name or a closing bracket in the key would therefore be read back as something
    // else.
    EXPECT_FALSE(reg.Write(kKey, "BackupPath", Sz("two\nlines")));
    EXPECT_FALSE(reg.Write(kKey, "BackupPath", Sz("carriage\rreturn")));
    EXPECT_FALSE(reg.Write(kKey, "a=b", Sz("x")));
    EXPECT_FALSE(reg.Write("Bad]Key", "n", Sz("x")));
    EXPECT_FALSE(reg.Write(kKey, "n", RegValue{}));
    EXPECT_FALSE(reg.Write(kKey, "BackupPath", Sz("dword:00000001")));  // would read back as a number
    EXPECT_EQ(ReadFile(path), before);
}

TEST(RegistryFile, WriteCreatesFoldersAndLeavesNoTemporaryFile) {
    TempDir dir;
    const std::string path = dir / "deep/er/registry.ini";
    RegistryFile reg(path);
    ASSERT_TRUE(reg.Write(kKey, "BackupPath", Sz("/x")));
    EXPECT_EQ(reg.Read(kKey, "BackupPath")->text, std::string("/x") + '\0');
    // The write itself has to make both folders. The single entry expected is the registry file; a
    // temporary file left beside it would make the count two.
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir / "deep/er"))
        ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(RegistryFile, WriteFailsWhenTheFolderCannotBeMade) {
    TempDir dir;
    // A regular file stands where the folder would have to be, so making the folder fails for root
    // as well, which missing permissions alone would not ensure.
    WriteFile(dir / "file", "x");
    RegistryFile reg(dir / "file/registry.ini");
    EXPECT_FALSE(reg.Write(kKey, "BackupPath", Sz("/x")));
    EXPECT_FALSE(reg.Read(kKey, "BackupPath"));
}

TEST(RegistryFile, AFileThatCannotBeReadIsNeverReplaced) {
    test::TempDir dir;
    const std::string path = dir / "reg.ini";
    const std::string content = "[Other]\nSecret=kept\n";
    WriteFile(path, content);
    // The owner may write but not read. A writer that took an unreadable file for an empty one
    // could put a new file in its place and lose the Other section.
    std::filesystem::permissions(path, std::filesystem::perms::owner_write);
    // The folder lets anybody replace the file; only its content is out of reach.
    std::filesystem::permissions(dir.Path(), std::filesystem::perms::all);
    // Root can read the file whatever its mode, so a root run has to switch to another user first;
    // otherwise the user stays the same.
    const bool root = geteuid() == 0;
    // This runs in a child process so that the changed user does not carry over to later tests.
    // Exit code 0 means that the write was refused and the value could not be read, 1 that either
    // went wrong, and 2 that the switch of user failed.
    EXPECT_EXIT(
        {
            if (seteuid(root ? 65534 : geteuid()) != 0)
                _exit(2);
            RegistryFile reg(path);
            const bool refused = !reg.Write(kKey, "BackupPath", Sz("/x"));
            _exit(refused && !reg.Read("Other", "Secret") ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(ReadFile(path), content);
}

}  // namespace
}  // namespace ark
