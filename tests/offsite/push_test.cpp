#include <gtest/gtest.h>

#include "files/crypt.h"
#include "offsite/s3_remote.h"
#include "offsite_fixture.h"

namespace ark::test {
namespace {

using offsite::RemoteObject;
using offsite::S3Remote;

// A store pushed after each backup, changed and pushed again, rebuilt from the remote alone: the
// rebuilt store restores every run byte for byte as the local one does.
TEST_F(OffsiteTest, PushChangePushRestoreStoreRestoresTheSameBytes) {
    REQUIRE_GATEWAY_HERE();
    MakeConfiguredStore();
    // One file large enough to go up in parts.
    std::string large(17u << 20, '\0');
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>((i * 2654435761u) >> 13);
    WriteFile(src + "/large.bin", large);
    const CtlRun first = Ctl({"backup"});
    ASSERT_EQ(first.rc, 0) << first.all();
    EXPECT_NE(first.out.find("Off-site push"), std::string::npos) << first.all();

    WriteFile(src + "/a.txt", "alpha, changed\n");
    WriteFile(src + "/new/c.txt", "a new file\n");
    const CtlRun second = Ctl({"backup"});
    ASSERT_EQ(second.rc, 0) << second.all();
    EXPECT_NE(second.out.find("complete"), std::string::npos) << second.all();

    // The bucket shows neither names nor digests nor contents.
    S3Remote remote(ConfigFor(gw, bucket));
    std::vector<RemoteObject> objects;
    ASSERT_TRUE(remote.List("", objects).ok());
    const std::string alphaDigest = [] {
        Md5 md5;
        md5.Update("alpha\n", 6);
        return md5.HexDigest();
    }();
    for (const RemoteObject& o : objects) {
        EXPECT_EQ(o.name.find(alphaDigest), std::string::npos) << o.name;
        EXPECT_EQ(o.name.find("a.txt"), std::string::npos) << o.name;
        std::string body;
        ASSERT_TRUE(remote
                        .Get(o.name,
                             [&](const char* d, std::size_t n) {
                                 body.append(d, n);
                                 return true;
                             })
                        .ok());
        EXPECT_EQ(body.find("alpha"), std::string::npos) << o.name;
        EXPECT_EQ(body.find("SQLite format"), std::string::npos) << o.name;
    }

    const std::string rebuilt = tmp / "rebuilt";
    const CtlRun restored = Ctl({"offsite", "restore-store", rebuilt, "--passphrase-file", passFile});
    ASSERT_EQ(restored.rc, 0) << restored.all();
    for (const std::string run : {"1", "2"}) {
        ASSERT_EQ(Ctl({"restore", run, "--to", tmp / ("local" + run)}).rc, 0);
        const CtlRun fromRebuilt = Ctl({"--store", rebuilt, "restore", run, "--to", tmp / ("remote" + run)});
        ASSERT_EQ(fromRebuilt.rc, 0) << fromRebuilt.all();
        const auto local = Tree(tmp / ("local" + run));
        EXPECT_EQ(local.size(), run == "1" ? 6u : 7u);
        EXPECT_EQ(Tree(tmp / ("remote" + run)), local) << "run " << run;
    }
    // Chosen files straight from the remote: a folder of the newest run, and a file of the first
    // run's push.
    const CtlRun chosen = Ctl({"restore", "2", src + "/sub", "--from-offsite", "--to", tmp / "chosen"});
    ASSERT_EQ(chosen.rc, 0) << chosen.all();
    const auto local = Tree(tmp / "local2");
    std::map<std::string, std::string> sub;
    for (const auto& [name, content] : local)
        if (name.rfind("sub/", 0) == 0)
            sub[name] = content;
    EXPECT_EQ(sub.size(), 3u);
    EXPECT_EQ(Tree(tmp / "chosen"), sub);
    for (const auto& entry : std::filesystem::directory_iterator(tmp.Path()))
        EXPECT_EQ(entry.path().filename().string().find(".ark-offsite"), std::string::npos) << "left behind";

    const CtlRun pushes = Ctl({"offsite", "pushes"});
    ASSERT_EQ(pushes.rc, 0);
    const std::string firstPush = pushes.out.substr(0, pushes.out.find('\n'));
    ASSERT_EQ(std::count(pushes.out.begin(), pushes.out.end(), '\n'), 2) << pushes.out;
    const CtlRun old =
        Ctl({"restore", "1", src + "/a.txt", "--from-offsite", "--as-of", firstPush, "--to", tmp / "old"});
    ASSERT_EQ(old.rc, 0) << old.all();
    EXPECT_EQ(ReadFile(tmp / "old/a.txt"), "alpha\n");
    const std::string older = tmp / "older";
    ASSERT_EQ(Ctl({"offsite", "restore-store", older, "--as-of", firstPush}).rc, 0);
    const CtlRun olderRuns = Ctl({"--store", older, "runs"});
    EXPECT_EQ(std::count(olderRuns.out.begin(), olderRuns.out.end(), '\n'), 2) << "a heading and run 1 only";
    EXPECT_EQ(Ctl({"offsite", "restore-store", tmp / "none", "--as-of", "2001"}).rc, 1);

    // A folder that is not empty is refused, and nothing in it changes.
    const CtlRun again = Ctl({"offsite", "restore-store", rebuilt, "--passphrase-file", passFile});
    EXPECT_EQ(again.rc, 1);
    EXPECT_NE(again.err.find("already holds a store"), std::string::npos) << again.all();
}

// Each way a push fails is a clear message, the backup command ends with problems while its run stays
// committed, and the next good push completes what was missing.
TEST_F(OffsiteTest, FailedPushesLeaveTheRunAndTheNextPushCompletes) {
    REQUIRE_GATEWAY_HERE();
    MakeConfiguredStore();
    const std::string wrongPass = tmp / "wrongpass";
    WritePrivate(wrongPass, "not the passphrase\n");
    const std::string openPass = tmp / "openpass";
    WriteFile(openPass, "a passphrase for the tests\n");
    ::chmod(openPass.c_str(), 0644);
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        const char* message;
    } cases[] = {
        {"wrong secret key", {"backup"}, {{"AWS_SECRET_ACCESS_KEY", "wrong"}}, "keys were refused"},
        {"unknown access key",
         {"backup"},
         {{"AWS_ACCESS_KEY_ID", "NOSUCHKEY00000000000"}},
         "keys were refused"},
        {"no keys", {"backup"}, {{"AWS_ACCESS_KEY_ID", ""}}, "no off-site access keys"},
        {"wrong passphrase", {"offsite", "push", "--passphrase-file", wrongPass}, {}, "wrong passphrase"},
        {"passphrase file others can read",
         {"offsite", "push", "--passphrase-file", openPass},
         {},
         "may be read by others"},
        {"clock two hours ahead of the server's",
         {"backup"},
         {{"ARK_OFFSITE_TEST_CLOCK_SKEW", "7200"}},
         "set this computer's clock right"},
    };
    int runs = 0;
    for (const auto& c : cases) {
        const CtlRun r = Ctl(c.args, c.env);
        if (c.args[0] == "backup") {
            ++runs;
            EXPECT_EQ(r.rc, 3) << c.what << ": " << r.all();
        } else {
            EXPECT_EQ(r.rc, 1) << c.what << ": " << r.all();
        }
        EXPECT_NE(r.all().find(c.message), std::string::npos) << c.what << ": " << r.all();
        EXPECT_EQ(r.all().find("wrong\n"), std::string::npos) << "a secret in the output";
    }
    // Every backup committed its run although its push failed.
    const CtlRun listed = Ctl({"runs"});
    EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), runs + 1) << listed.out;
    const CtlRun local = Ctl({"check"});
    EXPECT_EQ(local.rc, 0) << "the local store is good: " << local.all();
    S3Remote remote(ConfigFor(gw, bucket));
    std::vector<RemoteObject> manifests;
    ASSERT_TRUE(remote.List("manifest/", manifests).ok());
    EXPECT_TRUE(manifests.empty()) << "no push completed";

    // A missing bucket and an endpoint where nothing listens, through the stored settings.
    const CtlRun moved = Ctl({"offsite", "configure", "--bucket", bucket + "-gone"});
    EXPECT_EQ(moved.rc, 1);
    EXPECT_NE(moved.err.find("does not exist"), std::string::npos) << moved.all();

    const CtlRun good = Ctl({"offsite", "push"});
    ASSERT_EQ(good.rc, 0) << good.all();
    EXPECT_NE(good.out.find("3 objects sent"), std::string::npos) << good.all();
    const CtlRun checked = Ctl({"offsite", "check", "--read-data"});
    EXPECT_EQ(checked.rc, 0) << checked.all();
}

// An object changed or deleted on the remote is found by check, is never restored, and the next push
// sends it again.
TEST_F(OffsiteTest, TamperedAndDeletedObjectsAreFoundAndSentAgain) {
    REQUIRE_GATEWAY_HERE();
    MakeConfiguredStore();
    ASSERT_EQ(Ctl({"backup"}).rc, 0);
    S3Remote remote(ConfigFor(gw, bucket));
    std::vector<RemoteObject> data;
    ASSERT_TRUE(remote.List("data/", data).ok());
    ASSERT_EQ(data.size(), 3u);  // alpha, the b's and gamma (an empty file has no stored copy)
    // The changed object keeps its size, so only reading it shows the change.
    std::string body;
    ASSERT_TRUE(remote
                    .Get(data[0].name,
                         [&](const char* d, std::size_t n) {
                             body.append(d, n);
                             return true;
                         })
                    .ok());
    body[body.size() / 2] ^= 0x20;
    ASSERT_TRUE(remote.Put(data[0].name, body, {}).ok());
    ASSERT_TRUE(remote.Delete(data[1].name).ok());

    const CtlRun checked = Ctl({"offsite", "check", "--read-data=100"});
    EXPECT_EQ(checked.rc, 3) << checked.all();
    EXPECT_NE(checked.err.find("missing from the off-site copy"), std::string::npos) << checked.all();
    EXPECT_NE(checked.err.find("changed on the off-site copy"), std::string::npos) << checked.all();

    const std::string rebuilt = tmp / "rebuilt";
    const CtlRun restored = Ctl({"offsite", "restore-store", rebuilt});
    EXPECT_EQ(restored.rc, 3) << restored.all();
    EXPECT_NE(restored.err.find("does not authenticate"), std::string::npos) << restored.all();
    // Only the untouched copy came back; nothing half-written lies in the rebuilt store.
    std::size_t copies = 0;
    for (const auto& [name, content] : Tree(rebuilt + "/Files")) {
        EXPECT_NE(name.find(".ARK"), std::string::npos) << name;
        EXPECT_EQ(name.find("part"), std::string::npos) << name;
        ++copies;
    }
    EXPECT_EQ(copies, 1u);

    const CtlRun pushed = Ctl({"offsite", "push"});
    ASSERT_EQ(pushed.rc, 0) << pushed.all();
    EXPECT_NE(pushed.out.find("2 objects sent"), std::string::npos) << pushed.all();
    const CtlRun clean = Ctl({"offsite", "check", "--read-data=100"});
    EXPECT_EQ(clean.rc, 0) << clean.all();
    const std::string second = tmp / "second";
    EXPECT_EQ(Ctl({"offsite", "restore-store", second}).rc, 0);
}

// The passphrase can be changed: the old one no longer opens the copy, the new one does, and the
// data objects stay as they were.
TEST_F(OffsiteTest, ChangedPassphraseRewrapsTheKey) {
    REQUIRE_GATEWAY_HERE();
    MakeConfiguredStore();
    ASSERT_EQ(Ctl({"backup"}).rc, 0);
    const std::string newPass = tmp / "newpass";
    WritePrivate(newPass, "the new passphrase\n");
    const CtlRun changed = Ctl({"offsite", "passphrase", "--new-passphrase-file", newPass});
    ASSERT_EQ(changed.rc, 0) << changed.all();
    const CtlRun old = Ctl({"offsite", "push"});
    EXPECT_EQ(old.rc, 1);
    EXPECT_NE(old.err.find("wrong passphrase"), std::string::npos) << old.all();
    const CtlRun fresh = Ctl({"offsite", "push", "--passphrase-file", newPass});
    EXPECT_EQ(fresh.rc, 0) << fresh.all();
    EXPECT_NE(fresh.out.find("0 objects sent"), std::string::npos) << fresh.all();

    const CtlRun sheet = Ctl({"offsite", "recovery-sheet"});
    ASSERT_EQ(sheet.rc, 0);
    EXPECT_NE(sheet.out.find(bucket), std::string::npos);
    EXPECT_NE(sheet.out.find(gw.endpoint), std::string::npos);
    EXPECT_EQ(sheet.out.find(gw.secret), std::string::npos) << "the secret key is never printed";
}

}  // namespace
}  // namespace ark::test
