#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "backup/digest_ahead.h"
#include "backup/mm_timer.h"
#include "catalogue/database.h"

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

// How Exec ended: Completed (went to its end and committed), Cancelled (rolled back after a Cancel),
// SourceMissing (the source folder does not exist; nothing written), Failed (an unexpected error,
// reported through the error handler; the run was rolled back and left no row).
enum class BackupOutcome { Completed, Cancelled, SourceMissing, Failed };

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
    void SetVerify(bool on) { verify_ = on; }
    bool Verify() const { return verify_; }
    // The address the "same digest, different files" message asks the user to send them to.
    void SetSupportAddress(const std::string& address) { supportAddress_ = address; }

    BackupOutcome Exec();
    // Asks the run to stop after the file in hand; the flag is never cleared.
    void Cancel() { cancel_ = true; }
    bool CancelRequested() const { return cancel_; }

    // How digests are computed ahead of the file loop (DigestAheadLimits::Default() unless set;
    // threads = 0 computes each in its turn). What is recorded and logged is the same either way.
    void SetDigestAhead(const DigestAheadLimits& limits) { digestAhead_ = limits; }
    // What became of the digests computed ahead in the last Exec.
    const DigestAhead::Counts& DigestAheadCounts() const { return digestCounts_; }

    // The run state of the last Exec.
    std::int32_t FilesFound() const { return filesFound_; }
    double TotalBytes() const { return totalBytes_; }
    std::int32_t Duplicates() const { return duplicates_; }
    double DuplicateBytes() const { return duplicateBytes_; }

    // The stored file name of a digest: digest + ".ARK".
    static std::string GetBackupFileName(const std::string& md5);
    // Where a content is stored below the Files folder: <Files>/<md5[0..1]>/<md5[2..3]>/<name>.
    static std::string CurrentPlace(const std::string& filesFolder, const std::string& md5);
    // Where the older flat layout kept it: <Files>/<name>.
    static std::string LegacyPlace(const std::string& filesFolder, const std::string& md5);

  private:
    struct Run;
    BackupOutcome RunSource(Run& run);
    // Handles the file at cursor position `idx`: records it when its content is in the store.
    void HandleFile(Run& run, DigestAhead& ahead, const std::string& path, std::int32_t idx);

    BackupListener* listener_ = nullptr;
    std::string source_, backupDb_, backupPath_, exclude_, exDirs_, supportAddress_;
    std::string storeFolder_;
    bool includeHidden_ = false;
    bool includeSystem_ = false;
    bool verify_ = false;
    bool cancel_ = false;

    std::int32_t filesFound_ = 0;
    double totalBytes_ = 0;
    std::int32_t duplicates_ = 0;
    double duplicateBytes_ = 0;

    DigestAheadLimits digestAhead_ = DigestAheadLimits::Default();
    DigestAhead::Counts digestCounts_;

    CMMTimer timer_;
    std::unique_ptr<CDatabase> db_;
};

}  // namespace ark
