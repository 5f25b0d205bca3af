#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "catalogue/stamps.h"
#include "catalogue/statement.h"
#include "platform/exit_codes.h"
#include "platform/status.h"
#include "restore/confinement.h"
#include "restore/entry_stamps.h"
#include "restore/restore_plan.h"
#include "shell/engine_context.h"
#include "shell/store.h"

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

// The overwrite rule for an entry that exists at a restore's place: the reason it is kept, or
// nothing when the restore replaces it. The backed-up file is at least as old as its run, so with
// "if newer" a file changed since the run is the newer one. Files, empty files, links and special
// entries all ask this one rule.
std::optional<std::string> KeepExisting(OverwritePolicy policy, const struct stat& existing,
                                        const std::optional<std::time_t>& runDate);

class RestoreSession;
struct InFlight;
class CopyPool;

// One restore of files of one run, from its plan to its end: which files, empty files, folders,
// links and special entries of the run the options ask for; where each goes and whether it stays
// inside the destination (confinement); what happens to what is already there (the overwrite
// rule); the copies, made on helper threads ahead of their reports; what the stamps recorded
// beyond the content; durability at the end. The listener, the run log and the error report hear
// of every entry on the calling thread, in the planned order. The caller holds the store's job lock.
class Restorer {
  public:
    // `ctx.store`: where the run's stored copies and catalogue lie; nothing is restored inside it,
    // and its catalogue's owner says whether the stamps may grant rights. Every line and failure
    // goes to the context's log and error sink.
    Restorer(const RestoreJobOptions& options, const EngineContext& ctx, RestoreJobListener& listener);
    ~Restorer();
    Restorer(const Restorer&) = delete;
    Restorer& operator=(const Restorer&) = delete;

    // What can be judged before the catalogue is read: one target given, a destination that is a
    // folder (or nothing yet) and lies outside the store.
    Status CheckTarget();

    // Reads the run's plan from `db` and restores it. Not ok in the result's status (exit 1) when
    // the restore could not start: no such run, an unreadable catalogue, a source inside the
    // store, a path of the options unknown when the options say that ends the job.
    RestoreJobResult Run(CatalogueConnection& db);

  private:
    Status Plan(CatalogueConnection& db);
    void ReportUnknownPaths();
    // The files with stored copies, through a window of admitted files and the copy pool.
    void RestoreFiles();
    // The part of a file's restore before its copy, in the planned order.
    void Admit(const PlannedFile& file, InFlight& entry);
    // The part after the copy, in the planned order: what the run log, the error report, the
    // listener and the counts hear of the file.
    void Report(InFlight& entry);
    void RestoreEmptyFiles();
    void RestoreOtherEntries();
    void RestoreFolders();
    void Finish();
    // No further file is admitted: cancelled, or the store has gone.
    void Stop();

    // Where a stamped path of the run goes, under the same confinement as the files; nullopt when
    // it would leave the destination.
    std::optional<std::string> StampedPlace(const std::string& path) const;
    // As StampedPlace for an entry that is never followed (links, special entries).
    std::optional<std::string> EntryPlace(const std::string& path) const;
    const EntryDetail* DetailOf(const std::string& path) const;
    void Failed(const std::string& path, const std::string& destination, const std::string& reason,
                std::uint64_t bytes);
    void Skipped(const std::string& path, const std::string& destination, const std::string& reason,
                 std::uint64_t bytes);
    void Restored(const std::string& path, const std::string& destination, std::uint64_t bytes);
    bool Cancelled();

    const RestoreJobOptions& options_;
    EngineContext ctx_;
    Store store_;
    RestoreJobListener& events_;
    RestoreJobResult result_;

    Confinement confinement_;
    std::string source_;  // the run's source folder, as recorded
    std::string target_;  // the folder the run's source stands for: the destination, or the source
    std::optional<std::time_t> runDate_;

    std::vector<PlannedFile> files_;
    std::vector<std::string> unknown_;  // paths of the options that name nothing of the run
    std::map<std::string, PathStamp> stamps_;
    std::map<std::string, EntryDetail> details_;
    std::vector<std::string> emptyFiles_, folders_, others_;
    std::unique_ptr<StampApplier> stampApplier_;

    std::unique_ptr<RestoreSession> session_;
    CopyPool* pool_ = nullptr;  // while RestoreFiles runs one (it owns it, after its window)
    bool stopped_ = false;
    // The first planned name of each file with several (device, inode -> decoded path), and where
    // each file that was restored went (decoded path -> destination).
    std::map<std::pair<std::int64_t, std::int64_t>, std::string> linkGroups_;
    std::map<std::string, std::string> restoredAt_;
    bool madeNew_ = false;  // an empty file, entry or folder was made: the volume is synced at the end
};

}  // namespace ark
