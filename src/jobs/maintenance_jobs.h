#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "maintenance/compaction.h"
#include "platform/exit_codes.h"
#include "shell/engine_context.h"

namespace ark {

// How a maintenance job ended: its exit code and, when it was not done, why.
struct JobOutcome {
    ExitCode exit = ExitCode::kOk;
    std::string reason;  // why the job did not run (empty when it ran)
    std::string problem =
        {};  // it ran, but this went wrong (exit 3): the catalogue's safety copy not written
    bool ok() const { return exit == ExitCode::kOk; }
    bool ran() const { return reason.empty(); }
};

// Each job works on the store of `ctx` under its job lock and logs to its run log.

// Compaction (prune the catalogue, delete unneeded stored files, vacuum) under the store's job lock.
JobOutcome RunCompactJob(const EngineContext& ctx, CompactionProgress* progress = nullptr);
// The catalogue side of "Delete": every run of a source that is not listed goes.
JobOutcome RunDeleteRemovedSourcesJob(const EngineContext& ctx,
                                      const std::vector<std::string>& listedSources);
// The manual purge: every listed source down to the stored limit, then the old run logs.
JobOutcome RunPurgeJob(const EngineContext& ctx);
// Deletes the runs `bids` (their Backups rows and holds; the rest goes at the next compaction).
// Every number must name a run: otherwise nothing is deleted and the outcome says which is missing.
JobOutcome RunDeleteRunsJob(const EngineContext& ctx, const std::vector<std::int32_t>& bids);

}  // namespace ark
