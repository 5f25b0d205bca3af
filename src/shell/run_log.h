#pragma once

#include "shell/engine_context.h"

namespace ark {

// Points the context's run log at its store's Logs/ARK-yyyymmdd.LOG (today's date), sets level 1,
// starts it and writes a blank line and "ARK 1.1.3 Started". A missing Logs folder leaves the log
// closed until the next start; a log that cannot be opened in an existing Logs folder is said on
// standard error.
void StartRunLog(const EngineContext& ctx);

}  // namespace ark
