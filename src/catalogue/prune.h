#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/status.h"

namespace ark {

// How a prune of the rows of deleted runs went.
struct PruneResult {
    std::int64_t runs = 0;   // runs whose rows were removed
    std::int64_t files = 0;  // Files rows removed
    std::int64_t steps = 0;  // transactions they took
};

// The journal one step of the prune may need: a quarter of the free space beside the catalogue,
// at most 64 MiB, and never less than a few pages' worth so that it moves on.
std::int64_t PruneJournalBudget(std::int64_t freeBytes);

// Removes the Files rows (with the stamps keyed to them) and the Paths rows of every run that no
// longer has its Backups row, as the compaction's prune does, but in steps of its own transaction
// whose rollback journal stays within `journalBudget` bytes: one statement over a month of runs
// journals most of the catalogue, as much free space again as a multi-gigabyte catalogue takes.
// A step is a slice of one run's rows by fid (a run's rows were written together, so its slice
// touches few pages of the table and of the run index; the file-name index takes a page for about
// every two rows of a run). `step`, when given, is called inside each step's transaction before
// it commits, with the Files rows removed so far and the number to remove in all (nothing else may
// run inside the transaction). Stopped early by
// a failure, the steps done stay done and the rest is left for the next compaction.
Status PruneDeletedRuns(const std::string& dbPath, std::int64_t journalBudget, PruneResult& result,
                        const std::function<void(std::int64_t done, std::int64_t total)>& step = {});

}  // namespace ark
