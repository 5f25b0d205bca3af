#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "offsite/s3_remote.h"
#include "offsite_fixture.h"

namespace ark::test {
namespace {

// The backup command's push failing after the copy was set up and pushed to (the configured
// passphrase file now holds another passphrase; the bucket was removed): a clear message, exit 3,
// the run committed and the local store clean; once put right, the next backup's push completes and
// the copy alone restores every run as the local store does.
TEST_F(OffsiteTest, ABackupWhosePushFailsKeepsItsRunAndTheNextBackupsPushCompletes) {
    REQUIRE_GATEWAY_HERE();
    MakeConfiguredStore();
    const CtlRun first = Ctl({"backup"});
    ASSERT_EQ(first.rc, 0) << first.all();
    const struct {
        const char* what;
        std::function<void()> breakIt, mendIt;
        const char* message;
    } cases[] = {
        {"wrong passphrase", [&] { WritePrivate(passFile, "not the passphrase\n"); },
         [&] { WritePrivate(passFile, "a passphrase for the tests\n"); }, "wrong passphrase"},
        {"bucket removed",
         [&] {
             std::string why;
             EXPECT_TRUE(RemoveBucket(gw, bucket, why)) << why;
         },
         [&] { EXPECT_TRUE(offsite::S3Remote(ConfigFor(gw, bucket)).CreateBucket(false).ok()); },
         "does not exist"},
    };
    int runs = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(src + "/changed.txt", std::string("before the fault: ") + c.what + "\n");
        c.breakIt();
        const CtlRun failed = Ctl({"backup"});
        ++runs;
        EXPECT_EQ(failed.rc, 3) << failed.all();
        EXPECT_NE(failed.err.find("Off-site push failed"), std::string::npos) << failed.all();
        EXPECT_NE(failed.err.find(c.message), std::string::npos) << failed.all();
        const CtlRun listed = Ctl({"runs"});
        EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), runs + 1) << listed.out;
        const CtlRun local = Ctl({"check", "--read-data"});
        EXPECT_EQ(local.rc, 0) << local.all();

        c.mendIt();
        WriteFile(src + "/changed.txt", std::string("after the fault: ") + c.what + "\n");
        const CtlRun next = Ctl({"backup"});
        ++runs;
        ASSERT_EQ(next.rc, 0) << next.all();
        EXPECT_NE(next.out.find("Off-site push"), std::string::npos) << next.all();
        const std::string rebuilt = tmp / (std::string("rebuilt-") + c.what);
        const CtlRun restored = Ctl({"offsite", "restore-store", rebuilt});
        ASSERT_EQ(restored.rc, 0) << restored.all();
        for (int run = 1; run <= runs; ++run) {
            const std::string n = std::to_string(run);
            const std::string fromLocal = tmp / (std::string("local-") + c.what + n);
            const std::string fromCopy = tmp / (std::string("copy-") + c.what + n);
            ASSERT_EQ(Ctl({"restore", n, "--to", fromLocal}).rc, 0) << "run " << n;
            const CtlRun back = Ctl({"--store", rebuilt, "restore", n, "--to", fromCopy});
            ASSERT_EQ(back.rc, 0) << "run " << n << ": " << back.all();
            EXPECT_TRUE(Tree(fromCopy) == Tree(fromLocal)) << "run " << n;
        }
    }
}

}  // namespace
}  // namespace ark::test
