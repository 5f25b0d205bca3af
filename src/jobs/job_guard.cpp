/*
 * Takes the store's job lock for a job and keeps the catalogue's safety copy in step with what
 * that job writes. The guard's constructor checks the store, takes the lock, then starts a
 * CatalogueJob and tests the catalogue for writing; a failure leaves an exit code and reason to be
 * read before any work. Finish ends the CatalogueJob, while Checkpoint ends it and starts another.
 * The lock outlives both calls and goes with the guard.
 */
#include "jobs/job_guard.h"

#include <chrono>
#include <thread>

#include "catalogue/changeset.h"
#include "log/logger.h"

namespace ark {

ExitCode AcquireJobLock(const EngineContext& ctx, std::unique_ptr<JobLock>& lock, std::string& reason,
                        int waitSeconds) {
    const Store& store = ctx.store;
    lock = std::make_unique<JobLock>(store);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
    bool said = false;
    while (lock->State() == LockState::kBusy && std::chrono::steady_clock::now() < until) {
        if (!said) {
            // Rounds up to whole minutes, so the stated wait is not shorter than the real one: 60
            // seconds gives 1, 61 gives 2.
            const int minutes = (waitSeconds + 59) / 60;
            ctx.log.Log(kLogBasic,
                        "Another ARK job is using the backup store: waiting for it to finish (at most " +
                            (minutes == 1 ? std::string("1 minute") : std::to_string(minutes) + " minutes") +
                            ")");
            said = true;
        }
        // The busy attempt is destroyed before the pause, so no old JobLock exists while the next
        // one is made.
        lock.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        lock = std::make_unique<JobLock>(store);
    }
    switch (lock->State()) {
        case LockState::kHeld:
            return ExitCode::kOk;
        case LockState::kBusy:
            reason = "another ARK job is using the backup store " + store.Folder();
            lock.reset();
            return ExitCode::kLocked;
        case LockState::kError:
            reason = "the store's job lock cannot be taken: " + lock->Reason();
            lock.reset();
            return ExitCode::kFailed;
    }
    lock.reset();
    return ExitCode::kFailed;
}

Status OpenStoreCatalogue(const Store& store, CatalogueConnection& db) {
    if (Status ready = store.CheckReady(); !ready)
        return ready;
    return db.Open(store.CataloguePath(), CatalogueConnection::Mode::kReadOnly);
}

StoreWriteGuard::StoreWriteGuard(const EngineContext& ctx, int lockWaitSeconds) {
    const Store& store = ctx.store;
    const Status ready = store.CheckReady();
    if (!ready) {
        exit_ = ExitCode::kFailed;
        reason_ = ready.message();
        return;
    }
    exit_ = AcquireJobLock(ctx, lock_, reason_, lockWaitSeconds);
    if (exit_ != ExitCode::kOk)
        return;
    dbPath_ = store.CataloguePath();
    copyPath_ = store.SafetyCopyPath();
    statePath_ = store.JobStatePath();
    log_ = &ctx.log;
    // Made before the write check because ClosedCleanly decides that check's second argument.
    catalogue_ = std::make_unique<CatalogueJob>(dbPath_, copyPath_, statePath_, *log_);
    Status writable = store.CheckCatalogueForWrite(kCatalogueBusyWaitMs, !catalogue_->ClosedCleanly());
    // A catalogue put back from its safety copy gets the indexes the copy leaves out.
    if (writable)
        if (Status indexed = RestoreLeftOutIndexes(store.CataloguePath()); !indexed)
            writable = Status::Error("The catalogue " + store.CataloguePath() + " cannot be used (" +
                                     indexed.message() + "); nothing was written.");
    // The catalogue job goes before the lock, so it is never torn down after another job could
    // have taken the store.
    if (!writable) {
        exit_ = ExitCode::kFailed;
        reason_ = writable.message();
        catalogue_.reset();
        lock_.reset();
    }
}

StoreWriteGuard::~StoreWriteGuard() = default;

Status StoreWriteGuard::Finish(SafetyCopyFigures* figures) {
    if (!catalogue_)
        return Status::Error("the job did not start");
    const Status copied = catalogue_->Finish(figures);
    catalogue_.reset();
    return copied;
}

// A new CatalogueJob starts even when the copy failed, so the job can go on and a later Finish
// still works.
Status StoreWriteGuard::Checkpoint(SafetyCopyFigures* figures) {
    if (!catalogue_)
        return Status::Error("the job did not start");
    const Status copied = catalogue_->Finish(figures);
    catalogue_ = std::make_unique<CatalogueJob>(dbPath_, copyPath_, statePath_, *log_);
    return copied;
}

}  // namespace ark
