#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "jobs/backup_job.h"
#include "platform/exit_codes.h"
#include "platform/status.h"
#include "shell/engine_context.h"

namespace ark {

// What a backup of one source would do, found by reading and digesting its files as the backup
// would (the same filters), without writing anything: no run, no stored copy, no log line.
struct DryRunSource {
    std::string source;
    bool readable = false;  // false: the folder is not there or cannot be read
    // Why the backup would skip the folder although it is there (empty while its last run had
    // files); empty text when it would back it up.
    std::string skipReason;
    std::uint64_t files = 0;        // files the backup would record (empty ones are not recorded)
    std::uint64_t bytes = 0;        // their bytes
    std::uint64_t newContents = 0;  // distinct contents the store does not hold yet
    std::uint64_t newBytes = 0;     // the bytes the backup would store
    std::uint64_t unreadable = 0;   // files (and folders) that could not be read
};

struct DryRunResult {
    Status status;
    ExitCode exit = ExitCode::kOk;  // kProblems when a source or a file could not be read
    std::vector<DryRunSource> sources;
};

// Reads every file of every source of `options` (the store of `ctx` must be there); a content
// stored already, or met before in this dry run, costs nothing. A source the backup would refuse
// (empty while its last run had files, unless `options.acceptChange` names it) is reported skipped
// with the backup's reason. Takes no lock and writes nothing.
DryRunResult RunBackupDryRun(const EngineContext& ctx, const BackupJobOptions& options);

}  // namespace ark
