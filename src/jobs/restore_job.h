#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/exit_codes.h"
#include "platform/status.h"

namespace ark {

// What a restore does with a file that already exists where a restored one would go. arkctl keeps
// it unless told otherwise; the window asks once before a restore to the recorded places and then
// replaces, and replaces without asking below a chosen folder.
enum class OverwritePolicy {
    kNever,    // keep it; the restored file is skipped
    kAlways,   // replace it
    kIfNewer,  // replace it only when it was last changed before the run that holds the backed-up one
};

// A restore of files of one run, as the window's restore commands and arkctl restore ask for it.
struct RestoreJobOptions {
    std::int32_t run = 0;
    // Stored-form paths of the run: a file's key (Files.file) restores that file, a folder's path
    // every file below it, in the order given. Empty: every file of the run.
    std::vector<std::string> paths;
    // Stored-form folder paths whose empty files and empty folders come back too (from the run's
    // stamps), without restoring their other files: what a tree of checked files and folders asks.
    std::vector<std::string> emptyEntriesBelow;
    // The folder below which the files are written, keeping their places below the run's source.
    std::string destination;
    // Write each file to the place it was backed up from (then `destination` stays empty).
    bool inPlace = false;
    OverwritePolicy overwrite = OverwritePolicy::kNever;
    // Check each restored file's digest against the stored copy's before it is put in place (the
    // listener's VerifyFile may change it per file).
    bool verify = false;
    // Restore owners, set-user-id and set-group-id bits and device nodes (when run as root) even from
    // a store whose catalogue is not owned by root or is writable by others (arkctl --same-owner).
    bool sameOwner = false;
    // A path of `paths` that names nothing of the run ends the job before anything is written (exit
    // 1), as a listing of that path would; off, such a path counts as a file that failed.
    bool unknownPathsFail = false;
    // How many files are copied at once on helper threads; 0: one per usable processor, or two when
    // the store or the destination is on a disk that seeks.
    unsigned writers = 0;
};

// How one file of a restore ended.
enum class RestoreOutcome { kRestored, kSkipped, kFailed };

// What the caller sees of a running restore. Every method has a do-nothing default.
class RestoreJobListener {
  public:
    virtual ~RestoreJobListener() = default;
    // The files the job will walk and their recorded bytes, before the first one.
    virtual void Started(std::size_t /*files*/, std::uint64_t /*bytes*/) {}
    // After each file: its decoded source path, where it went, how it ended and, when it failed or
    // was skipped, why.
    virtual void FileDone(const std::string& /*path*/, const std::string& /*destination*/,
                          RestoreOutcome /*outcome*/, const std::string& /*reason*/,
                          std::uint64_t /*bytes*/) {}
    // Asked between files; true ends the walk before the next file.
    virtual bool CancelRequested() { return false; }
    // Asked before each file is copied, with the options' `verify`: whether that file is checked.
    // The window reads its "On Restore" box here, so a change during a restore applies from the
    // next file on.
    virtual bool VerifyFile(bool verify) { return verify; }
};

struct RestoreJobResult {
    // Not ok: the job did not start (no store, no such run, a bad destination, the lock held).
    Status status;
    ExitCode exit = ExitCode::kOk;
    std::size_t restored = 0, skipped = 0, failed = 0;
    // Decoded source paths of the files that could not be restored, in the order met.
    std::vector<std::string> failedPaths;
    // Those of `failedPaths` whose stored copy no longer holds the recorded content.
    std::vector<std::string> failedVerification;
    bool cancelled = false;
    // False when the restored files could not be made durable at the end (a failed volume sync).
    bool durable = true;
    // Run by another user than root: the recorded owners of restored entries could not be given
    // back (said once at the end).
    bool ownersNotRestored = false;
    // Run as root from a store that is not root's own (without sameOwner): owners, set-user-id and
    // set-group-id bits and device nodes were left out (said once at the end).
    bool privilegedDropped = false;
    // Set when the restore stopped before its end because the store went away (exit 1); the files
    // not reached are neither counted nor listed.
    std::string stopReason;
};

// Restores the files of `options.run` through the restore engine (temporary file, check, rename,
// durability, confinement below the destination), holding the store's job lock throughout. A long
// restore copies several files at once on helper threads; the listener, the run log and the error
// report still hear of each file on the calling thread, in the planned order. Exit 3
// when any file failed or the walk was cancelled, 4 when another job holds the lock, 1 when the job
// could not start.
RestoreJobResult RunRestoreJob(const RestoreJobOptions& options, RestoreJobListener* listener = nullptr);

}  // namespace ark
