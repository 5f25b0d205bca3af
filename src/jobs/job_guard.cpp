#include "jobs/job_guard.h"

namespace ark {

StoreWriteGuard::StoreWriteGuard() {
    const Status ready = CheckStoreReady();
    if (!ready) {
        exit_ = ExitCode::kFailed;
        reason_ = ready.message();
        return;
    }
    lock_ = std::make_unique<JobLock>();
    switch (lock_->State()) {
        case LockState::kHeld:
            break;
        case LockState::kBusy:
            exit_ = ExitCode::kLocked;
            reason_ = "another ARK job is using the backup store " + GetBackupPath();
            lock_.reset();
            return;
        case LockState::kError:
            exit_ = ExitCode::kFailed;
            reason_ = "the store's job lock cannot be taken: " + lock_->Reason();
            lock_.reset();
            return;
    }
    const Status writable = CheckCatalogueForWrite();
    if (!writable) {
        exit_ = ExitCode::kFailed;
        reason_ = writable.message();
        lock_.reset();
    }
}

StoreWriteGuard::~StoreWriteGuard() = default;

}  // namespace ark
