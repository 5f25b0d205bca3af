#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/setting_keys.h"
#include "offsite/catalogue_chain.h"
#include "offsite/remote.h"
#include "platform/status.h"

namespace ark::offsite {

// The off-site copy of a store: what is configured, and the jobs that push the store to the remote,
// check it, and bring a store or chosen files back from it. Every function takes the store's folder,
// its catalogue and the remote as parameters; nothing here reads a process-wide store or setting.
//
// The remote holds, below its prefix:
//   key                  the master key, wrapped by the passphrase (no secret in the clear)
//   data/<keyed hash>    one sealed object per stored copy, named by a keyed hash of its digest
//   base/<keyed hash>    a sealed whole snapshot of the catalogue, the base of a chain
//   links/<keyed hash>   the sealed changes of one job to the catalogue, a link of a chain
//   catalogue/<push>     a whole snapshot of a push of the first form (still read, no longer written)
//   manifest/<push>      a sealed note naming the base and the chain the push's snapshot is made
//                        of (see catalogue_chain.h), written last: a push is complete
//                        when its manifest is there, so the remote is always a store as of some run
// Push names are yyyymmddThhmmss.nnnnnnnnnZ-<random> (UTC), so that their order is the order of the
// pushes, also of two pushes within one second.

// The settings of the off-site copy, kept in the catalogue's Setup table (no secret among them).
struct OffsiteSettings {
    std::string endpoint;
    std::string bucket;
    std::string prefix;
    std::string region;
    // A file of keys (aws_access_key_id / aws_secret_access_key lines) readable by its owner only;
    // empty: the AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY environment variables.
    std::string credentialsFile;
    // The passphrase for unattended pushes, in a file readable by its owner only; may be empty.
    std::string passphraseFile;
    // Object lock: every object kept from deletion for this many days (0: no lock).
    int lockDays = 0;
    // The remote prune keeps what the newest `keep` snapshots need.
    int keep = 7;
    bool configured() const { return !endpoint.empty() && !bucket.empty(); }
};

Status LoadSettings(const std::string& dbPath, OffsiteSettings& settings);
Status SaveSettings(const std::string& dbPath, const OffsiteSettings& settings);

// The rule for settings a person gives, in arkctl and in the window alike: an http:// or https://
// endpoint, a bucket, retention days and kept snapshots within their ranges.
inline constexpr int kMaxLockDays = 36500;
inline constexpr int kMaxKeep = 99999;
Status ValidateSettings(const OffsiteSettings& settings);

// The access keys of the remote.
struct Credentials {
    std::string accessKey;
    std::string secretKey;
    std::string from;  // where they were read, for messages ("the file ...", "the environment")
};
// From the settings' credentials file (refused when others may read it), else the environment.
Status ResolveCredentials(const OffsiteSettings& settings, Credentials& credentials);

// The first line of a file that only its owner may read (a passphrase file, for instance). Refuses
// a file that others may read or write, or that another user owns.
Status ReadPrivateFile(const std::string& path, const std::string& what, std::string& text);

// The S3 remote the settings and keys name. `clockSkewSeconds` is added to the signer's clock (a
// test seam; without it, the ARK_OFFSITE_TEST_CLOCK_SKEW environment variable's seconds, if set).
std::unique_ptr<Remote> MakeRemote(const OffsiteSettings& settings, const Credentials& credentials,
                                   std::int64_t clockSkewSeconds = 0);

// What long jobs report while they work.
class OffsiteProgress {
  public:
    virtual ~OffsiteProgress() = default;
    virtual void Step(const std::string& /*text*/) {}
    virtual void Objects(std::uint64_t /*done*/, std::uint64_t /*total*/, std::uint64_t /*bytes*/) {}
    // Asked before each object a restore fetches (from its helper threads, one call at a time):
    // true ends the job before the next object, with the status kCancelled.
    virtual bool CancelRequested() { return false; }
};

// How a job ended.
struct OffsiteOutcome {
    Status status;           // not ok: the job could not do what was asked (the message says why)
    std::uint64_t sent = 0;  // stored copies written (push, which counts the catalogue in bytes only), or
                             // objects fetched (restores)
    std::uint64_t bytes = 0;
    std::uint64_t present = 0;   // objects the remote already had
    std::uint64_t problems = 0;  // objects that failed (push, restores) or were found wrong (check)
    // Objects read from an older version because a delete marker or a changed object hid the one
    // sent (restores; each has a line in `details`), or made current again by removing the delete
    // markers over them (push).
    std::uint64_t recovered = 0;
    std::vector<std::string> details;  // a line for each problem, the first ones
    std::string pushName;              // the push completed (push), or the one restored from
    std::string catalogue;             // what a push sent of the catalogue, for the run log
    bool ok() const { return status.ok() && problems == 0; }
};

// Creates the copy's key on a remote that has none: a random master key, wrapped by the passphrase.
// Refuses a remote that already has one (its data would be lost to a new key).
Status InitRemoteKey(Remote& remote, const std::string& passphrase);
// Opens the remote's key with the passphrase, to learn whether the two belong together. `missing`:
// the remote has no key yet (it was never set up).
Status OpenKey(Remote& remote, const std::string& passphrase, bool& missing);
// Re-wraps the master key under a new passphrase; the data objects stay as they are.
Status ChangePassphrase(Remote& remote, const std::string& oldPassphrase, const std::string& newPassphrase);

struct PushOptions {
    int threads = 8;
    // Object lock: retention of every new object, and of what the newest `keep` pushes need.
    int lockDays = 0;
    int keep = 7;
    // Test seam: the chunk size of uploads in parts (bodies larger go in parts).
    std::size_t partSize = 16u << 20;
    // The catalogue's change tracking; none: the store's own spool (StoreChanges).
    ChangeSource* changes = nullptr;
    // The caller knows that the catalogue is as the last recorded job left it (its job guard says
    // so): only then may the snapshot be the last one with the spooled changes since. Otherwise a
    // change the spool does not hold may be in it, and the push sends a new base.
    bool catalogueAsSpooled = false;
};

// Uploads what the remote lacks: the stored copies the catalogue's runs need, a consistent snapshot
// of the catalogue, then the push's manifest, last. Only the server's confirmations enter the
// ledger. A failure leaves the local store as it was, and the next push completes what is missing.
// The caller holds the store's job lock.
OffsiteOutcome Push(const std::string& storeFolder, const std::string& dbPath, Remote& remote,
                    const std::string& passphrase, const PushOptions& options, OffsiteProgress* progress);

// Deletes from the remote what none of the newest `keep` complete pushes needs and whose retention has
// ended (as the ledger knows them): old manifests first, then their catalogues, then stored copies.
// `sent` counts the objects deleted, `present` those the server still keeps under retention.
OffsiteOutcome Prune(const std::string& dbPath, Remote& remote, int keep, OffsiteProgress* progress);

struct CheckOptions {
    // Per cent of the data objects read back and verified (0: listing only).
    double readPercent = 0;
    int threads = 8;
};
// Lists the remote against the ledger: objects missing or changed are problems (and leave the
// ledger, so that the next push sends them again); with readPercent, a slice is read back,
// decrypted and compared with its digest.
OffsiteOutcome Check(const std::string& dbPath, Remote& remote, const std::string& passphrase,
                     const CheckOptions& options, OffsiteProgress* progress);

struct RestoreStoreOptions {
    // The newest push whose name is at most this, or begins with it ("20261219", "20261219T0615", a
    // whole push name); empty: the newest.
    std::string asOf;
    int threads = 8;
    // With a run: only the stored copies of that run's files (those of `paths`, files or folders in
    // stored form, when given) are fetched, for a restore of chosen files.
    std::int64_t run = 0;
    std::vector<std::string> paths;
    // Applies a chain's changes to its base; none: the catalogue layer's own (StoreChanges).
    ChangeSource* changes = nullptr;
};
// Rebuilds a store in `folder` (new or empty) from the remote alone: the newest complete push that
// verifies (or the newest at `asOf`), its catalogue and every stored copy its runs need. Cancelled
// (the progress asked), it stops before the next object and leaves no catalogue in `folder`, so
// what was fetched so far is never taken for a store.
OffsiteOutcome RestoreStore(Remote& remote, const std::string& passphrase, const std::string& folder,
                            const RestoreStoreOptions& options, OffsiteProgress* progress);

// The pushes on the remote, oldest first.
Status ListPushes(Remote& remote, std::vector<std::string>& pushes);

// The name of a new push: later than every name this process made before, in the order described above.
std::string NewPushName();

// Everything needed to restore on a new machine, as text for a person to print and keep.
std::string RecoverySheet(const OffsiteSettings& settings, const Credentials* credentials);

// A one-line message for a remote failure, naming what to do about it.
std::string Advice(const RemoteResult& result);

}  // namespace ark::offsite
