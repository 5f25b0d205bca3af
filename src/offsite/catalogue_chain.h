#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/status.h"

namespace ark::offsite {

// The catalogue on the remote as a base snapshot and a chain of the changes of the jobs since: a
// push after a small change sends that change, not the whole catalogue. Each push's manifest names
// the base and the whole chain its snapshot is made of, so that every kept push can be rebuilt on
// its own, and the prune knows what each of them needs.

// One committed job's changes to the catalogue, as the store's spool of changes lists them.
struct SpooledChange {
    std::uint64_t seq = 0;  // increasing with each job
    std::string before;     // the catalogue's generation before the job
    std::string after;      // and after it
    std::string path;       // the file holding the changes
    std::uint64_t size = 0;
    bool whole = false;  // the job's changes are not known: only a whole copy holds its state
};

// What the off-site copy needs of the catalogue's change tracking: the store's spool of the jobs'
// changes (for a push), and the changes applied to another catalogue file (for a rebuild).
class ChangeSource {
  public:
    virtual ~ChangeSource() = default;
    // The spooled changes, oldest first; none when the store keeps no spool.
    virtual Status List(std::vector<SpooledChange>& changes) = 0;
    virtual Status Read(const SpooledChange& change, std::string& changes) = 0;
    // The caller has every change up to and including `seq` safe elsewhere.
    virtual Status DropThrough(std::uint64_t seq) = 0;
    // The generation the catalogue file records (a consistent copy records that of the state it
    // holds); empty when it records none.
    virtual Status Generation(const std::string& dbFile, std::string& generation) = 0;
    // Applies one job's changes to the catalogue file in one transaction; any conflict is an error
    // and leaves the file as it was.
    virtual Status Apply(const std::string& dbFile, const std::string& changes) = 0;
};

// A link of the chain on the remote.
struct ChainLink {
    std::string name;        // the remote object
    std::string md5;         // of the object's plaintext (the compressed changes when `compressed`)
    std::uint64_t size = 0;  // bytes on the remote
    std::uint64_t seq = 0;
    std::string before;
    std::string after;
    // The changes were compressed (a zlib stream) before sealing; links of the first pushes of the
    // chain form were sealed as they are, and are still read.
    bool compressed = false;
};

// A push's manifest. Pushes of the first form name one whole snapshot (`catalogue`); those of the
// second name a base and the chain of links applied to it, in order.
struct Manifest {
    int form = 2;
    std::string push;
    std::uint64_t objects = 0;  // the stored copies the snapshot needs
    // The first form.
    std::string catalogue;
    std::string md5;
    std::uint64_t size = 0;
    // The second form.
    std::string base;
    std::string baseMd5;
    std::uint64_t baseSize = 0;  // bytes on the remote
    std::string baseGeneration;
    std::uint64_t baseSeq = 0;  // the last spooled job the base holds (0: none was spooled)
    std::vector<ChainLink> links;

    // The generation the snapshot reaches (its base's when the chain is empty).
    const std::string& Generation() const { return links.empty() ? baseGeneration : links.back().after; }
    // Every catalogue object the snapshot needs.
    std::vector<std::string> Objects() const;
};

std::string ManifestText(const Manifest& manifest);
bool ParseManifest(const std::string& text, Manifest& manifest);

// What the next push sends of the catalogue.
struct ChainPlan {
    bool newBase = true;
    std::string reason;               // why a new base (for the run log)
    std::vector<ChainLink> kept;      // links of the previous push the new snapshot keeps
    std::vector<SpooledChange> send;  // spooled changes to send as new links, in order
};

// Decides between a new base and a longer chain. The chain grows only when the previous push's
// snapshot is a second-form one whose objects the remote still holds (`held`), the spool holds
// every job since, each starting at the generation the one before ended at (the generations, not
// the sequence numbers, tell a job missing), the last ending at the catalogue's `current`
// generation, and the chain's bytes stay below its base's.
// `linkOverhead` is what sealing adds to a link's bytes.
ChainPlan PlanChain(const Manifest* previous, const std::vector<SpooledChange>& spool,
                    const std::string& current, const std::function<bool(const std::string&)>& held,
                    std::uint64_t linkOverhead);

}  // namespace ark::offsite
