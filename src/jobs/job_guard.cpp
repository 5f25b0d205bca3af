#include "jobs/job_guard.h"

#include "files/fs_common.h"
#include "shell/store.h"

namespace ark {

bool StoreRecognised() {
    return BackupDriveReady() && FSFileExists(GetDBPath());
}

StoreWriteGuard::StoreWriteGuard() {
    if (!StoreRecognised()) {
        exit_ = ExitCode::kFailed;
        reason_ = "the backup store " + GetBackupPath() + " is not available";
        return;
    }
    lock_ = std::make_unique<InstanceLock>(GetBackupPath() + "/db/job.lock");
    if (!lock_->Acquired()) {
        exit_ = ExitCode::kLocked;
        reason_ = "another ARK job is using the backup store " + GetBackupPath();
        lock_.reset();
        return;
    }
}

StoreWriteGuard::~StoreWriteGuard() = default;

}  // namespace ark
