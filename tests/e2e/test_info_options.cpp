// `ark --help` and `ark --version`: their text on standard output, exit 0, and nothing touched: no
// store, no registry, no lock, no error report, no window.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "run_ark.h"
#include "test_support.h"

namespace ark::test {
namespace {

TEST(InfoOptions, PrintTheirTextAndTouchNothing) {
    struct Case {
        std::vector<std::string> args;
        const char* expected;
    };
    const Case cases[] = {
        {{"--help"}, "Usage: ark [WORD...]"},
        {{"--version"}, "ark 1.1.3\n"},
        // An unattended word beside --help does not start a run.
        {{"backup", "--help"}, "Usage: ark [WORD...]"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string store = dir / "store";
        WriteFile(dir / "registry.ini",
                  "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvan\\ARK\\Settings]\nBackupPath=" + store + "\n");
        std::filesystem::create_directories(store);
        const std::string out = dir / "out.txt";
        ArkRun run{c.args,
                   {"ARK_REGISTRY=" + dir / "registry.ini", "ARK_ERROR_REPORT=" + dir / "ARKERR.LOG",
                    "XDG_STATE_HOME=" + dir / "state", "XDG_CONFIG_HOME=" + dir / "config"},
                   {},
                   out};
        run.timeout = std::chrono::seconds(30);
        EXPECT_EQ(RunArk(ARK_BINARY, run), 0) << c.args[0];
        const std::string text = ReadFile(out);
        EXPECT_EQ(text.rfind(c.expected, 0), 0u) << text;
        // Only what the test made is there: the run never opened the store or took the lock.
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.Path()))
            left.push_back(entry.path().lexically_relative(dir.Path()).string());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"out.txt", "registry.ini", "store"})) << c.args[0];
    }
}

}  // namespace
}  // namespace ark::test
