#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "backup/copy_ahead.h"
#include "backup/digest_ahead.h"
#include "backup/drive_map.h"
#include "backup/mm_timer.h"
#include "catalogue/database.h"
#include "catalogue/stamps.h"
#include "log/error_handler.h"
#include "log/logger.h"
#include "platform/checkpoint.h"
#include "platform/filesystem_identity.h"

namespace ark {

// The events of a backup run, in this order: Start once after the scan, FileProgress after every
// file (skipped ones too), Finish once after the commit of a run that went to its end.
class BackupListener {
  public:
    virtual ~BackupListener() = default;
    virtual void Start(std::int32_t fileCount) = 0;
    // `fileNumber` is the 1-based position of the file just handled; `rate` the average bytes per
    // second since Exec began (0 when no time has passed).
    virtual void FileProgress(std::int32_t fileNumber, float rate) = 0;
    virtual void Finish(double totalBytes) = 0;
};

// The error number of a run that could not go on (catalogue or store failure, see Exec).
inline constexpr std::int32_t kErrBackupRun = 10002;

// How Exec ended: Completed (went to its end and committed), CompletedWithProblems (committed, but
// files of the source could not be backed up: see LostFiles and StoreFull), Cancelled (rolled back
// after a Cancel), SourceMissing (the source folder does not exist, or exists but cannot be read:
// SkipReason says which; nothing written), SourceEmpty
// (the folder holds no file while the newest run of the source had some, as an empty mount point
// would; rolled back, unless SetAcceptEmpty), Failed (the run could not go on: reported through the
// error handler, rolled back, no row left; FailureReason says why).
enum class BackupOutcome { Completed, CompletedWithProblems, Cancelled, SourceMissing, SourceEmpty, Failed };

// A listed file that the run could not back up, and why ("Permission denied", "store full",
// "still changing after three tries", ...). Empty, excluded and vanished files are never lost files.
struct LostFile {
    std::string path;
    std::string reason;
};

// What became of one listed file in a run. The run decides it for each file (HandleFile) and
// records and logs it in one place, so that the rows, the counts and the lost files follow from the
// outcome alone.
struct FileOutcome {
    enum class Kind {
        kStored,              // its content was copied (or moved from the old layout) into the store
        kAlreadyStored,       // its content was in the store already: recorded, not copied
        kEmpty,               // zero length: nothing to store, not recorded
        kGone,                // gone since the scan, or no longer a file with content: nothing lost
        kLost,                // not backed up: `reason` says why
        kStoreFull,           // not backed up: the store's volume has no room left
        kFailedVerification,  // not backed up: its new stored copy did not read back with its digest
        kStillChanging,       // not backed up: its content moved under every copy made of it
        kChanged,             // not final: its content moved under the copy; digested and copied again
    };
    Kind kind = Kind::kGone;
    // Recorded kinds: the content's digest, its stored copy and the file's size.
    std::string md5;
    std::string stored;
    std::int64_t size = 0;
    std::string reason;

    bool Recorded() const { return kind == Kind::kStored || kind == Kind::kAlreadyStored; }
    static FileOutcome Of(Kind kind) { return FileOutcome{kind, {}, {}, 0, {}}; }
    static FileOutcome Lost(std::string reason) {
        return FileOutcome{Kind::kLost, {}, {}, 0, std::move(reason)};
    }
    static FileOutcome StoredAs(Kind kind, std::string md5, std::string stored, std::int64_t size) {
        return FileOutcome{kind, std::move(md5), std::move(stored), size, {}};
    }
};

// The margin a copy must leave free on the store's volume beyond its own size, the copies in flight
// and twice the catalogue with its journal: room for the commit and the catalogue's safety copy.
inline constexpr std::int64_t kStoreSpareBytes = 64ll << 20;

// What one backup run of a source is asked to do: where the store is, what the scan takes and how
// files are read and checked. A backup job fills it once and changes only the source (and what the
// person accepted for it) from one source to the next.
struct BackupRunOptions {
    std::string source;
    // The store's catalogue file and its Files folder.
    std::string catalogue;
    std::string filesFolder;
    // The store's own folder (holding db, Files and Logs): the scan never enters it. Empty: none.
    std::string storeFolder;
    bool includeHidden = false;
    bool includeSystem = false;
    // Blank-separated extension masks, and blank-separated folder names.
    std::string exclude;
    std::string exDirs;
    // For one backup, beside the two above: fnmatch(3) patterns on paths relative to the source,
    // and folder names taken whole (CDriveMap::SetExcludePatterns, AddExcludeDirNames).
    std::vector<std::string> excludePatterns;
    std::vector<std::string> excludeDirNames;
    // "On Backup": every stored copy is read back and compared with its digest.
    bool verify = false;
    // The address the "same digest, different files" message asks the user to send them to.
    std::string supportAddress;
    // Takes an empty source folder as it is even when its newest run had files (the person or the
    // command line said the folder is meant to be empty).
    bool acceptEmpty = false;
    // Takes a suspect change of the source as right: the run, and every earlier suspect run of the
    // source, count as ordinary runs from now on (the person or the command line said so).
    bool acceptChange = false;
    // Reads every file again instead of reusing the digest recorded for a file that is unchanged
    // since the source's previous run ("Re-read unchanged files").
    bool reread = false;
    // How digests are computed ahead of the file loop (threads = 0 computes each in its turn), and
    // whether new contents are copied into the store on the digest helpers (needs digests ahead).
    // What is recorded and logged is the same either way.
    DigestAheadLimits digestAhead = DigestAheadLimits::Default();
    bool copyAhead = true;
    // Reached on the run's own thread between its steps: after each entry the scan examines, each
    // block the run digests or copies itself, each step of a file and after the commit (see
    // Checkpoint). Never on a helper's thread.
    Checkpoint checkpoint;
};

// The backup run of one source folder: scan, digest every file, store each new content once under
// its digest, record every file of the run; one catalogue transaction per run. Its lines go to the
// run log it is given and its failures to the error sink it is given (the job's context), from the
// run's own thread and its helpers alike; both are not owned and outlive it.
class CBackup {
  public:
    CBackup(CLogger& log, CErrHandler& errors);
    ~CBackup();
    CBackup(const CBackup&) = delete;
    CBackup& operator=(const CBackup&) = delete;

    // Not owned; may be null.
    void SetListener(BackupListener* listener) { listener_ = listener; }

    // Runs the backup of `options.source`; the options hold for this run only.
    BackupOutcome Exec(const BackupRunOptions& options);
    // The options of the last (or current) Exec.
    const BackupRunOptions& Options() const { return opt_; }
    // Asks the run to stop after the file in hand; the flag is never cleared.
    void Cancel() { cancel_ = true; }
    bool CancelRequested() const { return cancel_; }

    // What became of the digests computed ahead in the last Exec.
    const DigestAhead::Counts& DigestAheadCounts() const { return digestCounts_; }
    // What became of the copies offered ahead in the last Exec.
    const CopyAhead::Counts& CopyAheadCounts() const { return copyCounts_; }

    // The files of the last Exec whose digest was reused without reading them.
    std::int64_t ReusedDigests() const { return reusedDigests_; }

    // The run state of the last Exec.
    std::int32_t FilesFound() const { return filesFound_; }
    double TotalBytes() const { return totalBytes_; }
    std::int32_t Duplicates() const { return duplicates_; }
    // The files the last Exec recorded in its run (their content found in the store or copied).
    std::int64_t FilesRecorded() const { return filesRecorded_; }
    double DuplicateBytes() const { return duplicateBytes_; }
    // The entries of the last Exec recorded as neither files nor folders (links, FIFOs, sockets,
    // device nodes); they are not among FilesFound.
    std::int32_t OthersFound() const { return othersFound_; }
    // How many entries each of the scan's filters left out in the last Exec.
    const CDriveMap::FilterCounts& Filtered() const { return filtered_; }
    // The files of the last Exec that were listed and not backed up, in list order.
    const std::vector<LostFile>& LostFiles() const { return lostFiles_; }
    // True when the last Exec stopped copying because the store's volume had no room left.
    bool StoreFull() const { return storeFull_; }
    // Why the last Exec ended Failed (empty otherwise).
    const std::string& FailureReason() const { return failureReason_; }
    // Why the last Exec skipped its source ("not accessible", "cannot be read: Permission denied",
    // "empty"...); empty when it did not.
    const std::string& SkipReason() const { return skipReason_; }
    // Why the run of the last Exec is suspect (recorded so; see JudgeSourceChange); empty when it is
    // not, or when its change was accepted (AcceptedChange then says what was accepted).
    const std::string& SuspectReason() const { return suspectReason_; }
    const std::string& AcceptedChange() const { return acceptedChange_; }
    // The number of files of the newest run of the source before the last Exec's own (0: none).
    std::int64_t PreviousFileCount() const { return previousFileCount_; }

    // The stored file name of a digest: digest + ".ARK".
    static std::string GetBackupFileName(const std::string& md5);
    // Where a content is stored below the Files folder: <Files>/<md5[0..1]>/<md5[2..3]>/<name>.
    static std::string CurrentPlace(const std::string& filesFolder, const std::string& md5);
    // Where the older flat layout kept it: <Files>/<name>.
    static std::string LegacyPlace(const std::string& filesFolder, const std::string& md5);

  private:
    struct Run;
    // What the loop knows of a file before handling it (see ExamineFile).
    struct Examined {
        DigestAhead::Found found;
        // The helpers were asked already, so the loop digests a file they left without asking again.
        bool helped = false;
        // `found` holds a digest that belongs to the file's state now.
        bool fromAhead = false;
        // `before` holds the file's stamp, taken before it was read.
        bool stamped = false;
        PathStamp before;
    };

    // The three stages of a run. Scan opens the run's transaction, lists the source and records
    // its folders and other entries; it returns how the run ended when it ends there (an emptied
    // source). CopyFiles digests, stores and records every listed file in list order, with helpers
    // ahead of it; false when a cancel ended it (rolled back). Commit checks the source is still
    // there, judges the run, makes the copies durable and commits.
    BackupOutcome RunSource(Run& run);
    std::optional<BackupOutcome> Scan(Run& run);
    bool CopyFiles(Run& run);
    BackupOutcome Commit(Run& run);
    // The closing lines of a committed run.
    void LogSummary(const Run& run);
    // The helpers that make new contents' copies ahead of the loop, and what the digest helpers do
    // besides digests (reuse, stored sizes, copies).
    std::unique_ptr<CopyAhead> MakeCopyAhead(unsigned writers);
    DigestAheadHooks DigestHooks(Run& run, CopyAhead* copyAhead);

    // The stamp and what a helper found out about the file at list position `idx`.
    Examined ExamineFile(DigestAhead& ahead, const std::string& path, std::int32_t idx);
    // Decides what becomes of the file: digests it (or takes the digest a helper computed or
    // reused), stores its content unless it is there, and tries again when the content moves under
    // the copy. Counts the bytes seen; records, logs as lost and counts nothing else.
    FileOutcome HandleFile(Run& run, DigestAhead& ahead, const std::string& path, std::int32_t idx,
                           const Examined& examined);
    // Records and logs what became of a file: its row, the duplicate counts, a lost file.
    void NoteOutcome(Run& run, const std::string& path, std::int32_t idx, const FileOutcome& outcome);
    // The file's stamp, with the digest it may be trusted with next time (see ExamineFile).
    void RecordFileStamp(Run& run, const std::string& path, Examined& examined, const FileOutcome& outcome);
    // Starts reading the stamps of the source's previous run into `run.previous`; the answer is
    // whether that worked.
    std::future<bool> LoadPreviousStamps(Run& run) const;
    // Starts reading what the judgement needs of the source's earlier runs (Run::history).
    std::future<bool> ReadHistory(Run& run) const;
    // The digest recorded by the source's previous run for `path` when the file is unchanged since
    // (stamp `now`) and its stored copy is there with that size; empty text otherwise. Safe on the
    // digest helpers: it reads only the previous stamps and the store.
    // `storedInPlace`, when given, is set when the copy is at its current place (not the legacy one).
    std::string ReusableDigest(const std::string& path, const PathStamp& now,
                               bool* storedInPlace = nullptr) const;
    // Records the stamps of the run's folders.
    void RecordFolderStamps(Run& run, const CDriveMap& map);
    // Records the stamps of the run's other entries (links with their targets, FIFOs, sockets,
    // device nodes), none of them opened.
    void RecordOtherStamps(Run& run, const CDriveMap& map);
    // Records the names of the owners and groups the run's stamps hold.
    void RecordOwnerNames(Run& run);
    // Stores the content of `path` (digest `md5`, `size` bytes) unless it is there.
    // `storedSize` >= 0: the stored copy is known to be at its current place with that size.
    FileOutcome StoreContent(Run& run, const std::string& path, const std::string& md5, std::int64_t size,
                             std::int64_t storedSize = -1);
    // Whether the stored copy at `current` has the size of the file (`storedSize` < 0: not known
    // yet); when not, the two are reported as different contents under one digest.
    bool SameSizeAsStored(const std::string& path, const std::string& current, std::int64_t size,
                          std::int64_t storedSize);
    // Makes the stored copy of a content not in its place: moved from the old layout, or copied
    // from `path`. `setAside`: where a damaged copy of it was put (empty: none).
    FileOutcome MakeStoredCopy(Run& run, const std::string& path, const std::string& md5, std::int64_t size,
                               const std::string& setAside);
    // "On Backup": true when verification is off or the stored copy holds its digest; otherwise the
    // copy is deleted.
    bool PassesVerification(const std::string& path, const std::string& current,
                            const std::function<bool()>& copyHoldsItsDigest);
    // Hands a recorded file's row to the row writer.
    void Record(Run& run, const std::string& path, const FileOutcome& outcome);
    // A file whose content a helper copied ahead, with the steps and lines of a copy made in turn.
    FileOutcome RecordCopyMadeAhead(Run& run, const std::string& path, const std::string& md5,
                                    std::int64_t size, bool verifyFailed);
    // Deletes a stored copy the run made and must not keep, and remembers it: a helper may have
    // seen it in place before it went.
    void RemoveStoredCopy(const std::string& current);
    // Whether the source has a run in the catalogue besides run `bid`.
    // Judges the run against the newest good run of its source and records the verdict with the
    // file system the source lay on (`run.volume`).
    void JudgeChange(Run& run);
    // Takes the run's file names into the names index, inside the run's transaction.
    void IndexFileNames();
    bool HasEarlierRun(std::int32_t bid);
    // The number of file rows of the newest other run of the source.
    std::int64_t PreviousRunFileCount(std::int32_t bid);
    // Logs and keeps a listed file that is not backed up.
    void Lose(const std::string& path, std::string reason);
    // Ends the run (RunFailure) when the store's Files folder or catalogue has gone.
    void CheckStoreIsThere() const;
    // True when a new copy of `size` bytes leaves the store the room it needs.
    bool RoomFor(std::int64_t size) const;
    // Names the step in hand for the error report ("Calculate MD5 signature", ...).
    void Step(const char* text) const;
    // Whether a line of `level` would be written: the per-file lines are Advanced and Trace, and a
    // run at Basic must not pay a string per file for them.
    bool Logs(int level) const;
    // Makes the digest's two folders below the Files folder; 0, or the errno of the failure.
    int MakeDigestFolders(const std::string& md5) const;
    // Stops further copies (logging "Store full" once) and loses `path`.
    void NoteStoreFull(const std::string& path);

    CLogger& log_;
    CErrHandler& errors_;
    BackupListener* listener_ = nullptr;
    BackupRunOptions opt_;
    bool cancel_ = false;
    std::string suspectReason_, acceptedChange_;
    std::string skipReason_;
    std::int64_t filesRecorded_ = 0;

    std::int32_t filesFound_ = 0;
    std::int32_t othersFound_ = 0;
    CDriveMap::FilterCounts filtered_;
    double totalBytes_ = 0;
    std::int32_t duplicates_ = 0;
    double duplicateBytes_ = 0;
    std::vector<LostFile> lostFiles_;
    bool storeFull_ = false;
    std::string failureReason_;
    std::int64_t previousFileCount_ = 0;
    // Bytes of copies being written ahead of the file in hand (none while copies are made in turn).
    std::int64_t inFlightBytes_ = 0;

    CopyAhead::Counts copyCounts_;
    std::int64_t reusedDigests_ = 0;
    // During RunSource only: the copies made ahead (null when copies are made in turn) and the
    // stamps of the source's previous run (null when digests are not reused).
    CopyAhead* copyAhead_ = nullptr;
    const PreviousStamps* previous_ = nullptr;

    DigestAhead::Counts digestCounts_;
    // The places of the stored copies this run removed (see RemoveStoredCopy).
    std::unordered_set<std::string> removedStored_;

    CMMTimer timer_;
    std::unique_ptr<CDatabase> db_;
};

}  // namespace ark
