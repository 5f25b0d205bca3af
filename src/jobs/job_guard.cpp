#include "jobs/job_guard.h"

namespace ark {

ExitCode AcquireJobLock(std::unique_ptr<JobLock>& lock, std::string& reason) {
    lock = std::make_unique<JobLock>();
    switch (lock->State()) {
        case LockState::kHeld:
            return ExitCode::kOk;
        case LockState::kBusy:
            reason = "another ARK job is using the backup store " + GetBackupPath();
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

StoreWriteGuard::StoreWriteGuard() {
    const Status ready = CheckStoreReady();
    if (!ready) {
        exit_ = ExitCode::kFailed;
        reason_ = ready.message();
        return;
    }
    exit_ = AcquireJobLock(lock_, reason_);
    if (exit_ != ExitCode::kOk)
        return;
    catalogue_ = std::make_unique<CatalogueJob>(GetDBPath(), SafetyCopyPath(), JobStatePath());
    const Status writable = CheckCatalogueForWrite(kCatalogueWaitMs, !catalogue_->ClosedCleanly());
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

}  // namespace ark
