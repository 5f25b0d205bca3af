#include "jobs/maintenance_jobs.h"

#include "catalogue/file_names.h"
#include "catalogue/listing_indexes.h"
#include "jobs/job_guard.h"
#include "log/logger.h"
#include "maintenance/purge.h"
#include "shell/store.h"

namespace ark {

namespace {

// Runs `work` under the store's guard; a refused guard is the job's outcome.
template <class Work>
JobOutcome Guarded(Work&& work) {
    StoreWriteGuard guard;
    if (!guard.ok())
        return {guard.exit(), guard.reason()};
    JobOutcome outcome = work();
    if (const Status copied = guard.Finish(); !copied)
        RunLog().Log(kLogBasic, "Catalogue safety copy not written: " + copied.message());
    return outcome;
}

}  // namespace

JobOutcome RunCompactJob(CompactionProgress* progress) {
    return Guarded([&] {
        RunCompaction(progress);
        EnsureListingIndexes(GetDBPath());
        // Names of the rows compaction removed go; a failure only leaves extra names, which a search
        // finds no rows for.
        if (const Status named = PruneFileNames(GetDBPath()); !named)
            RunLog().Log(kLogAdvanced, "Names index not pruned: " + named.message());
        return JobOutcome{};
    });
}

JobOutcome RunDeleteRemovedSourcesJob(const std::vector<std::string>& listedSources) {
    return Guarded([&] {
        DeleteRemovedSources(listedSources);
        return JobOutcome{};
    });
}

JobOutcome RunPurgeJob() {
    return Guarded([&] {
        PurgeAllSources();
        DeleteOldLogs();
        return JobOutcome{};
    });
}

}  // namespace ark
