#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "catalogue/statement.h"
#include "diff_spool.h"
#include "files/crypt.h"
#include "offsite/catalogue_chain.h"
#include "offsite/compress.h"
#include "offsite/crypto.h"
#include "offsite/offsite.h"
#include "offsite/s3_remote.h"
#include "offsite_fixture.h"

namespace ark::test {
namespace {

using offsite::OffsiteOutcome;
using offsite::Remote;
using offsite::RemoteObject;
using offsite::RemoteResult;
using offsite::S3Remote;

// The bytes each kind of object took on the way to the remote, counted where they leave.
struct Sent {
    std::mutex mutex;
    std::map<std::string, std::uint64_t> bytes;  // by the name's first folder ("data", "base", ...)
    void Add(const std::string& name, std::uint64_t n) {
        std::lock_guard<std::mutex> hold(mutex);
        bytes[name.substr(0, name.find('/'))] += n;
    }
    std::uint64_t Of(const std::string& kind) {
        std::lock_guard<std::mutex> hold(mutex);
        return bytes[kind];
    }
    void Clear() {
        std::lock_guard<std::mutex> hold(mutex);
        bytes.clear();
    }
};

// A remote that counts what is written through it, in every clone.
class CountingRemote : public Remote {
  public:
    CountingRemote(std::unique_ptr<Remote> inner, std::shared_ptr<Sent> sent)
        : inner_(std::move(inner)), sent_(std::move(sent)) {}
    std::unique_ptr<Remote> Clone() const override {
        return std::make_unique<CountingRemote>(inner_->Clone(), sent_);
    }
    std::string Describe() const override { return inner_->Describe(); }
    RemoteResult Put(const std::string& name, const std::string& body,
                     const offsite::PutOptions& o) override {
        sent_->Add(name, body.size());
        return inner_->Put(name, body, o);
    }
    RemoteResult PutChunks(const std::string& name, const offsite::ChunkSource& source,
                           const offsite::PutOptions& o) override {
        return inner_->PutChunks(
            name,
            [&](std::string& chunk, std::string& error) {
                const bool more = source(chunk, error);
                sent_->Add(name, chunk.size());
                return more;
            },
            o);
    }
    RemoteResult Get(const std::string& name, const offsite::ByteSink& sink) override {
        return inner_->Get(name, sink);
    }
    RemoteResult Head(const std::string& name, RemoteObject& object) override {
        return inner_->Head(name, object);
    }
    RemoteResult List(const std::string& prefix, std::vector<RemoteObject>& objects) override {
        return inner_->List(prefix, objects);
    }
    RemoteResult Delete(const std::string& name) override { return inner_->Delete(name); }
    RemoteResult ListVersions(const std::string& prefix,
                              std::vector<offsite::RemoteVersion>& versions) override {
        return inner_->ListVersions(prefix, versions);
    }
    RemoteResult GetVersion(const std::string& name, const std::string& versionId,
                            const offsite::ByteSink& sink) override {
        return inner_->GetVersion(name, versionId, sink);
    }
    RemoteResult DeleteVersion(const std::string& name, const std::string& versionId) override {
        return inner_->DeleteVersion(name, versionId);
    }
    RemoteResult ExtendRetention(const std::string& name, std::int64_t until) override {
        return inner_->ExtendRetention(name, until);
    }
    RemoteResult AbortOpenUploads(int& count) override { return inner_->AbortOpenUploads(count); }
    RemoteResult Probe() override { return inner_->Probe(); }

  private:
    std::unique_ptr<Remote> inner_;
    std::shared_ptr<Sent> sent_;
};

// The names of a catalogue's indexes, but the off-site ledger's (a store's own record of its
// remote, which a rebuilt store does not have before its first push).
std::vector<std::string> Indexes(const std::string& path) {
    CatalogueConnection c;
    EXPECT_TRUE(c.Open(path, CatalogueConnection::Mode::kReadOnly).ok());
    Statement s(
        c,
        "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name <> 'OffsiteLedger' ORDER BY "
        "name");
    std::vector<std::string> names;
    while (s.Step())
        names.push_back(s.Text(0));
    return names;
}

// Every Files row of a catalogue, as text.
std::vector<std::string> FilesRows(const std::string& path) {
    CatalogueConnection c;
    EXPECT_TRUE(c.Open(path, CatalogueConnection::Mode::kReadOnly).ok());
    Statement s(c, "SELECT fid, bid, md5, path, file, backup FROM Files ORDER BY fid");
    std::vector<std::string> rows;
    while (s.Step())
        rows.push_back(s.Text(0) + "|" + s.Text(1) + "|" + s.Text(2) + "|" + s.Text(3) + "|" + s.Text(4) +
                       "|" + s.Text(5));
    return rows;
}

// A store backed up by arkctl without an off-site copy of its own; the tests push it themselves,
// with the stand-in spool, and count what leaves.
class ChainTest : public OffsiteTest {
  protected:
    std::string db = root + "/db/Backup.db";
    std::string pass = "a passphrase for the tests";
    std::shared_ptr<Sent> sent = std::make_shared<Sent>();
    std::unique_ptr<DiffSpool> spool;
    std::unique_ptr<CountingRemote> remote;

    void SetUpStore(int files) {
        bucket = buckets.Fresh("chain");
        S3Remote maker(ConfigFor(gw, bucket));
        ASSERT_TRUE(maker.CreateBucket(false).ok());
        remote = std::make_unique<CountingRemote>(std::make_unique<S3Remote>(ConfigFor(gw, bucket)), sent);
        ASSERT_EQ(Ctl({"init", root}).rc, 0);
        for (int i = 0; i < files; ++i)
            WriteFile(src + "/f" + std::to_string(i % 10) + "/file" + std::to_string(i) + ".txt",
                      "file " + std::to_string(i) + " " +
                          std::string(static_cast<std::size_t>(200 + i % 300), 'x'));
        ASSERT_EQ(Ctl({"sources", "add", src}).rc, 0);
        spool = std::make_unique<DiffSpool>(db, tmp / "spool");
        Backup();
    }
    void Backup(bool spooled = true) {
        const CtlRun b = Ctl({"backup"});
        ASSERT_EQ(b.rc, 0) << b.all();
        ASSERT_TRUE(spool->Record(spooled));
    }
    OffsiteOutcome Push() {
        sent->Clear();
        offsite::PushOptions options;
        options.changes = spool.get();
        options.catalogueAsSpooled = true;  // the stand-in records every job
        OffsiteOutcome out = offsite::Push(root, db, *remote, pass, options, nullptr);
        EXPECT_TRUE(out.ok()) << out.status.message();
        // The push's own ledger rows are a job's change like any other.
        EXPECT_TRUE(spool->Record());
        return out;
    }
    OffsiteOutcome Rebuild(const std::string& folder, const std::string& asOf = "") {
        offsite::RestoreStoreOptions options;
        options.changes = spool.get();
        options.asOf = asOf;
        return offsite::RestoreStore(*remote, pass, folder, options, nullptr);
    }
    std::vector<std::string> Pushes() {
        std::vector<std::string> pushes;
        EXPECT_TRUE(offsite::ListPushes(*remote, pushes).ok());
        return pushes;
    }
    // The whole of an object as the remote holds it.
    std::string Fetch(const std::string& name) {
        std::string body;
        EXPECT_TRUE(remote
                        ->Get(name,
                              [&](const char* d, std::size_t n) {
                                  body.append(d, n);
                                  return true;
                              })
                        .ok())
            << name;
        return body;
    }
    offsite::Keys OpenKeys() {
        offsite::WrappedKey wrapped;
        offsite::Keys keys;
        EXPECT_TRUE(offsite::ParseWrappedKey(Fetch("key"), wrapped));
        EXPECT_TRUE(offsite::UnwrapMasterKey(wrapped, pass, keys).ok());
        return keys;
    }
    // An object opened with the copy's keys.
    std::string OpenObject(const offsite::Keys& keys, const std::string& name) {
        std::string plain;
        EXPECT_TRUE(offsite::Open(keys.objectKey(), name, Fetch(name), plain).ok()) << name;
        return plain;
    }
    // The remote name of the link that holds spooled job `seq`: its changes go compressed.
    std::string LinkName(std::uint64_t seq) {
        const offsite::Keys keys = OpenKeys();
        std::string packed;
        EXPECT_TRUE(
            offsite::Compress(ReadFile(tmp / ("spool/" + std::to_string(seq) + ".changes")), packed).ok());
        Md5 md5;
        md5.Update(packed.data(), packed.size());
        return "links/" + keys.DataName(md5.HexDigest());
    }
    void ExpectSameRestores(const std::string& rebuilt, int runs) {
        for (int run = 1; run <= runs; ++run) {
            const std::string r = std::to_string(run);
            const std::string local = tmp / ("local-" + rebuilt.substr(rebuilt.rfind('/') + 1) + r);
            const std::string remoteCopy = tmp / ("remote-" + rebuilt.substr(rebuilt.rfind('/') + 1) + r);
            ASSERT_EQ(Ctl({"restore", r, "--to", local}).rc, 0);
            const CtlRun fromRebuilt = Ctl({"--store", rebuilt, "restore", r, "--to", remoteCopy});
            ASSERT_EQ(fromRebuilt.rc, 0) << fromRebuilt.all();
            const auto files = Tree(local);
            EXPECT_FALSE(files.empty());
            EXPECT_EQ(Tree(remoteCopy), files) << "run " << run;
        }
    }
};

// After the first push, a push sends the stored copies that changed and the jobs' changes to the
// catalogue, not the catalogue; the store rebuilt from base and chain holds the same rows and
// restores every run byte for byte as the local store does.
TEST_F(ChainTest, APushAfterAChangeSendsTheChangeAndTheChainRebuildsTheStore) {
    REQUIRE_GATEWAY_HERE();
    SetUpStore(300);
    const OffsiteOutcome first = Push();
    const std::uint64_t baseBytes = sent->Of("base");
    EXPECT_GT(baseBytes, 0u) << first.catalogue;
    EXPECT_EQ(sent->Of("links"), 0u);

    for (int change = 0; change < 2; ++change) {
        WriteFile(src + "/f3/file3.txt", "changed " + std::to_string(change));
        WriteFile(src + "/f4/new" + std::to_string(change) + ".txt", "a new file");
        Backup();
        // The jobs since the last push: its own ledger rows, and the run.
        std::uint64_t changes = 0;
        ASSERT_EQ(spool->entries().size(), 2u);
        for (const auto& e : spool->entries())
            changes += e.size + offsite::kSealOverhead;
        const OffsiteOutcome next = Push();
        EXPECT_EQ(sent->Of("base"), 0u) << next.catalogue;
        EXPECT_GT(sent->Of("links"), 0u) << next.catalogue;
        EXPECT_LT(sent->Of("links"), changes / 2) << "the changes go compressed: " << next.catalogue;
        EXPECT_LT(sent->Of("links"), std::filesystem::file_size(db) / 2) << next.catalogue;
        // The second run's new file has the content of the first run's: one copy is new.
        EXPECT_EQ(next.sent, change == 0 ? 2u : 1u) << "the new copies";
    }
    EXPECT_EQ(spool->entries().size(), 1u)
        << "what the pushes sent left the spool; the last push's own is left";

    const std::string rebuilt = tmp / "rebuilt";
    const OffsiteOutcome back = Rebuild(rebuilt);
    ASSERT_TRUE(back.ok()) << back.status.message() << (back.details.empty() ? "" : back.details[0]);
    EXPECT_EQ(back.pushName, Pushes().back());
    EXPECT_EQ(FilesRows(rebuilt + "/db/Backup.db"), FilesRows(db));
    // The base went without the indexes only reading needs; the rebuilt catalogue has them all
    // again, and passes the whole check.
    std::vector<RemoteObject> bases;
    ASSERT_TRUE(remote->List("base/", bases).ok());
    ASSERT_EQ(bases.size(), 1u);
    const std::string baseFile = tmp / "base.db";
    WriteFile(baseFile, OpenObject(OpenKeys(), bases[0].name));
    const std::vector<std::string> baseIndexes = Indexes(baseFile);
    EXPECT_EQ(std::count(baseIndexes.begin(), baseIndexes.end(), "IDX_Files_1"), 0);
    EXPECT_LT(baseIndexes.size(), Indexes(db).size());
    EXPECT_EQ(Indexes(rebuilt + "/db/Backup.db"), Indexes(db));
    const CtlRun checked = Ctl({"--store", rebuilt, "check"});
    EXPECT_EQ(checked.rc, 0) << checked.all();
    ExpectSameRestores(rebuilt, 3);
}

// Links an earlier push sealed as they were, without compression (their manifest's lines name no
// encoding), still rebuild the store.
TEST_F(ChainTest, LinksSealedWithoutCompressionStillRebuild) {
    REQUIRE_GATEWAY_HERE();
    SetUpStore(40);
    Push();
    WriteFile(src + "/f1/file1.txt", "changed");
    Backup();
    Push();
    // The newest push written again as an earlier push wrote it: each link's changes sealed as they
    // are, under the name of their own digest, in the manifest of a later push.
    const offsite::Keys keys = OpenKeys();
    offsite::Manifest m;
    ASSERT_TRUE(offsite::ParseManifest(OpenObject(keys, "manifest/" + Pushes().back()), m));
    ASSERT_FALSE(m.links.empty());
    S3Remote raw(ConfigFor(gw, bucket));
    for (offsite::ChainLink& link : m.links) {
        ASSERT_TRUE(link.compressed);
        std::string changes;
        ASSERT_TRUE(offsite::Decompress(OpenObject(keys, link.name), changes, 1u << 30).ok());
        Md5 md5;
        md5.Update(changes.data(), changes.size());
        link.md5 = md5.HexDigest();
        link.name = "links/" + keys.DataName(link.md5);
        link.compressed = false;
        const std::string sealed = offsite::Seal(keys.objectKey(), link.name, changes);
        link.size = sealed.size();
        ASSERT_TRUE(raw.Put(link.name, sealed, {}).ok());
    }
    m.push = offsite::NewPushName();
    const std::string name = "manifest/" + m.push;
    ASSERT_TRUE(raw.Put(name, offsite::Seal(keys.objectKey(), name, offsite::ManifestText(m)), {}).ok());

    const std::string rebuilt = tmp / "rebuilt";
    const OffsiteOutcome back = Rebuild(rebuilt);
    ASSERT_TRUE(back.ok()) << back.status.message() << (back.details.empty() ? "" : back.details[0]);
    EXPECT_EQ(back.pushName, m.push);
    EXPECT_EQ(FilesRows(rebuilt + "/db/Backup.db"), FilesRows(db));
    ExpectSameRestores(rebuilt, 2);
}

// A link changed on the remote, or missing from it, is an error for every snapshot that needs it:
// the rebuild says which link, an older snapshot that verifies is taken (and said), and --as-of
// picks that one without a problem. The next push starts a new base instead of extending the chain.
TEST_F(ChainTest, ATamperedOrMissingLinkIsAnErrorForItsSnapshots) {
    REQUIRE_GATEWAY_HERE();
    SetUpStore(40);
    Push();
    WriteFile(src + "/f1/file1.txt", "changed");
    Backup();
    Push();
    WriteFile(src + "/f2/file2.txt", "changed");
    Backup();
    Push();
    const std::vector<std::string> pushes = Pushes();
    ASSERT_EQ(pushes.size(), 3u);

    // Pushes 2 and 3 hold the chain of jobs 1-2 and 1-4 (each push's own ledger rows are a job).
    std::vector<RemoteObject> links;
    ASSERT_TRUE(remote->List("links/", links).ok());
    ASSERT_EQ(links.size(), 4u);
    S3Remote raw(ConfigFor(gw, bucket));
    const std::string tampered = LinkName(4);
    std::string body;
    ASSERT_TRUE(raw.Get(tampered,
                        [&](const char* d, std::size_t n) {
                            body.append(d, n);
                            return true;
                        })
                    .ok());
    body[body.size() / 2] ^= 1;
    ASSERT_TRUE(raw.Put(tampered, body, {}).ok());

    const OffsiteOutcome fallback = Rebuild(tmp / "fallback");
    ASSERT_TRUE(fallback.status.ok()) << fallback.status.message();
    EXPECT_EQ(fallback.pushName, pushes[1]);
    EXPECT_EQ(fallback.problems, 1u) << "the newest snapshot did not verify";
    ASSERT_FALSE(fallback.details.empty());
    EXPECT_NE(fallback.details[0].find("push " + pushes[2] + " skipped: link 4 of 4"), std::string::npos)
        << fallback.details[0];
    EXPECT_NE(fallback.details[0].find("does not authenticate"), std::string::npos) << fallback.details[0];
    const OffsiteOutcome asOf = Rebuild(tmp / "asof", pushes[1]);
    EXPECT_TRUE(asOf.ok()) << asOf.status.message();
    EXPECT_EQ(asOf.pushName, pushes[1]);

    // The first link deleted: only the first push, which has no chain, verifies.
    ASSERT_TRUE(raw.Delete(LinkName(1)).ok());
    const OffsiteOutcome oldest = Rebuild(tmp / "oldest");
    ASSERT_TRUE(oldest.status.ok()) << oldest.status.message();
    EXPECT_EQ(oldest.pushName, pushes[0]);
    EXPECT_EQ(oldest.problems, 2u);
    ASSERT_EQ(oldest.details.size(), 2u);
    EXPECT_NE(oldest.details[1].find("link 1 of 2"), std::string::npos) << oldest.details[1];
    ExpectSameRestores(tmp / "oldest", 1);
    // As of the second push, with its chain broken, nothing verifies at or before it but the first.
    const OffsiteOutcome broken = Rebuild(tmp / "broken", pushes[1]);
    EXPECT_EQ(broken.pushName, pushes[0]);

    // The check notes the links gone; the next push then sends a new base, not a link on a broken chain.
    const OffsiteOutcome checked = offsite::Check(db, *remote, pass, {}, nullptr);
    EXPECT_GE(checked.problems, 2u) << "the changed link and the missing one";
    WriteFile(src + "/f5/file5.txt", "changed");
    Backup();
    const OffsiteOutcome again = Push();
    EXPECT_GT(sent->Of("base"), 0u) << again.catalogue;
    const OffsiteOutcome whole = Rebuild(tmp / "whole");
    EXPECT_TRUE(whole.ok()) << whole.status.message();
    EXPECT_EQ(FilesRows(tmp / "whole/db/Backup.db"), FilesRows(db));
}

// A job the spool missed (its changes were never spooled) breaks the chain: the push sends a new
// base, and what it rebuilds is the catalogue as it is.
TEST_F(ChainTest, AGapInTheSpoolStartsANewBase) {
    REQUIRE_GATEWAY_HERE();
    SetUpStore(40);
    Push();
    WriteFile(src + "/f1/file1.txt", "changed");
    Backup(/*spooled=*/false);
    const OffsiteOutcome gap = Push();
    EXPECT_GT(sent->Of("base"), 0u) << gap.catalogue;
    EXPECT_NE(gap.catalogue.find("new base"), std::string::npos) << gap.catalogue;
    const OffsiteOutcome back = Rebuild(tmp / "rebuilt");
    ASSERT_TRUE(back.ok()) << back.status.message();
    EXPECT_EQ(FilesRows(tmp / "rebuilt/db/Backup.db"), FilesRows(db));
}

// The prune keeps every base and link that the newest K snapshots need, and deletes the rest: each
// kept snapshot still rebuilds.
TEST_F(ChainTest, PruneKeepsWhatTheKeptSnapshotsNeed) {
    REQUIRE_GATEWAY_HERE();
    SetUpStore(40);
    Push();  // base 1
    for (int i = 0; i < 2; ++i) {
        WriteFile(src + "/f1/file1.txt", "changed " + std::to_string(i));
        Backup();
        Push();  // base 1 + links
    }
    WriteFile(src + "/f2/file2.txt", "changed");
    Backup(/*spooled=*/false);
    Push();  // base 2
    WriteFile(src + "/f3/file3.txt", "changed");
    Backup();
    Push();  // base 2 + link
    const std::vector<std::string> pushes = Pushes();
    ASSERT_EQ(pushes.size(), 5u);

    const OffsiteOutcome pruned = offsite::Prune(db, *remote, 3, nullptr);
    ASSERT_TRUE(pruned.status.ok()) << pruned.status.message();
    EXPECT_EQ(Pushes(), std::vector<std::string>(pushes.begin() + 2, pushes.end()));
    std::vector<RemoteObject> bases;
    ASSERT_TRUE(remote->List("base/", bases).ok());
    EXPECT_EQ(bases.size(), 2u) << "the third push still needs the first base";
    for (std::size_t i = 2; i < pushes.size(); ++i) {
        const OffsiteOutcome kept = Rebuild(tmp / ("kept" + std::to_string(i)), pushes[i]);
        EXPECT_TRUE(kept.ok()) << pushes[i] << ": " << kept.status.message()
                               << (kept.details.empty() ? "" : kept.details[0]);
        EXPECT_EQ(kept.pushName, pushes[i]);
    }

    ASSERT_TRUE(offsite::Prune(db, *remote, 2, nullptr).status.ok());
    ASSERT_TRUE(remote->List("base/", bases).ok());
    EXPECT_EQ(bases.size(), 1u) << "no kept snapshot needs the first base";
    std::vector<RemoteObject> links;
    ASSERT_TRUE(remote->List("links/", links).ok());
    EXPECT_EQ(links.size(), 2u) << "only the newest push's links (the push before's ledger rows, the run)";
    const OffsiteOutcome newest = Rebuild(tmp / "newest");
    EXPECT_TRUE(newest.ok()) << newest.status.message();
    EXPECT_EQ(FilesRows(tmp / "newest/db/Backup.db"), FilesRows(db));
}

// The same through the program as a user runs it: each backup's push sends the run's changes and
// the last push's ledger rows as links of the chain, from the store's own spool, and the store
// rebuilt from the remote restores every run as the local one does. (The first push makes the
// ledger's table, a change of the schema that no recorded change carries: the second push sends a
// new base, and the chain grows from there.)
TEST_F(OffsiteTest, EachBackupsPushSendsItsChangesAndTheStoreRebuildsFromTheChain) {
    REQUIRE_GATEWAY_HERE();
    MakeConfiguredStore();
    for (int i = 0; i < 200; ++i)
        WriteFile(src + "/many/f" + std::to_string(i % 7) + "/" + std::to_string(i) + ".txt",
                  "content " + std::to_string(i));
    for (int run = 1; run <= 4; ++run) {
        if (run > 1) {
            WriteFile(src + "/a.txt", "alpha, run " + std::to_string(run) + "\n");
            WriteFile(src + "/new/" + std::to_string(run) + ".txt", "new in run " + std::to_string(run));
        }
        const CtlRun b = Ctl({"backup"});
        ASSERT_EQ(b.rc, 0) << b.all();
        EXPECT_NE(b.out.find("complete"), std::string::npos) << b.all();
    }
    S3Remote remote(ConfigFor(gw, bucket));
    std::vector<RemoteObject> bases, links;
    ASSERT_TRUE(remote.List("base/", bases).ok());
    ASSERT_TRUE(remote.List("links/", links).ok());
    // The ledger's table came with the settings: the first push's own change is rows, and the chain
    // grows from the second push on.
    EXPECT_EQ(bases.size(), 1u) << "the first push's";
    EXPECT_EQ(links.size(), 6u) << "runs 2 to 4, and the ledger rows of the pushes before them";
    std::string log;
    for (const auto& e : std::filesystem::directory_iterator(root + "/Logs"))
        log += ReadFile(e.path().string());
    EXPECT_NE(log.find("2 change(s) after a chain of 4"), std::string::npos) << log;

    const std::string rebuilt = tmp / "rebuilt";
    const CtlRun restored = Ctl({"offsite", "restore-store", rebuilt, "--passphrase-file", passFile});
    ASSERT_EQ(restored.rc, 0) << restored.all();
    EXPECT_EQ(FilesRows(rebuilt + "/db/Backup.db"), FilesRows(root + "/db/Backup.db"));
    for (const std::string run : {"1", "2", "3", "4"}) {
        ASSERT_EQ(Ctl({"restore", run, "--to", tmp / ("local" + run)}).rc, 0);
        const CtlRun fromRebuilt = Ctl({"--store", rebuilt, "restore", run, "--to", tmp / ("remote" + run)});
        ASSERT_EQ(fromRebuilt.rc, 0) << fromRebuilt.all();
        const auto local = Tree(tmp / ("local" + run));
        EXPECT_GT(local.size(), 200u);
        EXPECT_EQ(Tree(tmp / ("remote" + run)), local) << "run " << run;
    }
    // The rebuilt store takes the next backup as a store of its own.
    const CtlRun next = Ctl({"--store", rebuilt, "backup"});
    EXPECT_EQ(next.rc, 0) << next.all();
}

}  // namespace
}  // namespace ark::test
