#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "backup/copy_ahead.h"
#include "backup/digest_ahead.h"
#include "backup/drive_map.h"
#include "backup/mm_timer.h"
#include "catalogue/database.h"
#include "catalogue/stamps.h"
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

// The margin a copy must leave free on the store's volume beyond its own size, the copies in flight
// and twice the catalogue with its journal: room for the commit and the catalogue's safety copy.
inline constexpr std::int64_t kStoreSpareBytes = 64ll << 20;

// The backup run of one source folder: scan, digest every file, store each new content once under
// its digest, record every file of the run; one catalogue transaction per run.
class CBackup {
  public:
    CBackup();
    ~CBackup();
    CBackup(const CBackup&) = delete;
    CBackup& operator=(const CBackup&) = delete;

    // Not owned; may be null.
    void SetListener(BackupListener* listener) { listener_ = listener; }

    void SetSource(const std::string& source) { source_ = source; }
    const std::string& Source() const { return source_; }
    void SetBackupDB(const std::string& path) { backupDb_ = path; }
    const std::string& BackupDB() const { return backupDb_; }
    // The store's Files folder.
    void SetBackupPath(const std::string& path) { backupPath_ = path; }
    const std::string& BackupPath() const { return backupPath_; }
    // The store's own folder (holding db, Files and Logs): the scan never enters it. Empty: none.
    void SetStoreFolder(const std::string& path) { storeFolder_ = path; }
    void SetIncludeHidden(bool on) { includeHidden_ = on; }
    bool IncludeHidden() const { return includeHidden_; }
    void SetIncludeSystem(bool on) { includeSystem_ = on; }
    bool IncludeSystem() const { return includeSystem_; }
    // Blank-separated extension masks.
    void SetExclude(const std::string& masks) { exclude_ = masks; }
    // Blank-separated folder names.
    void SetExDirs(const std::string& names) { exDirs_ = names; }
    // For one backup, beside the two above: fnmatch(3) patterns on paths relative to the source,
    // and folder names taken whole (CDriveMap::SetExcludePatterns, AddExcludeDirNames).
    void SetExcludePatterns(const std::vector<std::string>& patterns) { excludePatterns_ = patterns; }
    void SetExcludeDirNames(const std::vector<std::string>& names) { excludeDirNames_ = names; }
    void SetVerify(bool on) { verify_ = on; }
    bool Verify() const { return verify_; }
    // The address the "same digest, different files" message asks the user to send them to.
    void SetSupportAddress(const std::string& address) { supportAddress_ = address; }
    // Takes an empty source folder as it is even when its newest run had files (the person or the
    // command line said the folder is meant to be empty).
    void SetAcceptEmpty(bool on) { acceptEmpty_ = on; }
    bool AcceptEmpty() const { return acceptEmpty_; }
    // Takes a suspect change of the source as right: the run, and every earlier suspect run of the
    // source, count as ordinary runs from now on (the person or the command line said so).
    void SetAcceptChange(bool on) { acceptChange_ = on; }
    bool AcceptChange() const { return acceptChange_; }

    BackupOutcome Exec();
    // Asks the run to stop after the file in hand; the flag is never cleared.
    void Cancel() { cancel_ = true; }
    bool CancelRequested() const { return cancel_; }

    // How digests are computed ahead of the file loop (DigestAheadLimits::Default() unless set;
    // threads = 0 computes each in its turn). What is recorded and logged is the same either way.
    void SetDigestAhead(const DigestAheadLimits& limits) { digestAhead_ = limits; }
    // What became of the digests computed ahead in the last Exec.
    const DigestAhead::Counts& DigestAheadCounts() const { return digestCounts_; }
    // Whether new contents are copied into the store on the digest helpers, ahead of the loop (on
    // unless set off; needs digests ahead). What is recorded and logged is the same either way.
    void SetCopyAhead(bool on) { copyAheadOn_ = on; }
    // What became of the copies offered ahead in the last Exec.
    const CopyAhead::Counts& CopyAheadCounts() const { return copyCounts_; }

    // Reads every file again instead of reusing the digest recorded for a file that is unchanged
    // since the source's previous run ("Re-read unchanged files"; off: digests are reused).
    void SetReread(bool on) { reread_ = on; }
    bool Reread() const { return reread_; }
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
    // What became of one try at a file: done with (recorded, skipped or lost), or its content moved
    // under the copy and it is to be digested and copied again.
    enum class Attempt { kDone, kChanged };

    BackupOutcome RunSource(Run& run);
    // Handles the file at cursor position `idx`: records it when its content is in the store, and
    // notes it as lost when an error keeps it out.
    void HandleFile(Run& run, DigestAhead& ahead, const std::string& path, std::int32_t idx);
    // `found`: what a helper found out (its digest belongs to the file's state now); `askedAhead`:
    // the helpers were asked already, so the loop digests a file they left without asking again.
    void HandleFileInTurn(Run& run, DigestAhead& ahead, const std::string& path, std::int32_t idx,
                          const PathStamp* before, const DigestAhead::Found* found, bool askedAhead);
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
    // Stores the content of `path` (digest `md5`, `size` bytes) unless it is there, and records it.
    // `storedSize` >= 0: the stored copy is known to be at its current place with that size.
    Attempt StoreContent(Run& run, const std::string& path, std::int32_t idx, const std::string& md5,
                         std::int64_t size, std::int64_t storedSize = -1);
    // Records `path` (content `md5` stored at `current`) as a file of the run.
    // "On Backup": true when verification is off or the stored copy holds its digest; otherwise the
    // copy is deleted and the file lost ("failed verification").
    bool PassesVerification(const std::string& path, const std::string& current,
                            const std::function<bool()>& copyHoldsItsDigest);
    void Record(Run& run, const std::string& path, const std::string& md5, const std::string& current,
                std::int64_t size);
    // Records a file whose content a helper copied ahead, with the lines of a copy made in turn.
    Attempt RecordCopyMadeAhead(Run& run, const std::string& path, const std::string& md5, std::int64_t size,
                                bool verifyFailed);
    // Deletes a stored copy the run made and must not keep, and remembers it: a helper may have
    // seen it in place before it went.
    void RemoveStoredCopy(const std::string& current);
    // Whether the source has a run in the catalogue besides run `bid`.
    // Judges the run against the newest good run of its source and records the verdict with the
    // file system the source lay on (`volume`).
    void JudgeChange(std::int32_t bid, const FileSystemIdentity& volume);
    bool HasEarlierRun(std::int32_t bid);
    // The number of file rows of the newest other run of the source.
    std::int64_t PreviousRunFileCount(std::int32_t bid);
    // Logs and keeps a listed file that is not backed up.
    void Lose(const std::string& path, std::string reason);
    // Ends the run (RunFailure) when the store's Files folder or catalogue has gone.
    void CheckStoreIsThere() const;
    // True when a new copy of `size` bytes leaves the store the room it needs.
    bool RoomFor(std::int64_t size) const;
    // Makes the digest's two folders below the Files folder; 0, or the errno of the failure.
    int MakeDigestFolders(const std::string& md5) const;
    // Stops further copies (logging "Store full" once) and loses `path`.
    void NoteStoreFull(const std::string& path);

    BackupListener* listener_ = nullptr;
    std::string source_, backupDb_, backupPath_, exclude_, exDirs_, supportAddress_;
    std::vector<std::string> excludePatterns_, excludeDirNames_;
    std::string storeFolder_;
    bool includeHidden_ = false;
    bool includeSystem_ = false;
    bool verify_ = false;
    bool cancel_ = false;
    bool acceptEmpty_ = false;
    bool acceptChange_ = false;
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

    bool copyAheadOn_ = true;
    CopyAhead::Counts copyCounts_;
    bool reread_ = false;
    std::int64_t reusedDigests_ = 0;
    // During RunSource only: the copies made ahead (null when copies are made in turn), the stamps
    // of the source's previous run (null when digests are not reused) and the digest recorded for
    // the file in hand (empty when it was not recorded).
    CopyAhead* copyAhead_ = nullptr;
    const PreviousStamps* previous_ = nullptr;
    std::string recordedMd5_;

    DigestAheadLimits digestAhead_ = DigestAheadLimits::Default();
    DigestAhead::Counts digestCounts_;
    // The places of the stored copies this run removed (see RemoveStoredCopy).
    std::unordered_set<std::string> removedStored_;

    CMMTimer timer_;
    std::unique_ptr<CDatabase> db_;
};

}  // namespace ark
