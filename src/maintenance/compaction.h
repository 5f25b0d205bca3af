#pragma once

#include <string>
#include <vector>

#include "shell/engine_context.h"

namespace ark {

// Where the compaction shows its progress: the window implements it for lblAction and XP_PB3.
// Every operation below accepts a null sink.
class CompactionProgress {
  public:
    virtual ~CompactionProgress() = default;
    // The current step's caption ("Pruning DB tree", "Finding files", "Del. unused files").
    virtual void SetAction(const std::string& text) = 0;
    // The bar's value, 0 to 100.
    virtual void SetBar(int value) = 0;
    // True once the user asked the compaction to stop: it ends after the stored file in hand and
    // skips the steps still to come.
    virtual bool StopRequested() const { return false; }
};

// Each operation works on the store of `ctx` and logs to its run log. The forms without a context
// work on the configured store, for callers not yet given one.

// The catalogue side of "Delete": removes every run whose source is not one of `listedSources`
// (exact, case-sensitive text). Only Backups rows go; the rest waits for compaction.
void DeleteRemovedSources(const EngineContext& ctx, const std::vector<std::string>& listedSources);

// Deletes the Files rows, then the Paths rows, whose run has no Backups row. The Status says why the
// pruning stopped early (the steps done are kept); the other steps still run after it.
Status PruneCatalogue(const EngineContext& ctx, CompactionProgress* progress = nullptr);

// Deletes the stored files that no Files row needs, and the folders left holding nothing that is
// needed. Runs only when the catalogue's integrity check passes (false otherwise, nothing touched).
// A stored file whose digest is referenced, or whose lookup could not be made, is never deleted,
// nor is any folder holding such a file, whatever paths the catalogue recorded for it.
bool KillOrphans(const EngineContext& ctx, CompactionProgress* progress = nullptr);

// True when no Files row's `backup` lies under `folder` (SQL LIKE folder + "/%": letter case
// ignored). A failed query shows its error and answers false.
bool IsFolderUnused(const EngineContext& ctx, const std::string& folder);

// Gives the catalogue's free pages back to its disk: within a free-space budget once the catalogue
// is set for incremental vacuum, by a whole VACUUM (which sets it so) when the disk has room.
// The Status says why the vacuum failed.
Status VacuumCatalogue(const EngineContext& ctx);

// The three steps in order, each once, none skipped when an earlier one fails. The Status names the
// steps that failed (pruning stopped, vacuum failed), so that a headless caller does not end as if
// the catalogue had been compacted.
Status RunCompaction(const EngineContext& ctx, CompactionProgress* progress = nullptr);

}  // namespace ark
