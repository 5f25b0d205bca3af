#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "offsite/offsite.h"
#include "offsite/s3_remote.h"
#include "offsite_fixture.h"

namespace ark::test {
namespace {

using offsite::RemoteObject;
using offsite::S3Remote;

// The gateway's daemons stopped and started through the project's script; started again on the way
// out whatever the test did, so that the tests after it find it serving.
class GatewayControl {
  public:
    ~GatewayControl() {
        if (stopped_)
            Start();
    }
    bool Stop() {
        stopped_ = true;
        return Script("stop");
    }
    bool Start() {
        stopped_ = !Script("up");
        return !stopped_;
    }

  private:
    static bool Script(const std::string& verb) {
        const std::string command = "bash '" + std::string(ARK_SOURCE_DIR) + "/scripts/offsite-gateway.sh' " +
                                    verb + " >/dev/null 2>&1";
        return std::system(command.c_str()) == 0;
    }
    bool stopped_ = false;
};

// The gateway stopped while a backup's push is sending: the backup ends with problems, its run is
// committed, nothing the gateway did not confirm is taken for present, and once the gateway is back
// the next push completes what is missing and the remote restores the store.
TEST_F(OffsiteTest, GatewayStoppedMidPushThenTheNextPushCompletes) {
    REQUIRE_GATEWAY_HERE();
    MakeConfiguredStore();
    for (int i = 0; i < 120; ++i) {
        std::string content(1u << 20, static_cast<char>(i));
        content.replace(0, 16, std::to_string(i * 7919) + "-file-content");
        WriteFile(src + "/many/f" + std::to_string(i), content);
    }
    S3Remote remote(ConfigFor(gw, bucket));
    GatewayControl gateway;
    const pid_t backup = Start({"backup"});
    ASSERT_GT(backup, 0);
    // Stop the gateway once the push has begun to send stored copies.
    std::vector<RemoteObject> sent;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (remote.List("data/", sent).ok() && !sent.empty())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(sent.empty()) << "the push never began";
    ASSERT_TRUE(gateway.Stop());
    const CtlRun interrupted = Wait(backup);
    EXPECT_EQ(interrupted.rc, 3) << interrupted.all();
    EXPECT_NE(interrupted.err.find("Off-site push failed"), std::string::npos) << interrupted.all();
    EXPECT_NE(interrupted.err.find("cannot be reached"), std::string::npos) << interrupted.all();
    ASSERT_TRUE(gateway.Start());

    std::vector<RemoteObject> manifests;
    ASSERT_TRUE(remote.List("manifest/", manifests).ok());
    EXPECT_TRUE(manifests.empty()) << "an interrupted push is not complete";
    const CtlRun pushed = Ctl({"offsite", "push"});
    ASSERT_EQ(pushed.rc, 0) << pushed.all();
    EXPECT_EQ(Ctl({"offsite", "check", "--read-data"}).rc, 0);

    const std::string rebuilt = tmp / "rebuilt";
    ASSERT_EQ(Ctl({"offsite", "restore-store", rebuilt}).rc, 0);
    ASSERT_EQ(Ctl({"restore", "1", "--to", tmp / "local"}).rc, 0);
    ASSERT_EQ(Ctl({"--store", rebuilt, "restore", "1", "--to", tmp / "remote"}).rc, 0);
    const auto local = Tree(tmp / "local");
    EXPECT_EQ(local.size(), 125u);
    EXPECT_EQ(Tree(tmp / "remote"), local);
}

// The uploads in parts begun and never completed in `bucket`.
int OpenUploads(S3Remote& remote) {
    const offsite::S3Answer a = remote.Request("GET", "", {{"uploads", ""}}, {}, "");
    int count = 0;
    for (auto at = a.body.find("<UploadId>"); at != std::string::npos; at = a.body.find("<UploadId>", at + 1))
        ++count;
    return a.result.ok() ? count : -1;
}

// The backup's push killed outright while it sends a copy in parts: the run stays committed and the
// store checks clean, the upload left open on the server is no object and no ledger row, and the next
// push ends it, sends the copy whole and restores it byte for byte.
TEST_F(OffsiteTest, PushKilledMidUploadLeavesAnOpenUploadTheNextPushEnds) {
    REQUIRE_GATEWAY_HERE();
    MakeConfiguredStore();
    std::string big(96u << 20, '\0');
    for (std::size_t i = 0; i < big.size(); i += 4096)
        std::memcpy(big.data() + i, &i, sizeof i);
    WriteFile(src + "/big.bin", big);
    S3Remote remote(ConfigFor(gw, bucket));
    const pid_t backup = Start({"backup"});
    ASSERT_GT(backup, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline && OpenUploads(remote) < 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(::kill(backup, SIGKILL), 0);
    Wait(backup);
    ASSERT_EQ(OpenUploads(remote), 1) << "the push never began its upload in parts";
    std::vector<RemoteObject> manifests;
    ASSERT_TRUE(remote.List("manifest/", manifests).ok());
    EXPECT_TRUE(manifests.empty());

    EXPECT_NE(Ctl({"runs"}).out.find(src), std::string::npos) << "the run is committed";
    const CtlRun local = Ctl({"check"});
    EXPECT_EQ(local.rc, 0) << local.all();
    const CtlRun pushed = Ctl({"offsite", "push"});
    ASSERT_EQ(pushed.rc, 0) << pushed.all();
    EXPECT_EQ(OpenUploads(remote), 0);
    const CtlRun checked = Ctl({"offsite", "check", "--read-data=100"});
    EXPECT_EQ(checked.rc, 0) << checked.all();
    const std::string rebuilt = tmp / "rebuilt";
    ASSERT_EQ(Ctl({"offsite", "restore-store", rebuilt}).rc, 0);
    ASSERT_EQ(Ctl({"--store", rebuilt, "restore", "1", src + "/big.bin", "--to", tmp / "back"}).rc, 0);
    EXPECT_TRUE(ReadFile(tmp / "back/big.bin") == big);
}

// The gateway's own administration tool on the cluster that ceph-rgw.sh made (its BASE default).
bool GatewayAdmin(const std::string& arguments) {
    const char* base = std::getenv("BASE");
    const char* tmp = std::getenv("TMPDIR");
    const std::string conf =
        (base && *base ? std::string(base) : std::string(tmp && *tmp ? tmp : "/tmp") + "/ark-ceph") +
        "/ceph.conf";
    return std::system(("radosgw-admin -c '" + conf + "' " + arguments + " >/dev/null 2>&1").c_str()) == 0;
}

// A bucket quota reached mid-push: the backup ends with problems and says the bucket is full, and
// once there is room the next push completes.
TEST_F(OffsiteTest, QuotaReachedThenTheNextPushCompletes) {
    REQUIRE_GATEWAY_HERE();
    MakeConfiguredStore();
    for (int i = 0; i < 8; ++i)
        WriteFile(src + "/big/f" + std::to_string(i), std::string(100000, static_cast<char>('0' + i)));
    ASSERT_TRUE(GatewayAdmin("quota set --quota-scope=bucket --bucket=" + bucket + " --max-size=300000"));
    ASSERT_TRUE(GatewayAdmin("quota enable --quota-scope=bucket --bucket=" + bucket));
    const CtlRun full = Ctl({"backup"});
    EXPECT_EQ(full.rc, 3) << full.all();
    EXPECT_NE(full.err.find("quota is reached"), std::string::npos) << full.all();
    EXPECT_NE(Ctl({"runs"}).out.find(src), std::string::npos) << "the run is committed";

    ASSERT_TRUE(GatewayAdmin("quota disable --quota-scope=bucket --bucket=" + bucket));
    const CtlRun pushed = Ctl({"offsite", "push"});
    ASSERT_EQ(pushed.rc, 0) << pushed.all();
    EXPECT_EQ(Ctl({"offsite", "check", "--read-data"}).rc, 0);
    const std::string rebuilt = tmp / "rebuilt";
    ASSERT_EQ(Ctl({"offsite", "restore-store", rebuilt}).rc, 0);
    ASSERT_EQ(Ctl({"--store", rebuilt, "restore", "1", "--to", tmp / "back"}).rc, 0);
    EXPECT_EQ(Tree(tmp / "back").size(), 13u);
}

// A clock beyond the server's limit, injected into the signer, is named as such and sends nothing.
TEST_F(OffsiteTest, SkewedClockIsNamed) {
    REQUIRE_GATEWAY_HERE();
    MakeConfiguredStore();
    offsite::OffsiteSettings settings;
    ASSERT_TRUE(offsite::LoadSettings(root + "/db/Backup.db", settings).ok());
    offsite::Credentials keys{gw.access, gw.secret, "the test"};
    for (const std::int64_t skew : {std::int64_t{-3600}, std::int64_t{3 * 3600}}) {
        auto skewed = offsite::MakeRemote(settings, keys, skew);
        const offsite::OffsiteOutcome out =
            offsite::Push(root, root + "/db/Backup.db", *skewed, "a passphrase for the tests", {}, nullptr);
        EXPECT_FALSE(out.status.ok()) << skew;
        EXPECT_NE(out.status.message().find("clock"), std::string::npos) << out.status.message();
    }
    S3Remote remote(ConfigFor(gw, bucket));
    std::vector<RemoteObject> data;
    ASSERT_TRUE(remote.List("data/", data).ok());
    EXPECT_TRUE(data.empty());
}

}  // namespace
}  // namespace ark::test
