#include <gtest/gtest.h>

#include <ctime>

#include "catalogue/statement.h"
#include "offsite/s3_remote.h"
#include "offsite_fixture.h"

namespace ark::test {
namespace {

using offsite::RemoteObject;
using offsite::S3Remote;

// The retention date of an object as the server holds it (Unix time), 0 when it has none.
std::int64_t RetainUntil(S3Remote& remote, const std::string& key) {
    const offsite::S3Answer a = remote.Request("GET", key, {{"retention", ""}}, {}, "");
    const std::string date = offsite::XmlValue(a.body, "RetainUntilDate");
    if (!a.result.ok() || date.size() < 19)
        return 0;
    std::tm tm{};
    strptime(date.substr(0, 19).c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    return static_cast<std::int64_t>(timegm(&tm));
}

// With object lock every object is uploaded under retention, and the server refuses to delete a
// version that a kept push needs: neither a prune nor a compromised machine with the keys removes it.
TEST_F(OffsiteTest, ObjectLockKeepsEveryObjectForItsPeriod) {
    REQUIRE_GATEWAY_HERE();
    bucket = buckets.Fresh("lock", true);
    ASSERT_EQ(Ctl({"init", root}).rc, 0);
    WriteFile(src + "/a.txt", "alpha\n");
    ASSERT_EQ(Ctl({"sources", "add", src}).rc, 0);
    WritePrivate(passFile, "a passphrase for the tests\n");
    const CtlRun configured =
        Ctl({"offsite", "configure", "--endpoint", gw.endpoint, "--bucket", bucket, "--region", gw.region,
             "--passphrase-file", passFile, "--create-bucket", "--lock-days", "2", "--keep", "1"});
    ASSERT_EQ(configured.rc, 0) << configured.all();
    ASSERT_EQ(Ctl({"backup"}).rc, 0);
    WriteFile(src + "/a.txt", "alpha, changed\n");
    const CtlRun second = Ctl({"backup"});
    ASSERT_EQ(second.rc, 0) << second.all();

    S3Remote remote(ConfigFor(gw, bucket));
    std::vector<RemoteObject> objects;
    ASSERT_TRUE(remote.List("", objects).ok());
    const std::int64_t now = std::time(nullptr);
    int locked = 0;
    for (const RemoteObject& o : objects) {
        if (o.name == "key")
            continue;
        EXPECT_GE(RetainUntil(remote, o.name), now + 2 * 86400 - 60) << o.name;
        ++locked;
    }
    EXPECT_EQ(locked, 7) << "two copies, the base and the second push's two links, two manifests";

    // A version under retention cannot be deleted, even with the keys.
    const offsite::S3Answer versions =
        remote.Request("GET", "", {{"versions", ""}, {"prefix", "data/"}}, {}, "");
    ASSERT_TRUE(versions.result.ok()) << versions.result.message;
    const std::string key = offsite::XmlValue(versions.body, "Key");
    const std::string version = offsite::XmlValue(versions.body, "VersionId");
    ASSERT_FALSE(version.empty()) << versions.body;
    const offsite::S3Answer refused = remote.Request("DELETE", key, {{"versionId", version}}, {}, "");
    EXPECT_FALSE(refused.result.ok());
    EXPECT_EQ(refused.result.fault, offsite::RemoteFault::kDenied) << refused.result.message;

    // The prune keeps the newest push only, but the first push's objects are still under retention.
    const CtlRun pruned = Ctl({"offsite", "prune"});
    ASSERT_EQ(pruned.rc, 0) << pruned.all();
    // (the first push's manifest: the kept push's chain starts on the first push's base, and both
    // runs still need both copies)
    EXPECT_NE(pruned.out.find("0 objects deleted, 1 kept by their retention"), std::string::npos)
        << pruned.all();
    EXPECT_EQ(Ctl({"offsite", "check", "--read-data"}).rc, 0);

    // A push extends the retention of what the kept push needs once it runs short, and only that.
    {
        CatalogueConnection db;
        ASSERT_TRUE(db.Open(root + "/db/Backup.db", CatalogueConnection::Mode::kReadWrite).ok());
        ASSERT_TRUE(db.Exec("UPDATE OffsiteLedger SET retain = 1").ok());
    }
    const CtlRun third = Ctl({"offsite", "push"});
    ASSERT_EQ(third.rc, 0) << third.all();
    CatalogueConnection db;
    ASSERT_TRUE(db.Open(root + "/db/Backup.db", CatalogueConnection::Mode::kReadOnly).ok());
    Statement rows(db, "SELECT retain FROM OffsiteLedger");
    int extended = 0, left = 0;
    while (rows.Step())
        (rows.Int(0) > now + 2 * 86400 - 60 ? extended : left) += 1;
    EXPECT_EQ(extended, 4) << "the newest push's two copies, catalogue and manifest";
    EXPECT_EQ(left, 5) << "the older pushes' base, links and manifests";
    ASSERT_TRUE(remote.List("data/", objects).ok());
    for (const RemoteObject& o : objects)
        EXPECT_GE(RetainUntil(remote, o.name), now + 2 * 86400 - 60) << o.name;
}

// Without a lock the prune deletes what no kept push needs, and the kept pushes still restore.
TEST_F(OffsiteTest, PruneKeepsWhatTheNewestPushesNeed) {
    REQUIRE_GATEWAY_HERE();
    MakeConfiguredStore();
    ASSERT_EQ(Ctl({"backup"}).rc, 0);  // push 1: alpha, the b's, gamma
    WriteFile(src + "/a.txt", "second\n");
    WriteFile(src + "/same.txt", "second\n");
    ASSERT_EQ(Ctl({"backup"}).rc, 0);  // push 2: both runs, so alpha too
    {
        // The first run leaves the catalogue, as a purge takes it: push 3 needs no alpha.
        CatalogueConnection db;
        ASSERT_TRUE(db.Open(root + "/db/Backup.db", CatalogueConnection::Mode::kReadWrite).ok());
        ASSERT_TRUE(db.Exec("DELETE FROM Files WHERE bid = 1; DELETE FROM Paths WHERE bid = 1; "
                            "DELETE FROM Backups WHERE bid = 1")
                        .ok());
    }
    ASSERT_EQ(Ctl({"offsite", "push"}).rc, 0);

    S3Remote remote(ConfigFor(gw, bucket));
    std::vector<RemoteObject> data, manifests;
    ASSERT_TRUE(remote.List("data/", data).ok());
    EXPECT_EQ(data.size(), 4u);
    const CtlRun kept = Ctl({"offsite", "prune"});  // the configured 7 keep every push
    ASSERT_EQ(kept.rc, 0) << kept.all();
    EXPECT_NE(kept.out.find("0 objects deleted"), std::string::npos) << kept.all();

    const CtlRun pruned = Ctl({"offsite", "prune", "--keep", "1"});
    ASSERT_EQ(pruned.rc, 0) << pruned.all();
    // Two manifests, the first base and the two links on it, and alpha.
    EXPECT_NE(pruned.out.find("6 objects deleted"), std::string::npos) << pruned.all();
    ASSERT_TRUE(remote.List("data/", data).ok());
    ASSERT_TRUE(remote.List("manifest/", manifests).ok());
    EXPECT_EQ(data.size(), 3u) << "alpha is needed by no kept push";
    EXPECT_EQ(manifests.size(), 1u);
    EXPECT_EQ(Ctl({"offsite", "check", "--read-data"}).rc, 0);
    const std::string rebuilt = tmp / "rebuilt";
    ASSERT_EQ(Ctl({"offsite", "restore-store", rebuilt}).rc, 0);
    ASSERT_EQ(Ctl({"--store", rebuilt, "restore", "2", "--to", tmp / "back"}).rc, 0);
    EXPECT_EQ(ReadFile(tmp / "back/a.txt"), "second\n");
}

// In a versioned bucket a plain delete only hides an object behind a marker: the prune deletes every
// version of what no kept push needs, so that it frees the room it reports, and the kept push restores.
TEST_F(OffsiteTest, PruneOnAVersionedBucketDeletesTheVersionsToo) {
    REQUIRE_GATEWAY_HERE();
    MakeConfiguredStore();
    S3Remote remote(ConfigFor(gw, bucket));
    const offsite::S3Answer versioning = remote.Request(
        "PUT", "", {{"versioning", ""}}, {{"content-type", "application/xml"}},
        "<VersioningConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Status>Enabled</Status>"
        "</VersioningConfiguration>");
    ASSERT_TRUE(versioning.result.ok()) << versioning.result.message;
    ASSERT_EQ(Ctl({"backup"}).rc, 0);
    WriteFile(src + "/a.txt", "second\n");
    WriteFile(src + "/same.txt", "second\n");
    ASSERT_EQ(Ctl({"backup"}).rc, 0);
    const CtlRun pruned = Ctl({"offsite", "prune", "--keep", "1"});
    ASSERT_EQ(pruned.rc, 0) << pruned.all();
    // The first push's manifest: the kept push's chain starts on its base, and both runs need every copy.
    EXPECT_NE(pruned.out.find("1 objects deleted"), std::string::npos) << pruned.all();

    std::vector<RemoteObject> current;
    ASSERT_TRUE(remote.List("", current).ok());
    std::vector<offsite::RemoteVersion> versions;
    ASSERT_TRUE(remote.ListVersions("", versions).ok());
    EXPECT_EQ(versions.size(), current.size()) << "a version or a marker of a pruned object stays";
    for (const offsite::RemoteVersion& v : versions)
        EXPECT_FALSE(v.deleteMarker) << v.name;
    EXPECT_EQ(Ctl({"offsite", "check", "--read-data"}).rc, 0);
    ASSERT_EQ(Ctl({"offsite", "restore-store", tmp / "rebuilt"}).rc, 0);
    ASSERT_EQ(Ctl({"--store", tmp / "rebuilt", "restore", "2", "--to", tmp / "back"}).rc, 0);
    EXPECT_EQ(ReadFile(tmp / "back/a.txt"), "second\n");
}

}  // namespace
}  // namespace ark::test
