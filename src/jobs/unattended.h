#pragma once

#include <string>
#include <vector>

#include "jobs/backup_job.h"
#include "platform/exit_codes.h"
#include "platform/status.h"
#include "shell/engine_context.h"
#include "shell/store.h"

namespace ark {

// The options of a backup command as the store's Setup options and source list give them: what the
// window's controls show after loading them, so that a backup without the window does exactly what
// a click on "Backup" does.
//
// The Setup rows and the source list are read in one go, waiting up to `waitMs` for another
// program's lock; a catalogue that cannot be read is an error naming it, never an empty source list
// or default options (a backup of nothing that reports success).
Status LoadBackupOptionsFromStore(const Store& store, BackupJobOptions& options,
                                  int waitMs = kCatalogueBusyWaitMs);

// The sources of the store's Sources table, sorted as the window lists them; the catalogue's
// error when they cannot be read.
Status ReadStoredSources(const Store& store, std::vector<std::string>& sources);

// Applies the stored log level (Setup key "Log") to the run log.
void ApplyStoredLogLevel(const EngineContext& ctx);

// The unattended run of the command-line words ("backup", "compact"; any other word is named on
// standard error and ends the run with exit 2 once the known words ran), with its
// checks first: no backup path or no store ends it at once. Writes a line on standard error for
// every reason it did not do everything asked (the first of them also in `reason`, when given).
// Never shows anything that waits for a person.
ExitCode RunUnattendedWords(const EngineContext& ctx, const std::vector<std::string>& words,
                            std::string* reason = nullptr);

}  // namespace ark
