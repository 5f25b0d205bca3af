#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/status.h"

struct sqlite3;

namespace ark {

// What a writing job changed in a catalogue, so that another copy of the same catalogue (the
// safety copy, an off-site snapshot) can be brought level by applying it instead of copying the
// file. The recorded form ("job changes") is one blob: the engine's changesets of every table with
// a primary key, in the order the job's connections handed them over, followed by the whole
// contents of each changed table that has none (the engine cannot record those row by row).

// Records the changes made through the connections of this process to one catalogue file while it
// lives. Connections opened by the catalogue layer (ADOSQLite, CatalogueConnection) on that file
// are attached by themselves when they open and hand their changes over before they close; a
// connection opened before the recorder is attached with Attach. Read-only connections are not
// recorded (they cannot change anything).
class ChangesetRecorder {
  public:
    // `memoryLimit`: the memory a connection's recording may hold (the old values of the rows it
    // changed); past it the recording stops and Collect says the changes are not known.
    explicit ChangesetRecorder(const std::string& dbPath, std::int64_t memoryLimit = kRecordingMemoryLimit);
    static constexpr std::int64_t kRecordingMemoryLimit = std::int64_t{256} << 20;
    ~ChangesetRecorder();
    ChangesetRecorder(const ChangesetRecorder&) = delete;
    ChangesetRecorder& operator=(const ChangesetRecorder&) = delete;

    // False when the file could not be identified (nothing is recorded then).
    bool Active() const;
    // Records `db` too (a writable connection on the recorded file opened before the recorder).
    void Attach(sqlite3* db);
    // Stops recording for good: a job about to change so much that copying the whole file costs
    // less (a big compaction) says so, and Collect then answers that the changes are not known.
    void GiveUp(const std::string& why);
    // The job's changes after its last commit, as one blob (empty when nothing changed). Not ok,
    // with the reason, when they are not all known: a connection still inside a transaction, a
    // change of the schema, GiveUp, more memory than the limit, or more changes than `limitBytes`
    // (then a whole copy costs less). The recorder stops.
    Status Collect(std::string& blob, std::int64_t limitBytes = INT64_MAX);
    // Serial numbers of the recorded connections' main files (see TrackedFileSerial), so that a
    // caller can tell whether any other connection of this process wrote the file.
    std::vector<std::uint64_t> RecordedFiles() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

// Called by the catalogue layer's connections right after opening and right before closing: a
// connection on a recorded file is attached, and hands its changes to the recorder on close.
void RecordIfWatched(sqlite3* db);
void ReleaseBeforeClose(sqlite3* db);

// Applies job changes to the catalogue `target` in the caller's transaction: every change must
// find the row as the job found it (any conflict stops with an error, the caller rolls back).
Status ApplyChanges(sqlite3* target, const std::string& blob);
// The same on the catalogue file at `targetPath`, in one transaction of its own (rollback
// journal): a failure or a crash leaves the file as it was.
Status ApplyChangesToFile(const std::string& targetPath, const std::string& blob);

// The generation of a catalogue: a number every writing job raises by one in its last
// transaction (CatalogueGeneration, a table of our own), so that two files holding the same
// generation hold the same catalogue, and a copy that is behind is seen.
inline constexpr const char* kGenerationTable = "CatalogueGeneration";
// Reads it from the file at `path` (0 when the file has none yet); not ok when it cannot be read.
Status ReadGeneration(const std::string& path, std::int64_t& generation);
// Raises it on `db` (a connection of the job, so that the change is recorded) and says the new one.
Status RaiseGeneration(sqlite3* db, std::int64_t& generation);

// The indexes of the catalogue's schema that its safety copy leaves out. Each run adds an entry
// beside every earlier run's entry of the same name in IDX_Files_1 (file), so nearly every leaf of
// it changes every night: a copy holding it would write most of the index again each time. Only
// reading needs it. LeaveOutIndexes drops them from a copy (written without a journal: it is a new
// file not yet in place); RestoreLeftOutIndexes makes them again in a catalogue put back from its
// copy (nothing is written when they are there).
Status LeaveOutIndexes(const std::string& copyPath);
Status RestoreLeftOutIndexes(const std::string& dbPath);

// The spool of committed jobs' changes, kept in the store's db folder while the store has an
// off-site copy configured, for the off-site snapshot to push. One file per job, named by an
// increasing sequence number (the generation after the job), saying the generations before and
// after; a job whose changes are not known leaves an entry without changes (`whole`): whoever
// reads the spool then needs the whole catalogue from that generation on.
struct SpoolEntry {
    std::uint64_t sequence = 0;
    std::int64_t before = 0;
    std::int64_t after = 0;
    bool whole = false;
    std::string path;  // the file; ReadSpoolEntry reads its changes
};

// The spool folder of the catalogue at `dbPath` (db/changes beside it).
std::string SpoolFolder(const std::string& dbPath);
// Whether the catalogue's Setup names an off-site copy (its endpoint and bucket).
bool SpoolWanted(const std::string& dbPath);
// Adds an entry (written under a temporary name, flushed and renamed). Entries with a sequence
// at or after this one are of a history the catalogue no longer has (it was brought back from an
// older copy) and go first.
Status AppendSpool(const std::string& dbPath, std::int64_t before, std::int64_t after, bool whole,
                   const std::string& blob);
// The entries in sequence order; unreadable or foreign files are left out.
Status ListSpool(const std::string& dbPath, std::vector<SpoolEntry>& entries);
// The changes an entry holds (empty for a whole entry).
Status ReadSpoolEntry(const SpoolEntry& entry, std::string& blob);
// Removes the entries up to and including `sequence`, once the caller has them safe.
Status DropSpool(const std::string& dbPath, std::uint64_t sequence);
// Removes the whole spool (the store no longer has an off-site copy).
void ClearSpool(const std::string& dbPath);

}  // namespace ark
