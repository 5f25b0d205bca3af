#include "backup/backup.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "backup/copy_ahead.h"
#include "backup/digest_ahead.h"
#include "backup/drive_map.h"
#include "backup/empty_source.h"
#include "backup/row_writer.h"
#include "backup/suspect_change.h"
#include "catalogue/file_names.h"
#include "catalogue/run_checks.h"
#include "catalogue/run_rows.h"
#include "catalogue/run_totals.h"
#include "catalogue/stamps.h"
#include "catalogue/text_rules.h"
#include "files/crypt.h"
#include "files/file_copy.h"
#include "files/fs_common.h"
#include "files/store_layout.h"
#include "log/error_handler.h"
#include "log/logger.h"
#include "platform/events.h"
#include "platform/faults.h"
#include "platform/holes.h"
#include "platform/machine.h"
#include "platform/number_format.h"
#include "platform/ui_ports.h"
#include "platform/unique_fd.h"
#include "platform/volume.h"
#include "platform/xattrs.h"

namespace ark {

namespace {

// A failure of the run itself (not of one file): the catalogue cannot be opened or written, or the
// stored copies cannot be made durable. It ends Exec through the unexpected-error path.
class RunFailure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

std::string ElapsedText(double seconds) {
    return FormatElapsed(std::llround(seconds));
}

// The recorded extended attributes and ACLs of `path`, packed; empty when it has none. Attributes
// that cannot be read are noted in the log and the entry is recorded without them: its content
// and stamp are still worth keeping.
std::string XattrsOf(CLogger& log, const std::string& path) {
    std::vector<Xattr> xattrs;
    if (!ReadXattrs(path, xattrs)) {
        log.Log(kLogAdvanced, "Cannot read the extended attributes of " + path + ": " + std::strerror(errno));
        return {};
    }
    return PackXattrs(xattrs);
}

// Gives the stored copy of a sparse file's content the file's holes, where the store's file system
// has them: the map belongs to the recorded content (the file was not written to since), so those
// ranges of the copy, which holds that content, read as zeros already and stay so. A store without
// holes (FAT, exFAT) keeps the copy as it is.
void KeepHolesInStore(CLogger& log, const std::string& stored, std::int64_t size,
                      const DataExtents& extents) {
    UniqueFd fd(::open(stored.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != size)
        return;
    if (const int error = PunchHoles(fd.get(), size, extents); error != 0 && error != EOPNOTSUPP)
        log.Log(kLogAdvanced, "Cannot keep the holes of " + stored + ": " + std::strerror(error));
}

std::string ErrnoText(int err) {
    return std::strerror(err != 0 ? err : EIO);
}

// 0 when the folder can be opened for listing, else the system's error number.
int FolderReadError(const std::string& folder) {
    const UniqueFd fd(FaultOpen(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.get() >= 0 ? 0 : errno;
}

// How many times a file whose content moves under the copy is digested and copied before it is
// given up for this run.
constexpr int kChangeAttempts = 3;
// Deleted runs whose rows a run prunes at most: the purge removes one a night per source.
constexpr int kPrunedRunsPerRun = 2;

std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The digest of a file on the loop's thread; a failure goes to `report` as the digest has always
// reported it.
FileDigest DigestReporting(FileReport&& report, const std::string& path, const Checkpoint& checkpoint) {
    FileDigest read = DigestFile(path, checkpoint);
    if (!read.status)
        report.Report(read.status, "HashFile");
    return read;
}

// The size of a file, or -1; for helper threads (no error handler).
std::int64_t SizeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

}  // namespace

// The state of one Exec: the run number, the scan's lists, the duplicates (as cursor positions, so
// that no path is copied for them) and whether anything was written to the store.
struct CBackup::Run {
    std::int32_t bid = 0;
    CDriveMap map;
    // The stamps of the source's previous run, whose digests unchanged files reuse.
    PreviousStamps previous;
    // The source folder and the file system it lay on when the scan began.
    std::optional<FileId> sourceId;
    FileSystemIdentity volume;
    std::vector<std::int32_t> duplicateIdx;
    bool wroteStore = false;
    bool inTransaction = false;
    // The stamps of this run's files and folders, written in its transaction.
    std::unique_ptr<StampWriter> stamps;
    // Removes the rows of runs deleted before this one as the writer passes their folders.
    std::unique_ptr<RunRowsPruner> pruner;
    // Writes the file rows and stamps of the file loop; the connection is its own meanwhile.
    std::unique_ptr<RowWriter> rows;
    // What the judgement of the run needs of its source's earlier runs, read while the run goes on
    // (see ReadHistory), and the keys of the run's own file rows, kept as they are handed over.
    SourceHistory history;
    std::future<bool> historyRead;
    std::vector<std::uint64_t> rowKeys;
    // The owner and group ids of the entries stamped, whose names the run records.
    std::set<std::int64_t> uids, gids;
    void NoteOwner(const PathStamp& stamp) {
        if (stamp.uid >= 0)
            uids.insert(stamp.uid);
        if (stamp.gid >= 0)
            gids.insert(stamp.gid);
    }

    // Ends the writer before the connection is used again: the rows queued are written (false
    // when a write failed), or dropped when the run will not commit.
    bool FinishRows() { return !rows || rows->Finish(); }
    void AbandonRows() {
        if (rows)
            rows->Abandon();
    }
};

CBackup::CBackup(CLogger& log, CErrHandler& errors)
    : log_(log), errors_(errors), db_(std::make_unique<CDatabase>()) {
    timer_.SetScaleFactor(1000);
}

void CBackup::Step(const char* text) const {
    errors_.SetCurrentOperation(text);
}

bool CBackup::Logs(int level) const {
    return log_.Wants(level);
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

BackupOutcome CBackup::Exec(const BackupRunOptions& options) {
    ProcScope scope(errors_, "CBackup_Exec");
    opt_ = options;
    lostFiles_.clear();
    storeFull_ = false;
    failureReason_.clear();
    previousFileCount_ = 0;
    skipReason_.clear();
    suspectReason_.clear();
    acceptedChange_.clear();
    if (!FSFolderExists(opt_.source)) {
        skipReason_ = "not accessible";
        log_.Log(kLogBasic, opt_.source + " not accessible. Skipping");
        return BackupOutcome::SourceMissing;
    }
    // A folder that is there but cannot be listed is not empty: its files are out of reach, and a
    // run of it would look like one of a folder whose files were all deleted.
    if (const int err = FolderReadError(opt_.source); err != 0) {
        skipReason_ = "cannot be read: " + ErrnoText(err);
        log_.Log(kLogBasic, opt_.source + " " + skipReason_ + ": not accessible. Skipping");
        return BackupOutcome::SourceMissing;
    }
    Run run;
    try {
        return RunSource(run);
    } catch (const std::exception& e) {
        failureReason_ = e.what();
    } catch (...) {
        failureReason_ = "Unknown error";
    }
    if (failureReason_.empty())
        failureReason_ = "Unknown error";
    run.AbandonRows();
    errors_.HandleError(kErrBackupRun, failureReason_);
    // Nothing of a failed run may stay half-written in the catalogue, and the next source must
    // find a connection without an open transaction.
    if (run.inTransaction)
        db_->Rollback();
    return BackupOutcome::Failed;
}

BackupOutcome CBackup::RunSource(Run& run) {
    struct ClearRunPointers {
        CBackup& self;
        ~ClearRunPointers() {
            self.previous_ = nullptr;
            self.copyAhead_ = nullptr;
        }
    } clearRunPointers{*this};
    if (const std::optional<BackupOutcome> skipped = Scan(run))
        return *skipped;
    if (!CopyFiles(run))
        return BackupOutcome::Cancelled;
    return Commit(run);
}

std::optional<BackupOutcome> CBackup::Scan(Run& run) {
    timer_.StartTimer();
    db_->Connect(opt_.catalogue);
    if (!db_->Connected())
        throw RunFailure("Cannot open the catalogue " + opt_.catalogue);
    // Only a person creates a store: a run never makes the Files folder of one that is not there.
    if (!FSFolderExists(opt_.filesFolder))
        throw RunFailure("The store's Files folder is missing: " + opt_.filesFolder);
    filesFound_ = 0;
    othersFound_ = 0;
    filtered_ = {};
    totalBytes_ = 0;
    duplicates_ = 0;
    filesRecorded_ = 0;
    duplicateBytes_ = 0;
    reusedDigests_ = 0;
    copyCounts_ = {};
    // Taken before the scan: a file written from here on may carry times this run's stamps cannot
    // tell apart from the state it read, so the next run trusts only times settled before it.
    const std::int64_t startNs = NowNs();

    db_->Access().Reset();
    if (Status begun = db_->Begin(); !begun)
        throw RunFailure("Cannot begin the run: " + begun.message());
    run.inTransaction = true;
    const Result<std::int32_t> created = db_->BackupRun(opt_.source);
    if (!created.ok())
        errors_.Notify("Error: " + created.status.message(), kOkOnly, "ARK");
    run.bid = created.value;
    // A run without its row would leave file rows that belong to no run.
    if (run.bid <= 0)
        throw RunFailure("Cannot create the run of " + opt_.source);
    // A catalogue from before stamps gets their tables here, and its first run reads everything.
    if (Status tables = EnsureStampTables(db_->Access()); !tables)
        throw RunFailure("Cannot create the stamp tables: " + tables.message());
    run.stamps = std::make_unique<StampWriter>(db_->Access(), run.bid, startNs);
    if (!run.stamps->Ok())
        throw RunFailure("Cannot record the run's stamps: " + run.stamps->Error());
    // Sizes and times say nothing trustworthy on network and user-space file systems: every file
    // there is read.
    const bool reuse = !opt_.reread && !IsRemoteFileSystem(opt_.source);
    std::future<bool> previousLoaded;
    if (reuse)
        previousLoaded = LoadPreviousStamps(run);
    run.historyRead = ReadHistory(run);

    Step("Finding Files");
    log_.Log(kLogBasic, "Finding files in source : " + opt_.source);
    CDriveMap& map = run.map;
    map.Reset();
    map.SetDatabase(db_.get());
    map.SetLogger(&log_);
    map.SetHidden(opt_.includeHidden);
    map.SetSystem(opt_.includeSystem);
    map.SetSourcePath(opt_.source);
    map.SetBackupID(run.bid);
    map.SetExcludeFiles(opt_.exclude);
    map.SetExcludeDirs(opt_.exDirs);
    map.AddExcludeDirNames(opt_.excludeDirNames);
    map.SetExcludePatterns(opt_.excludePatterns);
    map.SetStoreFolder(opt_.storeFolder);
    map.SetCheckpoint(opt_.checkpoint);
    map.Exec();
    if (map.RecordFailed()) {
        errors_.Notify("Error: " + map.RecordStatus().message(), kOkOnly, "ARK");
        throw RunFailure("Cannot record the folders of " + opt_.source);
    }
    RecordFolderStamps(run, map);
    RecordOtherStamps(run, map);
    filtered_ = map.Filtered();
    if (reuse && !(previousLoaded.valid() && previousLoaded.get()) &&
        !run.previous.Load(db_->Access(), opt_.source, run.bid))
        throw RunFailure("Cannot read the stamps of the previous run of " + opt_.source);
    previous_ = run.previous.Empty() ? nullptr : &run.previous;

    filesFound_ = map.FileCount();
    // An unplugged disk leaves its mount point as an empty folder: a run of it would record nothing
    // and, purged down to the limit, push out the runs that hold the files.
    if (filesFound_ == 0 && !opt_.acceptEmpty) {
        previousFileCount_ = PreviousRunFileCount(run.bid);
        if (previousFileCount_ > 0) {
            db_->Rollback();
            run.inTransaction = false;
            skipReason_ = EmptySourceReason(previousFileCount_);
            log_.Log(kLogBasic, opt_.source + " is empty but its last backup held " +
                                    std::to_string(previousFileCount_) + " files: not accessible. Skipping");
            return BackupOutcome::SourceEmpty;
        }
    }
    // What the scan could not list is lost as surely as a file that could not be read.
    for (const CDriveMap::UnreadableFolder& folder : map.UnreadableFolders())
        Lose(folder.path, ErrnoText(folder.error));
    // The source folder as it is now: a disk unplugged (or unmounted) during the run leaves its mount
    // point, which is another folder, and the files not reached would look merely deleted.
    run.sourceId = FileIdOf(opt_.source);
    // Which disk the source lies on: another one mounted in its place must not pass for it.
    run.volume = FileSystemIdentityOf(opt_.source);
    return std::nullopt;
}

std::future<bool> CBackup::LoadPreviousStamps(Run& run) const {
    // Read on a connection of its own while the scan lists the tree, which needs none of them: the
    // run's transaction already holds the catalogue's write lock, so nothing can change them
    // meanwhile. False, or no answer when no thread could be started: the run's own connection
    // then reads them.
    try {
        return std::async(std::launch::async, [&previous = run.previous, catalogue = opt_.catalogue,
                                               source = opt_.source, bid = run.bid] {
            MarkHelperThread("ark-stamps");
            CatalogueConnection conn;
            return conn.Open(catalogue, CatalogueConnection::Mode::kReadOnly).ok() &&
                   previous.Load(conn, source, bid);
        });
    } catch (const std::system_error&) {
        return {};
    }
}

std::future<bool> CBackup::ReadHistory(Run& run) const {
    // As the previous stamps: on a connection of its own, so that the judgement at the run's end
    // does not read two runs' rows while the commit waits. False, or no answer, and the judgement
    // reads them on the run's connection.
    try {
        return std::async(std::launch::async, [&history = run.history, catalogue = opt_.catalogue,
                                               source = opt_.source, bid = run.bid] {
            MarkHelperThread("ark-history");
            CatalogueConnection conn;
            return conn.Open(catalogue, CatalogueConnection::Mode::kReadOnly).ok() &&
                   ReadSourceHistory(conn.Handle(), source, bid, history).ok();
        });
    } catch (const std::system_error&) {
        return {};
    }
}

bool CBackup::CopyFiles(Run& run) {
    const CDriveMap& map = run.map;
    digestCounts_ = {};
    removedStored_.clear();
    // Every processor reads and copies, unless a disk that seeks would only thrash its heads.
    const bool sourceSeeks = IsRotationalPath(opt_.source);
    const Parallelism parallel =
        ChooseParallelism(UsableProcessorCount(), sourceSeeks, IsRotationalPath(opt_.filesFolder));
    DigestAheadLimits limits = opt_.digestAhead;
    // A file already in memory costs the disk nothing, whatever the disk: helpers run on every
    // processor, and on a disk that seeks only the files that must come from it take turns, as
    // many at a time as its heads can serve without jumping between them.
    if (sourceSeeks)
        limits.diskReaders = parallel.readers;
    // Copies made ahead run on the digest helpers, each right after its file's digest, while the
    // file's pages are still in memory; the loop records them in list order. Declared before the
    // digest helpers so that it outlives them. A copy is written into memory, and the kernel writes
    // it to the store in its own order whatever the number of writers: a store disk that seeks
    // needs no fewer of them (the source's reads are what take turns).
    std::unique_ptr<CopyAhead> copyAhead;
    if (opt_.copyAhead && limits.threads > 0) {
        copyAhead = MakeCopyAhead(std::max(limits.threads, 1u));
        copyAhead_ = copyAhead.get();
    }
    // Helpers digest the files ahead of the loop below; leaving this function by any way stops and
    // joins them. The scan list does not change from here on.
    DigestAhead ahead(
        filesFound_, [&map](std::int32_t i) -> const std::string& { return map.FilePathAt(i); }, limits,
        DigestHooks(run, copyAhead.get()));
    // The counts of a run that ends early are kept too.
    struct KeepCounts {
        CBackup& self;
        DigestAhead& ahead;
        ~KeepCounts() {
            self.digestCounts_ = ahead.GetCounts();
            if (self.copyAhead_) {
                self.copyCounts_ = self.copyAhead_->GetCounts();
                // A run that ends early (cancel, failure) starts no further copy while the digest
                // helpers are being stopped; at a normal end every offer is done already.
                self.copyAhead_->Stop();
            }
        }
    } keepCounts{*this, ahead};
    log_.Log(kLogBasic, "Elapsed time : " + ElapsedText(timer_.ElapsedTime()));
    log_.Log(kLogBasic, "Files found  : " + std::to_string(filesFound_));
    if (othersFound_ > 0)
        log_.Log(kLogBasic,
                 "Other found  : " + std::to_string(othersFound_) + " (links, FIFOs, sockets, devices)");
    if (listener_)
        listener_->Start(filesFound_);

    // The purge leaves the rows of the runs it removed; the next run of their source prunes them
    // in its own transaction, where the pages they sit in are written anyway (RunRowsPruner).
    // Two a run catch up with a purge of one a night; what is left beyond that waits for later.
    {
        std::string prefix = EncodeStoredPath(opt_.source);
        if (prefix.empty() || prefix.back() != kPathSeparator)
            prefix += kPathSeparator;
        Status found;
        run.pruner = std::make_unique<RunRowsPruner>(db_->Access().Handle(), prefix, kPrunedRunsPerRun,
                                                     std::max<std::int64_t>(1000, filesFound_ / 20), found);
        if (!found)
            log_.Log(kLogAdvanced, "Rows of deleted runs not pruned: " + found.message());
    }
    run.rows = std::make_unique<RowWriter>(*db_, *run.stamps, log_, run.pruner.get());
    // A failed catalogue write ends the run as it did when rows were written in turn, once the
    // loop learns of it.
    const auto rowsFailed = [&] {
        Step("AddBackupRecord");
        throw RunFailure(run.rows->Failure());
    };
    // Each file in list order: what the helpers found out about it, what became of it (recorded
    // and logged in one place), then its stamp.
    for (std::int32_t idx = 1; idx <= filesFound_; ++idx) {
        const std::string& path = map.FilePathAt(idx);
        Examined examined = ExamineFile(ahead, path, idx);
        const FileOutcome outcome = HandleFile(run, ahead, path, idx, examined);
        NoteOutcome(run, path, idx, outcome);
        RecordFileStamp(run, path, examined, outcome);
        if (run.rows->Failed())
            rowsFailed();
        const double seconds = timer_.ElapsedTime();
        const float rate = seconds > 0 ? static_cast<float>(totalBytes_ / seconds) : 0.0f;
        if (listener_)
            listener_->FileProgress(idx, rate);
        if (cancel_) {
            // A write that failed before the cancel still makes this a failed run.
            if (!run.FinishRows())
                rowsFailed();
            db_->Rollback();
            run.inTransaction = false;
            return false;
        }
    }
    if (!run.FinishRows())
        rowsFailed();
    if (run.pruner && run.pruner->FilesRemoved() > 0)
        log_.Log(kLogAdvanced, "Pruned " + std::to_string(run.pruner->FilesRemoved()) +
                                   " file rows of deleted runs (" +
                                   std::to_string(run.pruner->RunsFinished()) + " runs done)");
    // Copies made ahead for files whose content then changed are in the store too.
    if (copyAhead && copyAhead->WroteStore())
        run.wroteStore = true;
    return true;
}

std::unique_ptr<CopyAhead> CBackup::MakeCopyAhead(unsigned writers) {
    CopyAhead::Options options;
    options.filesFolder = opt_.filesFolder;
    options.writers = writers;
    options.verify = opt_.verify;
    options.copy = [](const std::string& source, const std::string& destination, const std::string& md5,
                      bool& mismatch, const std::atomic<bool>&) {
        // The first method FSCopyFile tries; its retries and messages stay with the loop.
        CopyCheck check;
        check.expectedMd5 = md5;
        const bool copied = CopyFileBlocks(source, destination, &check);
        mismatch = check.mismatch;
        return copied && SizeOf(source) == SizeOf(destination);
    };
    // The room rule of RoomFor, with the copies in flight subtracted by CopyAhead.
    options.freeBytes = [catalogue = opt_.catalogue, files = opt_.filesFolder] {
        const std::int64_t catalogueBytes = std::max<std::int64_t>(SizeOf(catalogue), 0) +
                                            std::max<std::int64_t>(SizeOf(catalogue + "-journal"), 0) +
                                            std::max<std::int64_t>(SizeOf(catalogue + "-wal"), 0);
        return VolumeFreeBytes(files) - 2 * catalogueBytes - kStoreSpareBytes;
    };
    options.digest = DigestQuietly;
    return std::make_unique<CopyAhead>(std::move(options));
}

DigestAheadHooks CBackup::DigestHooks(Run& run, CopyAhead* copyAhead) {
    DigestAheadHooks hooks;
    if (previous_) {
        hooks.reuse = [this](std::int32_t, const std::string& path, const PathStamp& seen,
                             bool& storedInPlace) { return ReusableDigest(path, seen, &storedInPlace); };
    }
    // The attributes are read where the file was just stamped, not on the loop.
    hooks.attributes = [](const std::string& path, std::string& packed) {
        std::vector<Xattr> xattrs;
        if (!ReadXattrs(path, xattrs))
            return false;
        packed = PackXattrs(xattrs);
        return true;
    };
    hooks.storedSize = [files = opt_.filesFolder](const std::string& md5) {
        return SizeOf(CurrentStoredPlace(files, md5));
    };
    if (!copyAhead)
        return hooks;
    hooks.digested = [copyAhead](const std::string& path, const std::string& md5, std::int64_t size) {
        copyAhead->Offer(path, md5, size);
    };
    // The first run of a source finds almost every content new: each file is then copied in the
    // read that digests it, instead of being read and hashed a second time by its copy. Later runs
    // read mostly files whose content is stored already (moved, or re-read), which would be written
    // for nothing.
    if (!HasEarlierRun(run.bid)) {
        hooks.sink = [copyAhead](const PathStamp& seen) -> std::unique_ptr<DigestSink> {
            if (!S_ISREG(seen.mode))
                return nullptr;
            return copyAhead->Begin(seen.size, static_cast<unsigned>(seen.mode));
        };
        hooks.digestedInto = [copyAhead](std::unique_ptr<DigestSink> sink, const std::string& md5,
                                         std::int64_t) { copyAhead->Place(std::move(sink), md5); };
    }
    return hooks;
}

BackupOutcome CBackup::Commit(Run& run) {
    RecordOwnerNames(run);
    if (const Status totals = RecordRunTotals(db_->Access(), run.bid); !totals)
        throw RunFailure("Cannot record the run's totals: " + totals.message());

    if (const std::optional<FileId> now = FileIdOf(opt_.source);
        !run.sourceId || !now || !(*now == *run.sourceId)) {
        db_->Rollback();
        run.inTransaction = false;
        skipReason_ = "went away during the backup";
        log_.Log(kLogBasic, opt_.source + " went away during the backup: not accessible. Skipping");
        return BackupOutcome::SourceMissing;
    }
    // Judged inside the run's transaction, so that no run is ever recorded without its verdict.
    JudgeChange(run);
    IndexFileNames();
    // The catalogue must never name a copy that a power loss can still take back; a sync of a store
    // that has gone would sync the disk below its mount point and prove nothing.
    if (run.wroteStore)
        CheckStoreIsThere();
    if (run.wroteStore) {
        if (Status synced = FSSyncFileSystem(opt_.filesFolder); !synced)
            throw RunFailure("Cannot make the stored copies durable in " + opt_.filesFolder + ": " +
                             synced.message());
    }
    db_->Access().Reset();
    if (Status committed = db_->Commit(); !committed)
        throw RunFailure("Cannot commit the run: " + committed.message());
    run.inTransaction = false;
    timer_.StopTimer();
    if (listener_)
        listener_->Finish(totalBytes_);
    Reach(opt_.checkpoint);
    Step("Source backup complete");
    LogSummary(run);
    return lostFiles_.empty() ? BackupOutcome::Completed : BackupOutcome::CompletedWithProblems;
}

void CBackup::LogSummary(const Run& run) {
    log_.Log(kLogAdvanced, "List of duplicates");
    if (Logs(kLogAdvanced)) {
        for (const std::int32_t idx : run.duplicateIdx)
            log_.Log(kLogAdvanced, "Duplicate: " + run.map.FilePathAt(idx));
    }
    const double seconds = timer_.ElapsedTime();
    log_.Log(kLogBasic, "Total Files : " + FormatThousands(filesFound_));
    log_.Log(kLogBasic, "Tot Filesize: " + FormatThousands(totalBytes_));
    log_.Log(kLogBasic, "Fil not copd: " + FormatThousands(duplicates_));
    log_.Log(kLogBasic, "Siz not copd: " + FormatThousands(duplicateBytes_));
    log_.Log(kLogAdvanced, "Fil not read: " + std::to_string(reusedDigests_) + " (unchanged, digest reused)");
    if (!lostFiles_.empty())
        log_.Log(kLogBasic, "Fil not bkup: " + FormatThousands(static_cast<double>(lostFiles_.size())));
    if (filtered_.hidden + filtered_.system + filtered_.extension + filtered_.folder + filtered_.pattern > 0)
        log_.Log(kLogBasic, "Left out    : " + std::to_string(filtered_.hidden) + " hidden, " +
                                std::to_string(filtered_.system) + " system, " +
                                std::to_string(filtered_.extension) + " by extension, " +
                                std::to_string(filtered_.folder) + " folders by name" +
                                (filtered_.pattern > 0
                                     ? ", " + std::to_string(filtered_.pattern) + " by this backup's patterns"
                                     : std::string()));
    log_.Log(kLogBasic, "Elapsed time: " + ElapsedText(seconds));
    log_.Log(
        kLogBasic,
        "Throughput  : " + FormatRounded(seconds > 0 ? totalBytes_ / seconds / 1024000.0 : 0.0, 2) + " MB/s");
}

void CBackup::JudgeChange(Run& run) {
    sqlite3* db = db_->Access().Handle();
    const std::int32_t bid = run.bid;
    const FileSystemIdentity& volume = run.volume;
    std::string reason;
    if (run.historyRead.valid() && run.historyRead.get()) {
        reason = JudgeSourceChange(run.history, run.rowKeys, volume);
    } else if (const Status judged = JudgeSourceChange(db, opt_.source, bid, volume, reason); !judged) {
        throw RunFailure("Cannot compare the run with the last good backup of " + opt_.source + ": " +
                         judged.message());
    }
    RunCheck check{volume, reason, false};
    if (!reason.empty() && opt_.acceptChange) {
        // The person said the change is right: from this run on it is the source's state.
        check.accepted = true;
        if (const Status accepted = AcceptChangesOf(db, opt_.source); !accepted)
            throw RunFailure("Cannot accept the change of " + opt_.source + ": " + accepted.message());
        acceptedChange_ = reason;
    } else {
        suspectReason_ = reason;
    }
    if (const Status recorded = RecordRunCheck(db, bid, check); !recorded)
        throw RunFailure("Cannot record the check of the run: " + recorded.message());
}

void CBackup::IndexFileNames() {
    // In the run's own transaction: a commit of its own after the run cost the store's disk four
    // more syncs. An index left behind is no loss: a search also reads the rows it has not taken in.
    CatalogueConnection db(db_->Access().Handle());
    bool open = true;
    if (const Status taken = TakeInFileNames(db, open); !taken) {
        if (!open)
            throw RunFailure("Cannot update the names index: " + taken.message());
        log_.Log(kLogAdvanced, "Names index not updated: " + taken.message());
    }
}

bool CBackup::HasEarlierRun(std::int32_t bid) {
    CatalogueConnection db(db_->Access().Handle());
    std::int64_t count = 0;
    if (const Status read = CountOtherRuns(db, opt_.source, bid, count); !read)
        throw RunFailure("Cannot read the runs of " + opt_.source + ": " + read.message());
    return count > 0;
}

std::int64_t CBackup::PreviousRunFileCount(std::int32_t bid) {
    CatalogueConnection db(db_->Access().Handle());
    std::int64_t count = 0;
    if (const Status read = ReadPreviousRunFileCount(db, opt_.source, bid, count); !read)
        throw RunFailure("Cannot read the last run of " + opt_.source + ": " + read.message());
    return count;
}

void CBackup::Lose(const std::string& path, std::string reason) {
    log_.Log(kLogBasic, "Not backed up: " + path + ": " + reason);
    lostFiles_.push_back({path, std::move(reason)});
}

void CBackup::CheckStoreIsThere() const {
    // Unplugged, the store leaves an empty mount point: writing there would fill the system disk.
    if (!FSFolderExists(opt_.filesFolder))
        throw RunFailure("The store's Files folder has gone: " + opt_.filesFolder);
    if (!FSFileExists(opt_.catalogue))
        throw RunFailure("The store's catalogue has gone: " + opt_.catalogue);
}

bool CBackup::RoomFor(std::int64_t size) const {
    const Result<std::int64_t> free = FSGetFreeDiskSpace(FSDriveFromPath(opt_.filesFolder));
    if (!free.ok())
        DirectReport(log_, errors_).Report(free.status, "FSGetFreeDiskSpace");
    // The commit and the catalogue's safety copy need room too, whatever the copies left.
    const std::int64_t catalogue = FSGetFileSize(opt_.catalogue) +
                                   FSGetFileSize(opt_.catalogue + "-journal") +
                                   FSGetFileSize(opt_.catalogue + "-wal");
    const std::int64_t inFlight = inFlightBytes_ + (copyAhead_ ? copyAhead_->InFlightBytes() : 0);
    return free.value > size + inFlight + 2 * catalogue + kStoreSpareBytes;
}

int CBackup::MakeDigestFolders(const std::string& md5) const {
    // Only the two digest levels are made, below a Files folder that must already be there.
    const std::string first = FSBuildPath(opt_.filesFolder, md5.substr(0, 2));
    const std::string second = FSBuildPath(first, md5.substr(2, 2));
    if (FSFolderExists(second))
        return 0;
    CheckStoreIsThere();
    for (const std::string& folder : {first, second}) {
        if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST)
            return errno;
    }
    return 0;
}

void CBackup::NoteStoreFull(const std::string& path) {
    if (!storeFull_) {
        storeFull_ = true;
        log_.Log(kLogBasic, "Store full");
        // Nothing more is stored in this run: helpers stop copying too.
        if (copyAhead_)
            copyAhead_->Stop();
    }
    Lose(path, "store full");
}

std::string CBackup::ReusableDigest(const std::string& path, const PathStamp& now,
                                    bool* storedInPlace) const {
    if (storedInPlace)
        *storedInPlace = false;
    if (!previous_ || !S_ISREG(now.mode))
        return {};
    std::string md5 = previous_->ReusableDigest(path, now);
    if (md5.empty())
        return md5;
    // A copy deleted or cut short in the store is no copy: the file is read and stored again.
    if (SizeOf(CurrentStoredPlace(opt_.filesFolder, md5)) == now.size) {
        if (storedInPlace)
            *storedInPlace = true;
    } else if (SizeOf(LegacyStoredPlace(opt_.filesFolder, md5)) != now.size) {
        md5.clear();
    }
    return md5;
}

void CBackup::RecordFolderStamps(Run& run, const CDriveMap& map) {
    const auto record = [&](const std::string& folder) {
        PathStamp stamp;
        if (!PathStampOf(folder, stamp))
            return;
        EntryDetail detail;
        detail.xattrs = XattrsOf(log_, folder);
        if (!run.stamps->Add(folder, stamp, std::string(), &detail))
            throw RunFailure("Cannot record the stamp of " + folder + ": " + run.stamps->Error());
        run.NoteOwner(stamp);
    };
    // The source folder itself is not in the scan's list of folders below it.
    record(opt_.source);
    for (const std::string& folder : map.Folders())
        record(folder);
}

void CBackup::RecordOtherStamps(Run& run, const CDriveMap& map) {
    for (const std::string& path : map.Others()) {
        PathStamp stamp;
        EntryDetail detail;
        // Gone since the scan, or turned into a file or folder: the next run sees what it is now.
        if (!EntryStampOf(path, stamp, detail) || !IsOtherEntry(stamp.mode))
            continue;
        detail.xattrs = XattrsOf(log_, path);
        if (Logs(kLogAdvanced))
            log_.Log(kLogAdvanced, (S_ISLNK(stamp.mode) ? "LNK: " : "SPC: ") + path);
        if (!run.stamps->Add(path, stamp, std::string(), &detail))
            throw RunFailure("Cannot record the stamp of " + path + ": " + run.stamps->Error());
        run.NoteOwner(stamp);
        ++othersFound_;
    }
}

void CBackup::RecordOwnerNames(Run& run) {
    OwnerNames names;
    std::vector<char> buffer(16384);
    for (const std::int64_t uid : run.uids) {
        passwd entry{}, *found = nullptr;
        if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) == 0 && found)
            names.users[uid] = found->pw_name;
    }
    for (const std::int64_t gid : run.gids) {
        group entry{}, *found = nullptr;
        if (::getgrgid_r(static_cast<gid_t>(gid), &entry, buffer.data(), buffer.size(), &found) == 0 && found)
            names.groups[gid] = found->gr_name;
    }
    if (Status recorded = ark::RecordOwnerNames(db_->Access(), run.bid, names); !recorded)
        throw RunFailure("Cannot record the owners of the run: " + recorded.message());
}

CBackup::Examined CBackup::ExamineFile(DigestAhead& ahead, const std::string& path, std::int32_t idx) {
    // What a helper found out about the file: its stamp, taken before it was read, and a digest
    // that belongs to that stamp, computed or reused. The file is in that state still, so the loop
    // asks the file system nothing more about it.
    Examined examined;
    examined.helped = ahead.Helpers() > 0;
    if (examined.helped)
        examined.found = ahead.Examine(idx, path, opt_.checkpoint);
    examined.fromAhead = !examined.found.md5.empty();
    // Otherwise the stamp is taken before the file is read and kept with its digest only when the
    // file still has it once the digest is recorded: then nothing was written in between (a write
    // always moves the change time), and the next run may trust the pair.
    examined.before = examined.found.seen;
    examined.stamped = examined.fromAhead || PathStampOf(path, examined.before);
    return examined;
}

void CBackup::RecordFileStamp(Run& run, const std::string& path, Examined& examined,
                              const FileOutcome& outcome) {
    if (!examined.stamped)
        return;
    const PathStamp& before = examined.before;
    run.NoteOwner(before);
    const std::string recorded = outcome.Recorded() ? outcome.md5 : std::string();
    std::string md5 = recorded;
    // A helper's digest was taken between two equal stamps of the open file, the first of them
    // `before`: the pair holds already.
    const bool paired = examined.fromAhead && md5 == examined.found.md5;
    PathStamp after;
    if (!md5.empty() && !paired && (!PathStampOf(path, after) || !(after == before)))
        md5.clear();
    // A file with fewer blocks than its size needs may have holes: their map is recorded with the
    // stamp when the file was not written to since its content was recorded (a write moves its
    // change time), so that the map belongs to that content.
    std::string holes;
    if (!recorded.empty() && S_ISREG(before.mode) && before.blocks * 512 < before.size) {
        DataExtents extents;
        PathStamp now;
        if (DataExtentsOf(path, before.size, extents) && PathStampOf(path, now) && now == before) {
            holes = PackExtents(extents);
            KeepHolesInStore(log_, CurrentPlace(opt_.filesFolder, recorded), before.size, extents);
        }
    }
    // A helper's reading of the attributes belongs to the state the loop has just confirmed.
    std::string attributes = examined.fromAhead && examined.found.attributesRead
                                 ? std::move(examined.found.attributes)
                                 : XattrsOf(log_, path);
    run.rows->AddStamp(path, before, std::move(md5), std::move(attributes), std::move(holes));
}

FileOutcome CBackup::HandleFile(Run& run, DigestAhead& ahead, const std::string& path, std::int32_t idx,
                                const Examined& examined) {
    const PathStamp* before = examined.stamped ? &examined.before : nullptr;
    const DigestAhead::Found* found = examined.fromAhead ? &examined.found : nullptr;
    // A file with the stamp it had when the previous run read it whole is as readable as it was then
    // (a change of its permissions moves its change time): its digest is reused without opening it.
    // One a helper has just read whole is readable too.
    std::string reusable;
    if (found && found->reused)
        reusable = found->md5;
    else if (!found && before && previous_)
        reusable = ReusableDigest(path, *before);
    Step("Check File is readable");
    const ReadCheck readable =
        (found || !reusable.empty()) ? ReadCheck{Readability::kReadable, 0} : FSCheckReadable(path);
    if (readable.state != Readability::kReadable) {
        // Gone since the scan, or nothing with content (a FIFO, a device): nothing is lost.
        if (readable.state == Readability::kUnreadable)
            return FileOutcome::Lost(ErrnoText(readable.error));
        return FileOutcome::Of(FileOutcome::Kind::kGone);
    }

    std::int64_t counted = 0;
    for (int attempt = 1;; ++attempt) {
        // The helper's stamp is the file's state now.
        const std::int64_t size = (attempt == 1 && found) ? found->seen.size : FSGetFileSize(path);
        // A file measured again after a change counts once, with its latest size.
        totalBytes_ += static_cast<double>(size - counted);
        counted = size;
        if (Logs(kLogAdvanced)) {
            log_.Log(kLogAdvanced, "FIL: " + path);
            log_.Log(kLogAdvanced, "SIZ: " + std::to_string(size));
        }

        Step("Calculate MD5 signature");
        // A digest computed ahead is used only while the file is as it was then; otherwise, or when
        // no helper could read it, it is computed now, where a failure is reported as it always was.
        std::string md5;
        std::int64_t storedSize = -1;
        if (attempt == 1 && found) {
            md5 = found->md5;
            if (found->reused)
                ++reusedDigests_;
            // The helper saw the stored copy in its place with the file's size, unless the loop
            // has removed that copy since (a copy made ahead once the store was full, or one that
            // failed its read-back): a row must never name a copy that is not there.
            if (found->storedInPlace &&
                (removedStored_.empty() || !removedStored_.count(CurrentPlace(opt_.filesFolder, md5))))
                storedSize = size;
        } else if (attempt == 1 && !reusable.empty()) {
            md5 = reusable;
            ++reusedDigests_;
            if (!examined.helped)
                ahead.Pass(idx);
        } else if (attempt == 1 && !examined.helped) {
            md5 = ahead.Take(idx, path, opt_.checkpoint);
        }
        int error = 0;
        if (md5.empty()) {
            FileDigest read = DigestReporting(DirectReport(log_, errors_), path, opt_.checkpoint);
            md5 = std::move(read.md5);
            error = read.error;
        }
        FileOutcome outcome;
        if (md5.empty()) {
            if (Logs(kLogAdvanced))
                log_.Log(kLogAdvanced, "Skipping " + path);
            if (error != kErrShortened) {
                // Gone, or no longer a regular file: nothing is lost.
                if (error != ENOENT && error != ENOTDIR && error != EINVAL)
                    return FileOutcome::Lost(ErrnoText(error));
                return FileOutcome::Of(FileOutcome::Kind::kGone);
            }
            outcome = FileOutcome::Of(FileOutcome::Kind::kChanged);
        } else {
            outcome = StoreContent(run, path, md5, size, storedSize);
        }
        if (outcome.kind != FileOutcome::Kind::kChanged)
            return outcome;
        if (attempt == kChangeAttempts)
            return FileOutcome::Of(FileOutcome::Kind::kStillChanging);
        if (Logs(kLogAdvanced))
            log_.Log(kLogAdvanced, "Changed while being copied, trying again: " + path);
    }
}

void CBackup::NoteOutcome(Run& run, const std::string& path, std::int32_t idx, const FileOutcome& outcome) {
    switch (outcome.kind) {
        case FileOutcome::Kind::kAlreadyStored:
            if (Logs(kLogAdvanced))
                log_.Log(kLogAdvanced, "File already in backup collection");
            ++duplicates_;
            duplicateBytes_ += static_cast<double>(outcome.size);
            run.duplicateIdx.push_back(idx);
            Record(run, path, outcome);
            break;
        case FileOutcome::Kind::kStored:
            Record(run, path, outcome);
            break;
        case FileOutcome::Kind::kEmpty:
            if (Logs(kLogAdvanced))
                log_.Log(kLogAdvanced, "Skipping " + path + ". Zero length file");
            break;
        case FileOutcome::Kind::kGone:
        case FileOutcome::Kind::kChanged:
            break;
        case FileOutcome::Kind::kStoreFull:
            NoteStoreFull(path);
            break;
        case FileOutcome::Kind::kFailedVerification:
            log_.Log(kLogBasic, path + " failed verification");
            Lose(path, "failed verification");
            break;
        case FileOutcome::Kind::kStillChanging:
            log_.Log(kLogBasic, path + " changed during backup");
            Lose(path, "still changing after three tries");
            break;
        case FileOutcome::Kind::kLost:
            Lose(path, outcome.reason);
            break;
    }
}

FileOutcome CBackup::StoreContent(Run& run, const std::string& path, const std::string& md5,
                                  std::int64_t size, std::int64_t storedSize) {
    if (Logs(kLogAdvanced))
        log_.Log(kLogAdvanced, "MD5: " + md5);
    Reach(opt_.checkpoint);
    Step("Backup file");

    Step("Is zero length?");
    if (size <= 0)
        return FileOutcome::Of(FileOutcome::Kind::kEmpty);

    // A copy made ahead for this content is this file's own copy, as the first file of the run with
    // that content would have made it here; otherwise the content is the loop's until this file is
    // done, so that no helper stores it meanwhile.
    CopyAhead::Made made;
    struct ReleaseContent {
        CopyAhead* ahead;
        const std::string& md5;
        ~ReleaseContent() {
            if (ahead)
                ahead->Release(md5);
        }
    } releaseContent{copyAhead_, md5};
    if (copyAhead_)
        made = copyAhead_->Take(md5, opt_.checkpoint);
    if (made.made)
        return RecordCopyMadeAhead(run, path, md5, size, made.verifyFailed);

    const std::string current = CurrentPlace(opt_.filesFolder, md5);
    Step("Already backed up?");
    // A stored copy a helper has just seen in its place, with the file's size, is not asked again.
    const bool known = storedSize >= 0;
    const bool present = known || FSFileExists(current);
    if (!present)
        return MakeStoredCopy(run, path, md5, size, std::string());
    if (SameSizeAsStored(path, current, size, known ? storedSize : -1))
        return FileOutcome::StoredAs(FileOutcome::Kind::kAlreadyStored, md5, current, size);

    // Two contents cannot share a digest in practice: the stored copy is damaged, and recording
    // against it would hand the damage to every restore. It is set aside, where no lookup finds it
    // and a person still can, and the content stored again.
    std::string setAside = current + kDamagedSuffix;
    for (int n = 1; ::access(setAside.c_str(), F_OK) == 0; ++n)
        setAside = current + kDamagedSuffix + "." + std::to_string(n);
    if (FaultRename(current.c_str(), setAside.c_str()) != 0)
        return FileOutcome::Lost("damaged stored copy cannot be set aside: " + ErrnoText(errno));
    removedStored_.insert(current);
    return MakeStoredCopy(run, path, md5, size, setAside);
}

bool CBackup::SameSizeAsStored(const std::string& path, const std::string& current, std::int64_t size,
                               std::int64_t storedSize) {
    Step("Check if 2 files have same MD5");
    const bool known = storedSize >= 0;
    const std::int64_t sourceSize = known ? size : FSGetFileSize(path);
    if (!known)
        storedSize = FSGetFileSize(current);
    if (Logs(kLogTrace)) {
        log_.Log(kLogTrace, "File size: " + std::to_string(sourceSize));
        log_.Log(kLogTrace, "File size: " + std::to_string(storedSize));
    }
    if (sourceSize == storedSize)
        return true;
    log_.Log(kLogBasic, "Red Ant Baskets!");
    log_.Log(kLogBasic, path);
    log_.Log(kLogBasic, current);
    log_.Log(kLogBasic, "These two files have the same MD5 and are different");
    // Nobody may be there to close a box in an unattended run; the log has the same facts.
    if (errors_.DisplayMsgOnError()) {
        errors_.Notify(
            "Woah! MD5 signature found 2 different files with same signature. Send these files to " +
                opt_.supportAddress + " '" + path + "' and '" + current + "'",
            kCritical | kOkOnly, "ARK");
    }
    return false;
}

FileOutcome CBackup::MakeStoredCopy(Run& run, const std::string& path, const std::string& md5,
                                    std::int64_t size, const std::string& setAside) {
    const std::string current = CurrentPlace(opt_.filesFolder, md5);
    const std::string legacy = LegacyPlace(opt_.filesFolder, md5);
    const bool damaged = !setAside.empty();
    bool fromLegacy = !damaged && FSFileExists(legacy);
    // A copy of the old layout was never checked when it was written: it is moved only when it
    // holds its name's content, and otherwise set aside where no lookup finds it.
    if (fromLegacy && DigestReporting(DirectReport(log_, errors_), legacy, opt_.checkpoint).md5 != md5) {
        const std::string aside = legacy + kDamagedSuffix;
        if (FaultRename(legacy.c_str(), aside.c_str()) != 0)
            return FileOutcome::Lost("damaged stored copy cannot be set aside: " + ErrnoText(errno));
        log_.Log(kLogBasic, "Damaged stored copy set aside as " + aside);
        fromLegacy = false;
    }

    // A move within the store takes no room; a copy must leave room for the commit.
    if (!fromLegacy) {
        Step("Enough disk space?");
        if (storeFull_ || !RoomFor(size))
            return FileOutcome::Of(FileOutcome::Kind::kStoreFull);
    }

    Step("Make backup");
    if (const int err = MakeDigestFolders(md5))
        return FileOutcome::Lost("cannot create the store's folder: " + ErrnoText(err));
    if (Logs(kLogAdvanced))
        log_.Log(kLogAdvanced, "COP: " + path);
    CopyCheck check;
    check.expectedMd5 = md5;
    // The copy is hashed as it is written and put in place only with this digest, so a file that
    // changes meanwhile can never sit under a name that is not its content's. While it is written
    // the copies made ahead leave room for it.
    if (copyAhead_ && !fromLegacy)
        copyAhead_->AddInFlight(size);
    DirectReport report(log_, errors_);
    const bool stored = (fromLegacy ? FSMoveFile(legacy, current)
                                    : FSCopyFile(report, path, current, &check, opt_.checkpoint))
                            .ok();
    if (copyAhead_ && !fromLegacy)
        copyAhead_->AddInFlight(-size);
    if (!stored) {
        if (check.mismatch) {
            Reach(opt_.checkpoint);
            return FileOutcome::Of(FileOutcome::Kind::kChanged);
        }
        // A store that went away mid-copy ends the run; nothing may be written in its place.
        CheckStoreIsThere();
        struct stat st {};
        if (!fromLegacy && ::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
            Reach(opt_.checkpoint);
            return FileOutcome::Of(FileOutcome::Kind::kGone);
        }
        log_.Log(kLogBasic, "Failed to copy. Disk could be full");
        Reach(opt_.checkpoint);
        if (check.error == ENOSPC || check.error == EDQUOT)
            return FileOutcome::Of(FileOutcome::Kind::kStoreFull);
        return FileOutcome::Lost("copy failed: " + ErrnoText(check.error));
    }
    run.wroteStore = true;
    Reach(opt_.checkpoint);

    if (!PassesVerification(path, current, [&] {
            return DigestReporting(DirectReport(log_, errors_), current, opt_.checkpoint).md5 == md5;
        }))
        return FileOutcome::Of(FileOutcome::Kind::kFailedVerification);
    if (damaged) {
        removedStored_.erase(current);
        log_.Log(kLogBasic, "Damaged stored copy set aside as " + setAside + "; stored again from " + path);
    }
    return FileOutcome::StoredAs(FileOutcome::Kind::kStored, md5, current, size);
}

bool CBackup::PassesVerification(const std::string& path, const std::string& current,
                                 const std::function<bool()>& copyHoldsItsDigest) {
    if (!opt_.verify)
        return true;
    if (Logs(kLogAdvanced))
        log_.Log(kLogAdvanced, "VER: " + path);
    Step("Verify backup file");
    if (copyHoldsItsDigest())
        return true;
    RemoveStoredCopy(current);
    return false;
}

void CBackup::RemoveStoredCopy(const std::string& current) {
    FSDeleteFile(current);
    removedStored_.insert(current);
}

void CBackup::Record(Run& run, const std::string& path, const FileOutcome& outcome) {
    ++filesRecorded_;
    Step("AddBackupRecord");
    // A lost file row is a file the run claims and cannot restore; after a failed write the engine
    // may also have ended the transaction, so the run cannot go on as one (the loop ends it).
    run.rowKeys.push_back(RunRowKey(EncodeStoredPath(path), outcome.md5));
    run.rows->AddFile(run.bid, outcome.md5, path, outcome.stored, outcome.size);
    Reach(opt_.checkpoint);
}

FileOutcome CBackup::RecordCopyMadeAhead(Run& run, const std::string& path, const std::string& md5,
                                         std::int64_t size, bool verifyFailed) {
    const std::string current = CurrentPlace(opt_.filesFolder, md5);
    // Once the store is full nothing more is stored, as when copies are made in turn: the copy is
    // of this run alone (it was not in the store before), so no row needs it.
    if (storeFull_) {
        RemoveStoredCopy(current);
        return FileOutcome::Of(FileOutcome::Kind::kStoreFull);
    }
    // The steps and lines of the loop's own copy.
    Step("Already backed up?");
    Step("Enough disk space?");
    Step("Make backup");
    if (Logs(kLogAdvanced))
        log_.Log(kLogAdvanced, "COP: " + path);
    if (Logs(kLogTrace)) {
        log_.Log(kLogTrace, "CopyMode = 3. Returned: True");
        log_.Log(kLogTrace, "OK on 1 tries");
    }
    run.wroteStore = true;
    Reach(opt_.checkpoint);
    // The helper read the copy back as it wrote it; its answer stands for the check.
    if (!PassesVerification(path, current, [&] { return !verifyFailed; }))
        return FileOutcome::Of(FileOutcome::Kind::kFailedVerification);
    return FileOutcome::StoredAs(FileOutcome::Kind::kStored, md5, current, size);
}

}  // namespace ark
