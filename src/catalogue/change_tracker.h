#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

struct sqlite3_file;

namespace ark {

// What the connections of this process wrote into one database file while a tracker watched it:
// which connections' files wrote, how much, and the change counters written into its header, so
// that a caller can tell whether every commit in that time was one of ours.
struct TrackedWrites {
    std::vector<std::uint32_t> counters;  // header change counters written, in order
    std::uint32_t startCounter = 0;       // the file's change counter when tracking began
    bool startKnown = false;              // the start counter could be read
    std::set<std::uint64_t> writers;      // serial numbers of the open files that wrote (TrackedFileSerial)
    std::int64_t bytes = 0;               // written into the file
    std::int64_t journalBytes = 0;        // written into its rollback journal

    // True when every commit between the start and `endCounter` wrote a counter we saw: no other
    // process committed into the file meanwhile.
    bool OnlyOurCommits(std::uint32_t endCounter) const;
};

// Watches one database file for the life of the object: every write that any connection of this
// process makes into it (all threads, every way of opening it) is recorded. Writes of other
// processes are not seen; TrackedWrites::OnlyOurCommits tells when there were some.
//
// All connections are opened through a shim over the default file layer of the engine, made the
// default when this library starts, so that no connection escapes it.
class CatalogueChangeTracker {
  public:
    explicit CatalogueChangeTracker(const std::string& dbPath);
    ~CatalogueChangeTracker();
    CatalogueChangeTracker(const CatalogueChangeTracker&) = delete;
    CatalogueChangeTracker& operator=(const CatalogueChangeTracker&) = delete;

    // False when the file could not be identified (it is then not tracked at all).
    bool Active() const;
    // A copy of what was written so far.
    TrackedWrites Writes() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

// The serial number this process gave the open database file `file` (one of the engine's, opened
// through the shim), unique for the life of the process; 0 for a file opened some other way.
std::uint64_t TrackedFileSerial(sqlite3_file* file);

// The change counter in a database file's header (bytes 24-27); false when it cannot be read.
bool ReadChangeCounter(const std::string& dbPath, std::uint32_t& counter);

}  // namespace ark
