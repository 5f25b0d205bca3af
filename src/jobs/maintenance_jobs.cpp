#include "jobs/maintenance_jobs.h"

#include <optional>

#include "catalogue/file_names.h"
#include "catalogue/listing_indexes.h"
#include "catalogue/listings.h"
#include "catalogue/statement.h"
#include "jobs/job_guard.h"
#include "log/logger.h"
#include "maintenance/purge.h"
#include "shell/store.h"

namespace ark {

namespace {

// Runs `work` under the store's guard; a refused guard is the job's outcome.
template <class Work>
JobOutcome Guarded(const EngineContext& ctx, Work&& work) {
    StoreWriteGuard guard(ctx);
    if (!guard.ok())
        return {guard.exit(), guard.reason()};
    JobOutcome outcome = work();
    // The work is done, but a catalogue without its safety copy is one damage away from losing
    // every run: the job ends with problems and says why.
    if (const Status copied = guard.Finish(); !copied) {
        outcome.problem = "Catalogue safety copy not written: " + copied.message();
        ctx.log.Log(kLogBasic, outcome.problem);
        outcome.exit = CombineExit(outcome.exit, ExitCode::kProblems);
    }
    return outcome;
}

}  // namespace

JobOutcome RunCompactJob(const EngineContext& ctx, CompactionProgress* progress) {
    return Guarded(ctx, [&] {
        const Status compacted = RunCompaction(ctx, progress);
        EnsureListingIndexes(ctx.store.CataloguePath());
        // Names of the rows compaction removed go; a failure only leaves extra names, which a search
        // finds no rows for.
        if (const Status named = PruneFileNames(ctx.store.CataloguePath()); !named)
            ctx.log.Log(kLogAdvanced, "Names index not pruned: " + named.message());
        // The closing message stays, but a compaction whose pruning or vacuum failed (a full disk)
        // is no clean end for a scheduled run: it ends with problems and says which step failed.
        JobOutcome outcome;
        if (!compacted) {
            outcome.problem = "Compaction completed with problems: " + compacted.message();
            outcome.exit = ExitCode::kProblems;
        }
        return outcome;
    });
}

JobOutcome RunDeleteRemovedSourcesJob(const EngineContext& ctx,
                                      const std::vector<std::string>& listedSources) {
    return Guarded(ctx, [&] {
        DeleteRemovedSources(ctx, listedSources);
        return JobOutcome{};
    });
}

namespace {

// How many of `bids` have a Backups row; nullopt (and `error`) when the catalogue cannot be read.
std::optional<std::size_t> CountRuns(const Store& store, const std::vector<std::int32_t>& bids,
                                     std::int32_t* missing, std::string& error) {
    CatalogueConnection db;
    if (Status opened = db.Open(store.CataloguePath(), CatalogueConnection::Mode::kReadOnly); !opened) {
        error = opened.message();
        return std::nullopt;
    }
    std::size_t found = 0;
    for (const std::int32_t bid : bids) {
        std::optional<RunRow> run;
        if (const Status read = FindRun(db, bid, run); !read) {
            error = "the catalogue cannot be read: " + read.message();
            return std::nullopt;
        }
        if (run)
            ++found;
        else if (missing && *missing == 0)
            *missing = bid;
    }
    return found;
}

}  // namespace

JobOutcome RunDeleteRunsJob(const EngineContext& ctx, const std::vector<std::int32_t>& bids) {
    return Guarded(ctx, [&] {
        // Checked under the lock, so that no run named here goes missing before the deletion.
        std::string error;
        std::int32_t missing = 0;
        const std::optional<std::size_t> before = CountRuns(ctx.store, bids, &missing, error);
        if (!before)
            return JobOutcome{ExitCode::kFailed, error};
        if (missing != 0)
            return JobOutcome{ExitCode::kFailed,
                              "there is no run " + std::to_string(missing) + "; nothing deleted"};
        for (const std::int32_t bid : bids) {
            ctx.log.Log(kLogAdvanced, "Deleting run " + std::to_string(bid));
            DeleteBackupRun(ctx.store, bid);
        }
        // The deletion reports nothing itself: what is left is read back.
        const std::optional<std::size_t> after = CountRuns(ctx.store, bids, nullptr, error);
        if (!after)
            return JobOutcome{ExitCode::kFailed, error};
        if (*after != 0)
            return JobOutcome{ExitCode::kFailed,
                              std::to_string(*after) + " of the runs could not be deleted"};
        return JobOutcome{};
    });
}

JobOutcome RunPurgeJob(const EngineContext& ctx) {
    return Guarded(ctx, [&] {
        PurgeAllSources(ctx);
        DeleteOldLogs(ctx);
        return JobOutcome{};
    });
}

}  // namespace ark
