#include "jobs/backup_job.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "backup/mm_timer.h"
#include "catalogue/listing_indexes.h"
#include "catalogue/run_checks.h"
#include "catalogue/statement.h"
#include "jobs/command_estimate.h"
#include "jobs/job_guard.h"
#include "jobs/offsite_job.h"
#include "log/error_handler.h"
#include "log/logger.h"
#include "maintenance/purge.h"
#include "platform/clock.h"
#include "platform/number_format.h"
#include "shell/last_run.h"
#include "shell/store.h"

namespace ark {

namespace {

constexpr double kMegabyte = 1024000.0;

// Rounding as the classic Round does it: halves to the even neighbour (the default FP mode).
double RoundEven(double value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    return std::nearbyint(value * scale) / scale;
}

bool Contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Records the runs the purge must keep for the files this run lost; false (logged) when that failed.
bool Hold(const EngineContext& ctx, const std::string& source, const std::vector<std::string>& lostPaths,
          std::int16_t limit) {
    const Status held = UpdateHolds(ctx, source, lostPaths, limit);
    if (!held)
        ctx.log.Log(kLogBasic, "Runs of " + source + " not purged: " + held.message());
    return held.ok();
}

// Passes a run's events on to the command's listener and turns them into the whole command's share
// done and time left.
class OverallRelay : public BackupListener {
  public:
    OverallRelay(BackupJobListener* out, CommandEstimate& estimate)
        : out_(out), estimate_(estimate), start_(std::chrono::steady_clock::now()) {}
    void SetSource(std::size_t index) { index_ = index; }
    void Start(std::int32_t fileCount) override {
        estimate_.SourceScanned(index_, fileCount);
        if (out_) {
            out_->Start(fileCount);
            Tell();
        }
    }
    void FileProgress(std::int32_t fileNumber, float rate) override {
        estimate_.FileDone(index_, fileNumber);
        if (out_) {
            out_->FileProgress(fileNumber, rate);
            Tell();
        }
    }
    void Finish(double totalBytes) override {
        if (out_)
            out_->Finish(totalBytes);
    }
    void SourceEnded() {
        estimate_.SourceEnded(index_);
        if (out_)
            Tell();
    }

  private:
    void Tell() {
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        out_->Overall(estimate_.Share(), estimate_.SecondsLeft(elapsed));
    }
    BackupJobListener* out_;
    CommandEstimate& estimate_;
    std::chrono::steady_clock::time_point start_;
    std::size_t index_ = 0;
};

// What one source's run came to, for the command's record.
void NoteSource(SourceResult& note, BackupOutcome outcome, const CBackup& run, double seconds) {
    note.seconds = seconds;
    switch (outcome) {
        case BackupOutcome::Completed:
        case BackupOutcome::CompletedWithProblems:
            note.state = run.LostFiles().empty() ? kSourceDone : kSourceProblems;
            note.files = run.FilesFound();
            note.bytes = run.TotalBytes();
            note.unchanged = run.Duplicates();
            note.recorded = run.FilesRecorded();
            note.notBackedUp = static_cast<std::int64_t>(run.LostFiles().size());
            for (const LostFile& file : run.LostFiles()) {
                if (note.lost.size() >= kMaxLostKept)
                    break;
                note.lost.push_back({file.path, file.reason});
            }
            if (note.notBackedUp > 0)
                note.detail = std::to_string(note.notBackedUp) +
                              (note.notBackedUp == 1 ? " file not backed up" : " files not backed up");
            if (run.StoreFull())
                note.detail += std::string(note.detail.empty() ? "" : ", ") + "the store is full";
            break;
        case BackupOutcome::SourceMissing:
        case BackupOutcome::SourceEmpty:
            note.state = kSourceSkipped;
            note.detail = run.SkipReason();
            break;
        case BackupOutcome::Failed:
            note.state = kSourceFailed;
            note.detail = run.FailureReason();
            break;
        case BackupOutcome::Cancelled:
            note.state = kSourceCancelled;
            break;
    }
}

}  // namespace

bool BackupJob::Suspect(const std::string& source, const CBackup& bkup, BackupJobResult& result) {
    if (!bkup.AcceptedChange().empty())
        ctx_.log.Log(kLogBasic, "Change of " + source + " accepted: " + bkup.AcceptedChange());
    const std::string& reason = bkup.SuspectReason();
    if (reason.empty())
        return true;
    // The run is recorded as suspect already: an answer of Yes changes that afterwards, and a
    // failure on the way leaves the safe state.
    if (listener_ && listener_->AcceptSourceChange(source, reason)) {
        const Status accepted = AcceptSourceChange(ctx_.store, source);
        if (accepted) {
            ctx_.log.Log(kLogBasic, "Change of " + source + " accepted: " + reason);
            return true;
        }
        ctx_.log.Log(kLogBasic, "Change of " + source + " not accepted: " + accepted.message());
    }
    ctx_.log.Log(kLogBasic, "Suspect change of " + source + ": " + reason +
                                ". The backups from before the change are kept until it is accepted");
    result.suspectSources.push_back(source);
    result.sourceNotes.push_back(source + ": " + reason +
                                 "; the backups from before the change are kept until it is accepted");
    return false;
}

Status AcceptSourceChange(const Store& store, const std::string& source) {
    CatalogueConnection db;
    if (Status opened = db.Open(store.CataloguePath(), CatalogueConnection::Mode::kReadWrite); !opened)
        return opened;
    return AcceptChangesOf(db.Handle(), source);
}

std::string BackupClosingText(bool problems, double totalBytes, double seconds) {
    return std::string(problems ? "Backup completed with problems. " : "Backup Complete. ") +
           FormatThousands(RoundEven(totalBytes / kMegabyte, 2)) + "MB in " +
           FormatElapsed(static_cast<std::int64_t>(std::nearbyint(seconds)));
}

BackupJob::BackupJob(const EngineContext& ctx, BackupJobOptions options)
    : ctx_(ctx), options_(std::move(options)) {}

BackupJob::~BackupJob() = default;

void BackupJob::Cancel() {
    cancel_ = true;
    if (CBackup* run = current_.load())
        run->Cancel();
}

// The state one command carries from its first step to its last.
struct BackupJob::Command {
    BackupJobResult result;
    // The reason given after "Backup failed: ".
    std::string failure;
    // A run was committed: the store changed, and its indexes, names and copies follow.
    bool committed = false;
    CMMTimer timer;

    std::string ClosingText() const {
        if (result.cancelled)
            return "Backup cancelled";
        if (result.exit == ExitCode::kFailed || result.exit == ExitCode::kLocked)
            return "Backup failed: " + failure;
        return BackupClosingText(result.exit == ExitCode::kProblems, result.totalBytes, timer.ElapsedTime());
    }
    // The closing text and the record follow every change of the ending.
    void Close(const std::string& addition = {}) {
        result.closingText = ClosingText() + addition;
        result.record.closing = result.closingText;
        result.record.exit = ToInt(result.exit);
    }
    void SaveRecord(const Store& store, CLogger& log) const {
        // The next start shows how this command ended, whichever front end ran it.
        if (const Status saved = SaveLastBackupResult(store.CataloguePath(), result.record); !saved)
            log.Log(kLogAdvanced, "Backup result not recorded: " + saved.message());
    }
};

namespace {

// What every source's run of the command shares; only the source and what was accepted for it
// change from one to the next.
BackupRunOptions SharedRunOptions(const Store& store, const BackupJobOptions& options) {
    BackupRunOptions run;
    run.catalogue = store.CataloguePath();
    run.filesFolder = store.FilesPath();
    // The store inside a source would back up its own catalogue and copies.
    run.storeFolder = store.Folder();
    run.includeHidden = options.includeHidden;
    run.includeSystem = options.includeSystem;
    run.exclude = options.exclude;
    run.exDirs = options.exDirs;
    if (options.excludeRecycler)
        run.exDirs += " recycler";
    run.excludePatterns = options.excludePatterns;
    run.excludeDirNames = options.excludeDirNames;
    run.verify = options.verify;
    run.reread = options.reread;
    run.supportAddress = options.supportAddress;
    return run;
}

}  // namespace

BackupJobResult BackupJob::Run() {
    ProcScope proc(ctx_.errors, "BackupJob_Run");
    CLogger& log = ctx_.log;
    Command command;
    BackupJobResult& result = command.result;
    command.timer.SetScaleFactor(1000);
    command.timer.StartTimer();
    log.BlankLine();
    log.Log(kLogBasic, "Backup started");
    result.record.started = FormatDateTime(std::time(nullptr));
    for (const std::string& source : options_.sources) {
        SourceResult note;
        note.source = source;
        result.record.sources.push_back(std::move(note));
    }

    StoreWriteGuard guard(ctx_, options_.lockWaitSeconds);
    if (!guard.ok()) {
        result.exit = guard.exit();
        command.failure = guard.reason();
    } else {
        RunSources(command);
    }
    // A command stopped before its end did not do everything asked.
    if (result.cancelled)
        result.exit = CombineExit(result.exit, ExitCode::kFailed);

    command.timer.StopTimer();
    command.Close();
    result.record.seconds = command.timer.ElapsedTime();
    if (guard.ok())
        Conclude(command, guard);
    log.BlankLine();
    log.Log(kLogBasic, result.closingText);
    log.Log(kLogBasic, "Backup complete");
    return std::move(command.result);
}

void BackupJob::RunSources(Command& command) {
    const Store& store = ctx_.store;
    CLogger& log = ctx_.log;
    BackupJobResult& result = command.result;
    CBackup bkup(ctx_.log, ctx_.errors);
    // Each source weighs its previous run's files until its scan has counted them.
    CommandEstimate estimate(PreviousRunFileCounts(store.CataloguePath(), options_.sources));
    OverallRelay relay(listener_, estimate);
    bkup.SetListener(&relay);
    current_ = &bkup;
    BackupRunOptions runOptions = SharedRunOptions(store, options_);
    const int count = static_cast<int>(options_.sources.size());
    const std::int16_t limit = LimitFromText(options_.limitText);
    for (int i = 0; i < count && !cancel_; ++i) {
        const std::string& source = options_.sources[static_cast<std::size_t>(i)];
        relay.SetSource(static_cast<std::size_t>(i));
        if (listener_)
            listener_->SourceStarting(i, count, source);
        runOptions.source = source;
        log.BlankLine();
        log.Log(kLogBasic, "Source: " + source);
        const bool accept = Contains(options_.acceptChange, source);
        runOptions.acceptEmpty = accept;
        runOptions.acceptChange = accept;
        CMMTimer sourceTimer;
        sourceTimer.SetScaleFactor(1000);
        sourceTimer.StartTimer();
        BackupOutcome outcome = bkup.Exec(runOptions);
        // An empty folder where the last run had files is likely an empty mount point: only a
        // person who says it is right lets the run record it as empty.
        if (outcome == BackupOutcome::SourceEmpty && listener_ &&
            listener_->AcceptEmptySource(source, bkup.PreviousFileCount())) {
            runOptions.acceptEmpty = true;
            runOptions.acceptChange = true;
            outcome = bkup.Exec(runOptions);
        }
        NoteSource(result.record.sources[static_cast<std::size_t>(i)], outcome, bkup,
                   sourceTimer.ElapsedTime());
        relay.SourceEnded();
        if (outcome == BackupOutcome::Cancelled) {
            result.cancelled = true;
            break;
        }
        // Without its holds a purge could delete the only run that still has a lost file.
        if (TakeOutcome(command, static_cast<std::size_t>(i), outcome, bkup, limit))
            PurgeSource(ctx_, source, limit);
        // A store that went away cannot take the next sources either.
        if (outcome == BackupOutcome::Failed && !store.Ready())
            break;
    }
    current_ = nullptr;
    if (cancel_)
        result.cancelled = true;
}

bool BackupJob::TakeOutcome(Command& command, std::size_t index, BackupOutcome outcome, const CBackup& bkup,
                            std::int16_t limit) {
    BackupJobResult& result = command.result;
    const std::string& source = options_.sources[index];
    switch (outcome) {
        case BackupOutcome::Completed:
        case BackupOutcome::CompletedWithProblems: {
            command.committed = true;
            result.totalBytes += bkup.TotalBytes();
            result.summaries.push_back({source, bkup.FilesFound(), bkup.OthersFound(), bkup.Filtered()});
            std::vector<std::string> lost;
            for (const LostFile& file : bkup.LostFiles())
                lost.push_back(file.path);
            result.lostFiles += static_cast<std::int32_t>(lost.size());
            if (!lost.empty() || bkup.StoreFull())
                result.exit = CombineExit(result.exit, ExitCode::kProblems);
            if (bkup.StoreFull())
                result.sourceNotes.push_back(source + ": the backup store is full; files not backed up");
            else if (!lost.empty())
                result.sourceNotes.push_back(source + ": " + std::to_string(lost.size()) +
                                             " files could not be read and were not backed up");
            if (!Suspect(source, bkup, result)) {
                result.exit = CombineExit(result.exit, ExitCode::kProblems);
                SourceResult& note = result.record.sources[index];
                note.state = kSourceProblems;
                note.detail += (note.detail.empty() ? "" : ", ") + bkup.SuspectReason();
            }
            // A path backed up again, or gone from the source, ends its hold; a lost one keeps
            // the newest older run that has it.
            return Hold(ctx_, source, lost, limit);
        }
        case BackupOutcome::SourceEmpty:
            result.emptySources.push_back(source);
            result.exit = CombineExit(result.exit, ExitCode::kProblems);
            break;
        case BackupOutcome::SourceMissing:
            result.exit = CombineExit(result.exit, ExitCode::kProblems);
            // The system's reason for a folder that is there but cannot be read.
            result.sourceNotes.push_back(source + ": the folder " +
                                         (bkup.SkipReason().rfind("cannot be read", 0) == 0
                                              ? bkup.SkipReason()
                                              : std::string("is not there")) +
                                         "; skipped");
            break;
        case BackupOutcome::Failed:
            result.exit = CombineExit(result.exit, ExitCode::kFailed);
            if (command.failure.empty())
                command.failure = bkup.FailureReason().empty()
                                      ? "the run of " + source + " failed (see the log and the error report)"
                                      : bkup.FailureReason();
            result.sourceNotes.push_back(
                source + ": the run failed: " +
                (bkup.FailureReason().empty() ? std::string("see the error report") : bkup.FailureReason()));
            break;
        case BackupOutcome::Cancelled:
            break;
    }
    return true;
}

void BackupJob::Conclude(Command& command, StoreWriteGuard& guard) {
    const Store& store = ctx_.store;
    CLogger& log = ctx_.log;
    BackupJobResult& result = command.result;
    command.SaveRecord(store, log);
    DeleteOldLogs(ctx_);
    if (command.committed) {
        RecordLastCompletedRun(std::time(nullptr));
        // The listings' indexes are made by the commands that write, never by a listing.
        if (const Status indexed = EnsureListingIndexes(store.CataloguePath()); !indexed)
            log.Log(kLogAdvanced, "Listing indexes not created: " + indexed.message());
    }
    // The safety copy follows what this command changed, for the day the catalogue is damaged.
    // The second copy elsewhere, once the runs are committed: a push that fails leaves them as
    // they are and makes the command end with problems. Its ledger rows are written before the
    // safety copy is brought up to date, so that the copy follows them too.
    // A catalogue without its safety copy is one damage away from losing every run: the command
    // did not do everything asked, and says so in its closing line. (The record written after the
    // failed copy makes the next command write a whole copy, as it must.)
    const auto copyFailed = [&](const Status& copied) {
        const std::string problem = "Catalogue safety copy not written: " + copied.message();
        log.Log(kLogBasic, problem);
        result.exit = CombineExit(result.exit, ExitCode::kProblems);
        result.sourceNotes.push_back(problem);
        command.Close(". " + problem);
        command.SaveRecord(store, log);
    };
    if (command.committed) {
        // The push sends the catalogue's change as the jobs' recorded changes: the run's become a
        // part of the job of their own first, under the generation that names them, and the
        // push's ledger rows are the next part's.
        if (OffsiteConfigured(store.CataloguePath())) {
            if (const Status copied = guard.Checkpoint(); !copied)
                copyFailed(copied);
        }
        const OffsitePushResult pushed =
            RunOffsitePush(log, store.Folder(), store.CataloguePath(), "", nullptr, guard.AsLastJobLeftIt());
        if (pushed.attempted) {
            result.offsiteText = pushed.text;
            if (pushed.exit != ExitCode::kOk &&
                result.exit != CombineExit(result.exit, ExitCode::kProblems)) {
                result.exit = CombineExit(result.exit, ExitCode::kProblems);
                command.Close();
                command.SaveRecord(store, log);
            }
        }
    }
    if (const Status copied = guard.Finish(); !copied)
        copyFailed(copied);
}

}  // namespace ark
