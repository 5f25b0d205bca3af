#include "backup/backup.h"

#include <cmath>
#include <exception>
#include <stdexcept>
#include <vector>

#include "backup/digest_ahead.h"
#include "backup/drive_map.h"
#include "files/crypt.h"
#include "files/fs_common.h"
#include "files/store_layout.h"
#include "log/error_handler.h"
#include "log/logger.h"
#include "platform/events.h"
#include "platform/number_format.h"
#include "platform/ui_ports.h"

namespace ark {

namespace {

// A failure of the run itself (not of one file): the catalogue cannot be opened or written, or the
// stored copies cannot be made durable. It ends Exec through the unexpected-error path.
class RunFailure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

void Step(const char* text) {
    ErrHandler().SetCurrentOperation(text);
}

// Builds the message only when it will be written: the per-file lines are Advanced and Trace,
// and a run at Basic must not pay a string per file for them.
bool Logs(int level) {
    return RunLog().IsOpen() && level <= RunLog().LogLevel();
}

std::string ElapsedText(double seconds) {
    return FormatElapsed(std::llround(seconds));
}

}  // namespace

// The state of one Exec: the run number, the duplicates (as cursor positions, so that no path is
// copied for them) and whether anything was written to the store.
struct CBackup::Run {
    std::int32_t bid = 0;
    std::vector<std::int32_t> duplicateIdx;
    bool wroteStore = false;
    bool inTransaction = false;
};

CBackup::CBackup() : db_(std::make_unique<CDatabase>()) {
    timer_.SetScaleFactor(1000);
}

CBackup::~CBackup() = default;

std::string CBackup::GetBackupFileName(const std::string& md5) {
    return StoredFileName(md5);
}

std::string CBackup::CurrentPlace(const std::string& filesFolder, const std::string& md5) {
    return CurrentStoredPlace(filesFolder, md5);
}

std::string CBackup::LegacyPlace(const std::string& filesFolder, const std::string& md5) {
    return LegacyStoredPlace(filesFolder, md5);
}

BackupOutcome CBackup::Exec() {
    ProcScope scope("CBackup_Exec");
    if (!FSFolderExists(source_)) {
        RunLog().Log(kLogBasic, source_ + " not accessible. Skipping");
        return BackupOutcome::SourceMissing;
    }
    Run run;
    try {
        return RunSource(run);
    } catch (const std::exception& e) {
        ErrHandler().HandleError(kErrBackupRun, e.what());
    } catch (...) {
        ErrHandler().HandleError(kErrBackupRun, "Unknown error");
    }
    // Nothing of a failed run may stay half-written in the catalogue, and the next source must
    // find a connection without an open transaction.
    if (run.inTransaction)
        db_->Rollback();
    return BackupOutcome::Failed;
}

BackupOutcome CBackup::RunSource(Run& run) {
    timer_.StartTimer();
    db_->Connect(backupDb_);
    if (!db_->Connected())
        throw RunFailure("Cannot open the catalogue " + backupDb_);
    CDriveMap map;
    filesFound_ = 0;
    totalBytes_ = 0;
    duplicates_ = 0;
    duplicateBytes_ = 0;

    db_->Access().Reset();
    db_->Begin();
    if (db_->Access().Err())
        throw RunFailure("Cannot begin the run: " + db_->Access().ErrMsg());
    run.inTransaction = true;
    run.bid = db_->BackupRun(source_);
    // A run without its row would leave file rows that belong to no run.
    if (run.bid <= 0)
        throw RunFailure("Cannot create the run of " + source_);

    Step("Finding Files");
    RunLog().Log(kLogBasic, "Finding files in source : " + source_);
    map.Reset();
    map.SetDatabase(db_.get());
    map.SetHidden(includeHidden_);
    map.SetSystem(includeSystem_);
    map.SetSourcePath(source_);
    map.SetBackupID(run.bid);
    map.SetExcludeFiles(exclude_);
    map.SetExcludeDirs(exDirs_);
    map.SetStoreFolder(storeFolder_);
    map.Exec();
    if (db_->Access().Err())
        throw RunFailure("Cannot record the folders of " + source_);

    filesFound_ = map.FileCount();
    digestCounts_ = {};
    // Helpers digest the files ahead of the loop below; leaving this function by any way stops and
    // joins them. The scan list does not change from here on.
    DigestAhead ahead(
        filesFound_, [&map](std::int32_t i) -> const std::string& { return map.FilePathAt(i); },
        digestAhead_);
    // The counts of a run that ends early are kept too.
    struct KeepCounts {
        CBackup& self;
        DigestAhead& ahead;
        ~KeepCounts() { self.digestCounts_ = ahead.GetCounts(); }
    } keepCounts{*this, ahead};
    RunLog().Log(kLogBasic, "Elapsed time : " + ElapsedText(timer_.ElapsedTime()));
    RunLog().Log(kLogBasic, "Files found  : " + std::to_string(filesFound_));
    if (listener_)
        listener_->Start(filesFound_);

    map.MoveFirst();
    while (!map.Eof()) {
        HandleFile(run, ahead, map.FilePath(), map.Idx());
        const double seconds = timer_.ElapsedTime();
        const float rate = seconds > 0 ? static_cast<float>(totalBytes_ / seconds) : 0.0f;
        if (listener_)
            listener_->FileProgress(map.Idx(), rate);
        if (cancel_) {
            db_->Rollback();
            run.inTransaction = false;
            return BackupOutcome::Cancelled;
        }
        map.MoveNext();
    }

    // The catalogue must never name a copy that a power loss can still take back.
    if (run.wroteStore && !FSSyncFileSystem(backupPath_))
        throw RunFailure("Cannot make the stored copies durable in " + backupPath_);
    db_->Access().Reset();
    db_->Commit();
    if (db_->Access().Err())
        throw RunFailure("Cannot commit the run: " + db_->Access().ErrMsg());
    run.inTransaction = false;
    timer_.StopTimer();
    if (listener_)
        listener_->Finish(totalBytes_);
    DoEvents();
    Step("Source backup complete");

    RunLog().Log(kLogAdvanced, "List of duplicates");
    if (Logs(kLogAdvanced)) {
        for (const std::int32_t idx : run.duplicateIdx)
            RunLog().Log(kLogAdvanced, "Duplicate: " + map.FilePathAt(idx));
    }
    const double seconds = timer_.ElapsedTime();
    RunLog().Log(kLogBasic, "Total Files : " + FormatThousands(filesFound_));
    RunLog().Log(kLogBasic, "Tot Filesize: " + FormatThousands(totalBytes_));
    RunLog().Log(kLogBasic, "Fil not copd: " + FormatThousands(duplicates_));
    RunLog().Log(kLogBasic, "Siz not copd: " + FormatThousands(duplicateBytes_));
    RunLog().Log(kLogBasic, "Elapsed time: " + ElapsedText(seconds));
    RunLog().Log(
        kLogBasic,
        "Throughput  : " + FormatRounded(seconds > 0 ? totalBytes_ / seconds / 1024000.0 : 0.0, 2) + " MB/s");
    return BackupOutcome::Completed;
}

void CBackup::HandleFile(Run& run, DigestAhead& ahead, const std::string& path, std::int32_t idx) {
    Step("Check File is readable");
    if (!FSIsReadable(path))
        return;

    const std::int64_t size = FSGetFileSize(path);
    totalBytes_ += static_cast<double>(size);
    if (Logs(kLogAdvanced)) {
        RunLog().Log(kLogAdvanced, "FIL: " + path);
        RunLog().Log(kLogAdvanced, "SIZ: " + std::to_string(size));
    }

    Step("Calculate MD5 signature");
    // A digest computed ahead is used only while the file is as it was then; otherwise, or when no
    // helper could read it, it is computed now, where a failure is reported as it always was.
    std::string md5 = ahead.Take(idx, path);
    if (md5.empty())
        md5 = GetFileMD5(path);
    if (md5.empty()) {
        if (Logs(kLogAdvanced))
            RunLog().Log(kLogAdvanced, "Skipping " + path);
        return;
    }
    if (Logs(kLogAdvanced))
        RunLog().Log(kLogAdvanced, "MD5: " + md5);
    DoEvents();
    Step("Backup file");

    const std::string current = CurrentPlace(backupPath_, md5);
    const std::string legacy = LegacyPlace(backupPath_, md5);

    Step("Is zero length?");
    if (size <= 0) {
        if (Logs(kLogAdvanced))
            RunLog().Log(kLogAdvanced, "Skipping " + path + ". Zero length file");
        return;
    }

    Step("Already backed up?");
    bool damaged = false;
    const bool present = FSFileExists(current);
    if (present) {
        Step("Check if 2 files have same MD5");
        const std::int64_t sourceSize = FSGetFileSize(path);
        const std::int64_t storedSize = FSGetFileSize(current);
        if (Logs(kLogTrace)) {
            RunLog().Log(kLogTrace, "File size: " + std::to_string(sourceSize));
            RunLog().Log(kLogTrace, "File size: " + std::to_string(storedSize));
        }
        if (sourceSize != storedSize) {
            RunLog().Log(kLogBasic, "Red Ant Baskets!");
            RunLog().Log(kLogBasic, path);
            RunLog().Log(kLogBasic, current);
            RunLog().Log(kLogBasic, "These two files have the same MD5 and are different");
            // Nobody may be there to close a box in an unattended run; the log has the same facts.
            if (ErrHandler().DisplayMsgOnError()) {
                MsgBox(
                    "Woah! MD5 signature found 2 different files with same signature. Send these files to " +
                        supportAddress_ + " '" + path + "' and '" + current + "'",
                    kCritical | kOkOnly, "ARK");
            }
            // Two contents cannot share a digest in practice: the stored copy is damaged, and
            // recording against it would hand the damage to every restore. It is stored again.
            damaged = true;
        } else {
            if (Logs(kLogAdvanced))
                RunLog().Log(kLogAdvanced, "File already in backup collection");
            ++duplicates_;
            duplicateBytes_ += static_cast<double>(size);
            run.duplicateIdx.push_back(idx);
        }
    }

    if (!present || damaged) {
        Step("Enough disk space?");
        if (FSGetFreeDiskSpace(FSDriveFromPath(backupPath_)) <= size) {
            RunLog().Log(kLogBasic, "Insufficient disk space on backup drive");
            return;
        }

        Step("Make backup");
        // Most stored files go to a folder that already exists: one stat of it instead of one per
        // level. Nothing is remembered between files, so a folder removed meanwhile is made again.
        if (!FSFolderExists(FSGetPathPart(current)))
            FSCreatePath(current);
        if (Logs(kLogAdvanced))
            RunLog().Log(kLogAdvanced, "COP: " + path);
        CopyCheck check;
        check.expectedMd5 = md5;
        bool stored;
        if (!damaged && FSFileExists(legacy)) {
            stored = FSMoveFile(legacy, current);
        } else {
            // The copy is hashed as it is written and put in place only with this digest, so a file
            // that changes meanwhile can never sit under a name that is not its content's.
            stored = FSCopyFile(path, current, &check);
        }
        if (stored)
            run.wroteStore = true;
        if (!stored) {
            if (check.mismatch)
                RunLog().Log(kLogBasic, path + " changed during backup");
            else
                RunLog().Log(kLogBasic, "Failed to copy. Disk could be full");
            DoEvents();
            return;
        }
        DoEvents();

        if (verify_) {
            if (Logs(kLogAdvanced))
                RunLog().Log(kLogAdvanced, "VER: " + path);
            Step("Verify backup file");
            if (GetFileMD5(current) != md5) {
                RunLog().Log(kLogBasic, path + " failed verification");
                FSDeleteFile(current);
                return;
            }
        }
    }

    Step("AddBackupRecord");
    db_->AddBackupRecord(run.bid, md5, path, current, std::to_string(size));
    // A lost file row is a file the run claims and cannot restore; after a failed write the engine
    // may also have ended the transaction, so the run cannot go on as one.
    if (db_->Access().Err())
        throw RunFailure("Cannot record " + path + ": " + db_->Access().ErrMsg());
    DoEvents();
}

}  // namespace ark
