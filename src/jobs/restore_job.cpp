/*
 * Takes a restore through catalogue, destination check and job lock in turn; the first that fails
 * ends the job before the restorer runs.
 */
#include "jobs/restore_job.h"

#include <memory>
#include <utility>

#include "jobs/job_guard.h"
#include "platform/instance_lock.h"
#include "shell/store.h"

namespace ark {

RestoreJobResult RunRestoreJob(const EngineContext& context, const RestoreJobOptions& options,
                               RestoreJobListener* listener) {
    // Stands in for a null listener, and is declared before the restorer so that it outlives it.
    RestoreJobListener quiet;
    RestoreJobResult result;
    auto fail = [&](ExitCode code, Status why) {
        result.exit = code;
        result.status = std::move(why);
        return result;
    };

    CatalogueConnection db;
    if (Status opened = OpenStoreCatalogue(context.store, db); !opened)
        return fail(ExitCode::kFailed, std::move(opened));
    Restorer restorer(options, context, listener ? *listener : quiet);
    if (Status target = restorer.CheckTarget(); !target)
        return fail(ExitCode::kFailed, std::move(target));
    // Taken after the checks, so a bad destination gives kFailed even while another job holds the
    // lock; released only once Run has returned.
    std::unique_ptr<JobLock> lock;
    std::string why;
    if (const ExitCode locked = AcquireJobLock(context, lock, why); locked != ExitCode::kOk)
        return fail(locked, Status::Error(why));
    return restorer.Run(db);
}

}  // namespace ark
