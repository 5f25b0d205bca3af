#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/status.h"

struct sqlite3;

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

// Removes the rows of deleted runs (no Backups row: purged or deleted) inside a backup run's own
// transaction, a folder at a time right after the run wrote that folder's rows. Every night's rows
// touch every leaf of the file-name index, and so do a deleted run's; pruned in the same pages
// while they are in memory and journalled anyway, the deleted rows cost little beyond their own
// removal, where a separate prune writes the whole index once more. The catalogue then holds the
// kept runs and at most a run's worth of free pages, which the next night reuses, instead of
// growing by a run a night until the next compaction.
// Not thread-safe; used on the run's connection by whoever writes its rows at that moment.
class RunRowsPruner {
  public:
    // The deleted runs whose rows lie under `sourcePrefix` (a source folder in stored-path form,
    // with its closing separator), at most `maxRuns` of them, the oldest first: the rest wait for
    // the next runs or the compaction. `restBudget`: see Finish. `db` is borrowed, inside the
    // run's transaction. A pruner with nothing to do when the catalogue could not say (`status`
    // then tells why).
    RunRowsPruner(sqlite3* db, const std::string& sourcePrefix, int maxRuns, std::int64_t restBudget,
                  Status& status);
    ~RunRowsPruner();
    RunRowsPruner(const RunRowsPruner&) = delete;
    RunRowsPruner& operator=(const RunRowsPruner&) = delete;

    bool Active() const { return !runs_.empty() && !stopped_; }
    // Removes the deleted runs' Files rows (with their file stamps) of one folder, given as the
    // Files rows' `path` holds it.
    Status Folder(const std::string& storedFolder);
    // Once the run's rows are written: what is left of those runs (folders this run did not write)
    // when it is at most the rest budget of rows a run, and then their Paths rows. A run with more
    // left (its source moved, or another source's rows) is left to the compaction.
    Status Finish();
    // Whether the run's transaction is still open: a failed removal may have ended it (a full
    // disk), and the run's rows must then not be written on as if it were not.
    bool TransactionOpen() const;

    std::int64_t FilesRemoved() const { return removed_; }
    std::int64_t RunsFinished() const { return finished_; }

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::vector<std::int64_t> runs_;
    std::vector<bool> withStamps_;  // of each run: whether file stamps of its rows are left
    std::int64_t restBudget_ = 0;
    sqlite3* db_ = nullptr;
    bool stopped_ = false;
    std::int64_t removed_ = 0;
    std::int64_t finished_ = 0;
};

}  // namespace ark
