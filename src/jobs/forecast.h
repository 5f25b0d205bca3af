#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/exit_codes.h"
#include "platform/status.h"
#include "shell/store.h"

namespace ark {

// What a purge to a limit followed by a compaction would free, worked out without changing anything.
struct ForecastOptions {
    // Runs kept per source; 0 for the stored limit (MaxBackups, 10 when unset).
    int limit = 0;
    // Only this source's runs are purged; empty for every listed source (as the backup command purges).
    std::string source;
};

// What the next backup of one source may store at most: the files whose size and times differ from
// those its last run recorded (the stamps), each counted as a new content.
struct NextBackupNeed {
    std::string source;
    bool readable = false;  // false: the source folder is not there now
    std::uint64_t files = 0, bytes = 0;
};

struct ForecastResult {
    Status status;
    ExitCode exit = ExitCode::kOk;
    int limit = 0;
    std::vector<std::int32_t> purgedRuns;            // the runs the purge would delete, by number
    std::uint64_t storedFiles = 0, storedBytes = 0;  // everything under Files now
    // The files under Files no remaining run needs (the compaction deletes them), counting each
    // stored copy once however many runs shared it, and their bytes.
    std::uint64_t freedFiles = 0, freedBytes = 0;
    // Of those, the ones no run needs even now (already orphaned).
    std::uint64_t orphanFiles = 0, orphanBytes = 0;
    // Per source, sorted by source: the space its next backup needs at most.
    std::vector<NextBackupNeed> nextBackups;
};

// Reads the catalogue of `store` and walks its Files folder; takes no lock and writes nothing.
ForecastResult RunForecast(const Store& store, const ForecastOptions& options);

// What deleting the runs `gone` and then compacting would free: the stored files no other run needs,
// each counted once, as ForecastResult counts them (its stored*, freed* and orphan* members are
// filled; `purgedRuns` holds `gone`). Reads the catalogue and Files folder of `store`; writes nothing.
ForecastResult ForecastDeletion(const Store& store, const std::vector<std::int32_t>& gone);

}  // namespace ark
