// The real program on a virtual display, read as a screen reader reads it: through AT-SPI on a
// session bus of its own. After a backup and a restore, the status lines are heard by what they
// show ("Restore complete"), not only by their names.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "run_ark.h"
#include "test_support.h"

namespace ark::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kXvfbRun = "/usr/bin/xvfb-run";
constexpr const char* kDbusRunSession = "/usr/bin/dbus-run-session";
constexpr const char* kPython = "/usr/bin/python3";

// Waits until the application "ARK" shows "Restore complete" under the accessible name
// "Restore status", then writes what the named labels say (name=text per line) and the done file.
constexpr const char* kReader = R"(import sys, time, pyatspi
out, done = sys.argv[1], sys.argv[2]
def find(node, name, depth=0):
    if node is None or depth > 40:
        return None
    try:
        if node.name == name:
            return node
        for i in range(node.childCount):
            found = find(node.getChildAtIndex(i), name, depth + 1)
            if found is not None:
                return found
    except Exception:
        pass
    return None
def text(node):
    try:
        return node.queryText().getText(0, -1)
    except Exception as e:
        return "<no text: %s>" % e
seen = {}
deadline = time.time() + 100
while time.time() < deadline and not seen:
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is None or app.name != "ARK":
            continue
        status = find(app, "Restore status")
        if status is not None and text(status) == "Restore complete":
            for name in ("Restore status", "Status"):
                node = find(app, name)
                seen[name] = text(node) if node is not None else "<missing>"
    time.sleep(0.5)
with open(out, "w") as f:
    for name, value in seen.items():
        f.write("%s=%s\n" % (name, value))
open(done, "w").close()
)";

TEST(WindowThroughAtSpi, StatusLinesAreHeardByWhatTheyShow) {
    if (::access(kXvfbRun, X_OK) != 0 || ::access(kDbusRunSession, X_OK) != 0 ||
        std::system("/usr/bin/python3 -c 'import pyatspi' 2>/dev/null") != 0)
        GTEST_SKIP()
            << "needs xvfb-run, dbus-run-session and python3-pyatspi (scripts/setup.sh installs them)";
    TempDir dir;
    const std::string src = dir / "home", store = dir / "disk", out = dir / "restored";
    fs::create_directories(store);
    WriteFile(src + "/notes.txt", "first line\n");
    const std::string done = dir / "read", heard = dir / "heard";
    std::ofstream(dir / "steps") << "folder " << store << "\nclick cmdSelBackupPath\n"
                                 << "folder " << src << "\nclick cmdAddSrc\n"
                                 << "click cmdBackup\n"
                                 << "choose-latest-run\ncheck-root\n"
                                 << "folder " << out << "\nclick cmdRestoreTo\n"
                                 << "wait-file " << done << "\nquit\n";
    std::ofstream(dir / "reader.py") << kReader;
    // The window and the reader side by side on one display and one session bus; the bus starts
    // the accessibility bus and its registry when the reader asks for them.
    std::ofstream(dir / "both.sh") << "\"$ARK\" > \"$ARK_OUT\" 2>&1 &\n"
                                   << kPython << " \"$READER\" \"$HEARD\" \"$DONE\"\n"
                                   << "touch \"$DONE\"\nwait $!\n";
    // A runtime folder of its own: the accessibility bus puts its socket there, and two sessions
    // sharing one (another suite's run of this test at the same time) hear each other's windows.
    const std::string runtime = dir / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    const std::string log = dir / "session.out";
    const int status =
        RunArk(kDbusRunSession,
               {.args = {"--", kXvfbRun, "-a", "sh", dir / "both.sh"},
                .env = {"ARK=" + std::string(ARK_BINARY), "ARK_OUT=" + (dir / "ark.out"),
                        "READER=" + (dir / "reader.py"), "HEARD=" + heard, "DONE=" + done,
                        "ARK_UI_SCRIPT=" + (dir / "steps"), "ARK_REGISTRY=" + (dir / "registry.ini"),
                        "ARK_ERROR_REPORT=" + (dir / "ARKERR.LOG"), "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1",
                        "ASAN_OPTIONS=detect_leaks=0", "XDG_RUNTIME_DIR=" + runtime},
                .outPath = log,
                .timeout = std::chrono::seconds(120)});
    const std::string output = ReadFile(dir / "ark.out");
    ASSERT_EQ(status, 0) << ReadFile(log) << output;
    EXPECT_NE(output.find("step: quit"), std::string::npos) << output;
    const std::string said = ReadFile(heard);
    EXPECT_NE(said.find("Restore status=Restore complete\n"), std::string::npos) << said << output;
    EXPECT_NE(said.find("Status=Backup Complete. "), std::string::npos) << said;
}

}  // namespace
}  // namespace ark::test
