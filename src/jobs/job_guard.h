#pragma once

#include <memory>
#include <string>

#include "catalogue/statement.h"
#include "platform/exit_codes.h"
#include "shell/catalogue_job.h"
#include "shell/engine_context.h"
#include "shell/store.h"

namespace ark {

// Takes the store's job lock into `lock`: kOk, kLocked (another job holds it) or kFailed (the lock
// cannot be made), with the reason in `reason`. While another job holds it, tries again for at most
// `waitSeconds` (saying once in the run log that it waits).
ExitCode AcquireJobLock(const EngineContext& ctx, std::unique_ptr<JobLock>& lock, std::string& reason,
                        int waitSeconds = 0);

// What every job that reads the store does first: the store must be there (its catalogue), and its
// catalogue must open, read-only. Not ok with the reason a person is told when either fails.
Status OpenStoreCatalogue(const Store& store, CatalogueConnection& db);

// How long a scheduled backup waits for a running compaction.
inline constexpr int kScheduledLockWaitSeconds = 30 * 60;

// What every job that writes the store does first: the store must be there (its catalogue), the
// store's job lock must be free, and the catalogue must take a write and, unless the last job left
// it cleanly, pass its quick check. Holds the job lock for its own life, so a job keeps it exactly
// as long as it runs; Finish, the job's last step, brings the safety copy up to date.
class StoreWriteGuard {
  public:
    // The guard of the store of `ctx`. `lockWaitSeconds`: how long to wait for another job's job
    // lock (0: end at once).
    explicit StoreWriteGuard(const EngineContext& ctx, int lockWaitSeconds = 0);
    ~StoreWriteGuard();
    StoreWriteGuard(const StoreWriteGuard&) = delete;
    StoreWriteGuard& operator=(const StoreWriteGuard&) = delete;

    bool ok() const { return exit_ == ExitCode::kOk; }
    // kFailed (no store, lock cannot be made, catalogue damaged or not writable) or kLocked.
    ExitCode exit() const { return exit_; }
    const std::string& reason() const { return reason_; }

    // The job's end: the safety copy brought up to date with what the job changed, and the clean
    // end recorded. The reason when the copy was not written.
    Status Finish(SafetyCopyFigures* figures = nullptr);
    // The end of one part of the job and the start of the next under the same job lock: what the
    // part changed goes into the safety copy and the off-site spool with a generation of its own,
    // so that what follows (an off-site push) finds a catalogue whose generation says what it
    // holds, and its own changes are the next part's. The reason when the copy was not written.
    Status Checkpoint(SafetyCopyFigures* figures = nullptr);
    // The catalogue is as the last writing job (or the last part of this one) left it: nothing
    // wrote it since, so the spool of recorded changes reaches its state.
    bool AsLastJobLeftIt() const { return catalogue_ && catalogue_->ClosedCleanly(); }

  private:
    std::unique_ptr<JobLock> lock_;
    std::unique_ptr<CatalogueJob> catalogue_;
    std::string dbPath_;
    std::string copyPath_;
    std::string statePath_;
    CLogger* log_ = nullptr;
    ExitCode exit_ = ExitCode::kOk;
    std::string reason_;
};

}  // namespace ark
