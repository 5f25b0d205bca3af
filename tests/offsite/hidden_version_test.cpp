#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "offsite/s3_remote.h"
#include "offsite_fixture.h"

namespace ark::test {
namespace {

using offsite::RemoteObject;
using offsite::S3Remote;

// A machine that holds the keys cannot delete a locked version, but it can plant a delete marker over
// every object and put a new version over another. Restores read the versions behind them, the check
// names what is hidden, and the next push makes the copy whole again with the key it always had.
TEST_F(OffsiteTest, DeleteMarkersAndNewVersionsOnALockedBucketHideNothingFromRestores) {
    REQUIRE_GATEWAY_HERE();
    bucket = buckets.Fresh("hidden", true);
    ASSERT_EQ(Ctl({"init", root}).rc, 0);
    WriteFile(src + "/a.txt", "alpha\n");
    WriteFile(src + "/sub/b.bin", std::string(70000, 'b'));
    WriteFile(src + "/sub/c.txt", "gamma\n");
    ASSERT_EQ(Ctl({"sources", "add", src}).rc, 0);
    WritePrivate(passFile, "a passphrase for the tests\n");
    const CtlRun configured =
        Ctl({"offsite", "configure", "--endpoint", gw.endpoint, "--bucket", bucket, "--region", gw.region,
             "--passphrase-file", passFile, "--create-bucket", "--lock-days", "1"});
    ASSERT_EQ(configured.rc, 0) << configured.all();
    const CtlRun backup = Ctl({"backup"});
    ASSERT_EQ(backup.rc, 0) << backup.all();

    S3Remote remote(ConfigFor(gw, bucket));
    std::vector<RemoteObject> sent;
    ASSERT_TRUE(remote.List("", sent).ok());
    ASSERT_EQ(sent.size(), 6u) << "key, three copies, catalogue, manifest";
    std::map<std::string, std::string> sentTags;
    for (const RemoteObject& o : sent)
        sentTags[o.name] = o.etag;

    // Every object hidden: one copy under a new version of garbage, the rest under delete markers.
    std::string overwritten;
    for (const RemoteObject& o : sent) {
        if (overwritten.empty() && o.name.rfind("data/", 0) == 0) {
            overwritten = o.name;
            ASSERT_TRUE(remote.Put(o.name, std::string(o.size, 'x'), {}).ok());
        } else {
            const offsite::RemoteResult marked = remote.Delete(o.name);
            ASSERT_TRUE(marked.ok()) << marked.message;
        }
    }
    std::vector<RemoteObject> visible;
    ASSERT_TRUE(remote.List("", visible).ok());
    ASSERT_EQ(visible.size(), 1u);

    const std::string rebuilt = tmp / "rebuilt";
    const CtlRun restored = Ctl({"offsite", "restore-store", rebuilt});
    ASSERT_EQ(restored.rc, 0) << restored.all();
    EXPECT_NE(restored.err.find("hidden by a delete marker"), std::string::npos) << restored.all();
    EXPECT_NE(restored.out.find("6 objects read from an older version"), std::string::npos) << restored.all();
    EXPECT_NE(restored.err.find(overwritten + ": its current version on the off-site copy does not verify"),
              std::string::npos)
        << restored.all();
    ASSERT_EQ(Ctl({"restore", "1", "--to", tmp / "local"}).rc, 0);
    ASSERT_EQ(Ctl({"--store", rebuilt, "restore", "1", "--to", tmp / "remote"}).rc, 0);
    EXPECT_EQ(Tree(tmp / "remote"), Tree(tmp / "local"));
    EXPECT_EQ(Tree(tmp / "local").size(), 3u);

    const CtlRun chosen = Ctl({"restore", "1", src + "/sub", "--from-offsite", "--to", tmp / "chosen"});
    ASSERT_EQ(chosen.rc, 0) << chosen.all();
    EXPECT_EQ(ReadFile(tmp / "chosen/sub/c.txt"), "gamma\n");

    const CtlRun checked = Ctl({"offsite", "check"});
    EXPECT_EQ(checked.rc, 3) << checked.all();
    EXPECT_NE(checked.err.find("hidden by a delete marker"), std::string::npos) << checked.all();
    EXPECT_NE(checked.err.find(overwritten + ": changed"), std::string::npos) << checked.all();

    // The push takes the markers away and sends the overwritten copy again; the key is the one the
    // copies were sealed with, not a new one made for a copy that looked empty.
    const CtlRun pushed = Ctl({"offsite", "push"});
    ASSERT_EQ(pushed.rc, 0) << pushed.all();
    EXPECT_NE(pushed.out.find("1 objects sent"), std::string::npos) << pushed.all();
    EXPECT_NE(pushed.out.find("5 put back from behind delete markers"), std::string::npos) << pushed.all();
    ASSERT_TRUE(remote.List("", visible).ok());
    std::map<std::string, std::string> visibleTags;
    for (const RemoteObject& o : visible)
        visibleTags[o.name] = o.etag;
    // (the copy sent again is sealed anew, so only its name is the same)
    for (const auto& [name, etag] : sentTags)
        EXPECT_EQ(visibleTags.count(name) && (name == overwritten || visibleTags[name] == etag), true)
            << name;
    EXPECT_EQ(visibleTags.size(), sentTags.size() + 2) << "and the new push's catalogue and manifest";
    const CtlRun clean = Ctl({"offsite", "check", "--read-data=100"});
    EXPECT_EQ(clean.rc, 0) << clean.all();
    const CtlRun again = Ctl({"offsite", "restore-store", tmp / "again"});
    ASSERT_EQ(again.rc, 0) << again.all();
    EXPECT_EQ(again.err.find("hidden"), std::string::npos) << again.all();
}

}  // namespace
}  // namespace ark::test
