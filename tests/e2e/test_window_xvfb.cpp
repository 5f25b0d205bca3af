// The real program on a virtual display (xvfb-run): its window chooses a store, adds a source,
// backs it up, restores the newest run below another folder, and the restored tree is compared
// byte for byte with the source; then one file found by name is restored on its own. The window is
// driven by a step script from inside the program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "run_ark.h"
#include "test_support.h"

namespace ark::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kXvfbRun = "/usr/bin/xvfb-run";

std::string RandomBytes(std::size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(gen() & 0xFF);
    return bytes;
}

TEST(WindowOnADisplay, BackupThenRestoreToAnotherFolderGivesBackEveryByte) {
    if (::access(kXvfbRun, X_OK) != 0)
        GTEST_SKIP() << "xvfb-run is not installed (Debian package xvfb)";
    TempDir dir;
    const std::string src = dir / "home", store = dir / "disk", out = dir / "restored", one = dir / "one";
    fs::create_directories(store);
    const std::map<std::string, std::string> files = {
        {"notes.txt", "first line\r\nsecond line\n"},
        {"Bob's photos/big.jpg", RandomBytes(3 * 1024 * 1024 + 17, 1)},
        {"Bob's photos/2024/small.png", RandomBytes(4097, 2)},
        {"deep/a/b/c/ünï code.doc", RandomBytes(10, 3)},
        {"deep/same-content.txt", "first line\r\nsecond line\n"},
    };
    for (const auto& [name, content] : files)
        WriteFile(src + "/" + name, content);

    const std::string script = dir / "steps";
    std::ofstream(script) << "# the first start asks for a store\n"
                          << "folder " << store << "\nclick cmdSelBackupPath\n"
                          << "folder " << src << "\nclick cmdAddSrc\n"
                          << "click cmdBackup\n"
                          << "choose-latest-run\ncheck-root\n"
                          << "folder " << out << "\nclick cmdRestoreTo\n"
                          << "# one file found by name and restored on its own\n"
                          << "find SMALL.p\ncheck-found 1\n"
                          << "folder " << one << "\nclick cmdRestoreTo\n"
                          << "quit\n";
    // The desktop platform's D-Bus library keeps one buffer to the end of the process, which a
    // sanitized build reports as a leak of the program: leaks are left to the window tests on the
    // offscreen platform, which run the same code; memory errors are still caught here.
    const std::string log = dir / "ark.out";
    const int status = RunArk(kXvfbRun, {.args = {"-a", ARK_BINARY},
                                         .env = {"ARK_REGISTRY=" + (dir / "registry.ini"),
                                                 "ARK_ERROR_REPORT=" + (dir / "ARKERR.LOG"),
                                                 "ARK_UI_SCRIPT=" + script, "ASAN_OPTIONS=detect_leaks=0"},
                                         .outPath = log,
                                         .timeout = std::chrono::seconds(90)});
    const std::string output = ReadFile(log);
    ASSERT_EQ(status, 0) << output;
    EXPECT_NE(output.find("step: quit"), std::string::npos) << output;
    EXPECT_EQ(output.find("step failed"), std::string::npos) << output;
    EXPECT_EQ(output.find("could not be restored"), std::string::npos) << output;

    for (const auto& [name, content] : files)
        EXPECT_EQ(ReadFile(out + "/" + name), content) << name;
    std::size_t restored = 0;
    for (const auto& entry : fs::recursive_directory_iterator(out))
        restored += entry.is_regular_file();
    EXPECT_EQ(restored, files.size()) << "something else was restored";

    // The search found the one file, and only it came back.
    EXPECT_NE(output.find("step: find SMALL.p"), std::string::npos) << output;
    EXPECT_EQ(ReadFile(one + "/Bob's photos/2024/small.png"), files.at("Bob's photos/2024/small.png"));
    std::size_t alone = 0;
    for (const auto& entry : fs::recursive_directory_iterator(one))
        alone += entry.is_regular_file();
    EXPECT_EQ(alone, 1u);
}

}  // namespace
}  // namespace ark::test
