#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/run_checks.h"
#include "platform/filesystem_identity.h"
#include "platform/status.h"

struct sqlite3;

namespace ark {

// A run is suspect when, next to the newest run of its source that is not pending suspect, at least
// this many of that run's files (and at least half of them) are gone, turned empty or changed.
inline constexpr std::int64_t kSuspectMinFiles = 20;

// What the judgement of run `bid` needs of the earlier runs of its source: the newest one that is
// not pending suspect, the reason of a change still not accepted, and the keys of the rows of that
// reference run (RunRowKey, sorted). None of it changes while the run's transaction holds the
// catalogue's write lock, so it can be read on a connection of its own while the run goes on.
struct SourceHistory {
    std::optional<ReferenceRun> reference;
    std::string pending;
    std::vector<std::uint64_t> referenceKeys;
};
Status ReadSourceHistory(sqlite3* db, const std::string& source, std::int32_t bid, SourceHistory& history);

// Judges a run whose source folder lay on file system `now` and whose file rows have the keys
// `currentKeys` (RunRowKey, any order), against its source's `history`: why the run is suspect (the
// source folder lies on another file system, most of the files of its last good run are gone, empty
// or changed, or an earlier change of the source is still not accepted), or empty text. A source's
// first run, and a run whose source has no run that is not suspect, are never suspect.
std::string JudgeSourceChange(const SourceHistory& history, const std::vector<std::uint64_t>& currentKeys,
                              const FileSystemIdentity& now);

// The same for run `bid` of `source`, whose file rows are written (in its open transaction on `db`),
// everything read on `db`.
Status JudgeSourceChange(sqlite3* db, const std::string& source, std::int32_t bid,
                         const FileSystemIdentity& now, std::string& reason);

}  // namespace ark
