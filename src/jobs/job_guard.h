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

  private:
    std::unique_ptr<JobLock> lock_;
    std::unique_ptr<CatalogueJob> catalogue_;
    ExitCode exit_ = ExitCode::kOk;
    std::string reason_;
};

}  // namespace ark
