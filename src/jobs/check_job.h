#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "catalogue/setting_keys.h"
#include "platform/exit_codes.h"
#include "platform/status.h"
#include "shell/engine_context.h"

namespace ark {

// A check of the store: every digest the catalogue records has a stored copy of the recorded size;
// with readData the copies are read and their digests compared with their names.
struct CheckJobOptions {
    bool readData = false;
    // With readData: the share of the digest space read by this run, 1 to 100. Below 100 each run
    // reads the slice after the one before (the cursor is kept in Setup as CheckCursor), so
    // repeated runs cover the whole store.
    int percent = 100;
    // Store a damaged or missing copy again from a source file that still has its content.
    bool repair = false;
    // Reading threads; 0 for one per core.
    unsigned threads = 0;
};

// One stored copy found damaged or missing, with everything that needs it.
struct DamagedCopy {
    std::string digest;
    std::string problem;  // "missing", "size 12, recorded 34", "content differs"
    std::string place;    // where the copy lies; empty when missing
    std::vector<std::pair<std::int32_t, std::string>> neededBy;  // (run, decoded path)
    bool repaired = false;
    std::string repairNote;  // what the repair did or why it could not
};

struct CheckJobResult {
    // Not ok: the check could not run (no store, damaged catalogue, lock held for a repair).
    Status status;
    ExitCode exit = ExitCode::kOk;
    std::size_t digests = 0;  // distinct digests the catalogue records
    std::size_t read = 0;     // stored copies read
    std::uint64_t bytesRead = 0;
    // With a partial read: the slice of digest prefixes read, as four hexadecimal digits each
    // (first included, end excluded, wrapping at ffff).
    std::string sliceFirst, sliceEnd;
    std::vector<DamagedCopy> damaged;
    // Something went wrong beside the copies (the cursor could not be kept).
    std::vector<std::string> notes;
};

// What the caller sees of a running check.
class CheckJobListener {
  public:
    virtual ~CheckJobListener() = default;
    // Now and then while copies are read: copies and bytes read so far, of how many.
    virtual void Progress(std::size_t /*done*/, std::size_t /*total*/, std::uint64_t /*bytes*/) {}
};

// Runs the check on the store of `ctx`. The catalogue's quick check runs first. Read-only but for
// the cursor of a partial read and, with repair, the store's Files folder (then under the job lock).
// Exit 3 when a copy is damaged or missing and not repaired, 4 when a repair finds the lock held,
// 1 when the check could not run.
CheckJobResult RunCheckJob(const EngineContext& ctx, const CheckJobOptions& options,
                           CheckJobListener* listener = nullptr);

}  // namespace ark
