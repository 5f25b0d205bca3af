#pragma once

#include "restore/restorer.h"
#include "shell/engine_context.h"

namespace ark {

// Restores the files of `options.run` of the context's store through a Restorer
// (temporary file, check, rename, durability, confinement below the destination), holding the
// store's job lock throughout. A long
// restore copies several files at once on helper threads; the listener, the run log and the error
// report still hear of each file on the calling thread, in the planned order. Exit 3
// when any file failed or the walk was cancelled, 4 when another job holds the lock, 1 when the job
// could not start.
RestoreJobResult RunRestoreJob(const EngineContext& context, const RestoreJobOptions& options,
                               RestoreJobListener* listener = nullptr);

}  // namespace ark
