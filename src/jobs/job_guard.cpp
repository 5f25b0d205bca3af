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
    const Status writable = CheckCatalogueForWrite();
    if (!writable) {
        exit_ = ExitCode::kFailed;
        reason_ = writable.message();
        lock_.reset();
    }
}

StoreWriteGuard::~StoreWriteGuard() = default;

}  // namespace ark
