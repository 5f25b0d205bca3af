#pragma once

#include <cstdint>
#include <string>

#include "platform/filesystem_identity.h"
#include "platform/status.h"

struct sqlite3;

namespace ark {

// A run is suspect when, next to the newest run of its source that is not pending suspect, at least
// this many of that run's files (and at least half of them) are gone, turned empty or changed.
inline constexpr std::int64_t kSuspectMinFiles = 20;

// Judges run `bid` of `source`, whose file rows are written (in its open transaction on `db`), and
// whose source folder lay on file system `now`: `reason` gets why the run is suspect (the source
// folder lies on another file system, most of the files of its last good run are gone, empty or
// changed, or an earlier change of the source is still not accepted), or stays empty. A source's
// first run, and a run whose source has no run that is not suspect, are never suspect.
Status JudgeSourceChange(sqlite3* db, const std::string& source, std::int32_t bid,
                         const FileSystemIdentity& now, std::string& reason);

}  // namespace ark
