#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>

#include "holding_proxy.h"
#include "offsite_fixture.h"

namespace ark::test {
namespace {

// Interrupted (SIGINT) while the stored copies are fetched from the off-site copy, `arkctl restore
// --from-offsite` stops the fetch at the next object and ends as a cancelled restore: exit 3, said
// on stderr and in the store's run log, nothing restored and nothing fetched left beside the
// destination. The signal comes while a stored copy's request is held at a relay in front of the
// gateway, so the fetch is certainly under way (and far from done: more copies than helpers).
TEST_F(OffsiteTest, InterruptedWhileTheCopiesAreFetchedRestoresNothingAndLeavesNothing) {
    REQUIRE_GATEWAY_HERE();
    MakeConfiguredStore();
    for (int i = 0; i < 24; ++i)
        WriteFile(src + "/many/f" + std::to_string(i), "content " + std::to_string(i) + "\n");
    const CtlRun backup = Ctl({"backup"});
    ASSERT_EQ(backup.rc, 0) << backup.all();
    HoldingProxy proxy(gw.endpoint, "/data/");
    const CtlRun moved =
        Ctl({"offsite", "configure", "--endpoint", proxy.Endpoint(), "--passphrase-file", passFile});
    ASSERT_EQ(moved.rc, 0) << moved.all();

    const std::string out = tmp / "out";
    const pid_t pid = Start({"restore", "1", "--from-offsite", "--to", out});
    ASSERT_GT(pid, 0);
    const bool held = proxy.WaitForHeld(std::chrono::seconds(60));
    if (held) {
        EXPECT_EQ(::kill(pid, SIGINT), 0);
    }
    proxy.Release();
    const CtlRun r = Wait(pid);
    ASSERT_TRUE(held) << "no stored copy was asked for: " << r.all();
    EXPECT_EQ(r.rc, 3) << r.all();
    EXPECT_NE(r.err.find("cancelled while the stored copies were fetched"), std::string::npos) << r.all();
    EXPECT_NE(r.err.find("nothing was restored"), std::string::npos) << r.all();
    EXPECT_TRUE(!std::filesystem::exists(out) || std::filesystem::is_empty(out)) << "restored after all";
    for (const auto& entry : std::filesystem::directory_iterator(tmp.Path()))
        EXPECT_EQ(entry.path().filename().string().find(".ark-offsite"), std::string::npos)
            << "left behind: " << entry.path();
    std::string log;
    for (const auto& e : std::filesystem::directory_iterator(root + "/Logs"))
        log += ReadFile(e.path().string());
    EXPECT_NE(log.find("Off-site restore cancelled while the stored copies were fetched"), std::string::npos)
        << log;

    // Not interrupted, the same restore through the relay brings every file back.
    const CtlRun whole = Ctl({"restore", "1", "--from-offsite", "--to", out});
    ASSERT_EQ(whole.rc, 0) << whole.all();
    EXPECT_TRUE(Tree(out) == Tree(src)) << "the files restored differ from the source";
}

}  // namespace
}  // namespace ark::test
