#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/filesystem_identity.h"
#include "platform/status.h"

struct sqlite3;

namespace ark {

// What each run found of its source beyond the specified rows: the file system the source folder lay
// on, and whether the run was suspect (its source looked replaced or ruined next to the newest run
// that was not). A table of our own, RunChecks (bid, uuid, fsid, reason, accepted), one row per run
// that recorded it; runs without a row are ordinary runs of an unknown file system.
//
// A run is pending suspect while its reason is not empty and it is not accepted. The purge keeps the
// newest runs that are not pending suspect beside such runs, so that a source gone bad never pushes
// its good runs out.

// One run's row.
struct RunCheck {
    FileSystemIdentity volume;
    // Why the run is suspect; empty for a run that is not.
    std::string reason;
    bool accepted = false;
};

// The newest run of a source that is not pending suspect.
struct ReferenceRun {
    std::int32_t bid = 0;
    FileSystemIdentity volume;
};

// Creates RunChecks when the catalogue lacks it.
Status EnsureRunChecksTable(sqlite3* db);

// Records (or replaces: a run number may be used again after the newest run was deleted) the row of
// run `bid`. Meant for the run's own transaction.
Status RecordRunCheck(sqlite3* db, std::int32_t bid, const RunCheck& check);

// The newest run of `source` other than `currentBid` that is not pending suspect, if there is one.
Status FindReferenceRun(sqlite3* db, const std::string& source, std::int32_t currentBid,
                        std::optional<ReferenceRun>& found);

// The reason of the oldest pending suspect run of `source` (other than `currentBid`); empty when
// none is pending.
Status PendingChangeOf(sqlite3* db, const std::string& source, std::int32_t currentBid, std::string& reason);

// Every pending suspect run of the catalogue, by number (none for a catalogue without the table).
Status PendingSuspectRuns(sqlite3* db, std::set<std::int64_t>& runs);

// Accepts every pending suspect run of `source`: from now on they count as ordinary runs.
Status AcceptChangesOf(sqlite3* db, const std::string& source);

// Of the files recorded by run `referenceBid`, how many run `currentBid` does not hold with the same
// path and content (gone, turned empty, not backed up or changed). `referenceFiles` gets their number.
Status CountChangedFiles(sqlite3* db, std::int32_t referenceBid, std::int32_t currentBid,
                         std::int64_t& referenceFiles, std::int64_t& changed);

// One number that stands for a Files row's path (stored form) and content together (eight bytes a
// row, so that two runs of a large source can be compared in memory).
std::uint64_t RunRowKey(std::string_view file, std::string_view md5);
// The keys of every Files row of run `bid`, sorted.
Status ReadRunRowKeys(sqlite3* db, std::int32_t bid, std::vector<std::uint64_t>& keys);
// CountChangedFiles on the keys of the two runs' rows: `reference` sorted, `current` in any order.
void CountChangedKeys(const std::vector<std::uint64_t>& reference, const std::vector<std::uint64_t>& current,
                      std::int64_t& referenceFiles, std::int64_t& changed);

// Keeps the table in step with Backups: the row of one run, or those of every run that is gone.
// Both succeed on a catalogue without the table.
Status DeleteRunCheck(sqlite3* db, std::int32_t bid);
Status DeleteOrphanRunChecks(sqlite3* db);

}  // namespace ark
