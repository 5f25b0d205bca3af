#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backup/backup.h"
#include "jobs/backup_result.h"
#include "platform/exit_codes.h"
#include "platform/status.h"
#include "shell/engine_context.h"

namespace ark {

class StoreWriteGuard;

// What a backup command is asked to do: the sources in the order they are run and the options of
// every run, as the window's controls or the store's Setup options give them.
struct BackupJobOptions {
    std::vector<std::string> sources;
    bool includeHidden = false;
    bool includeSystem = false;
    bool verify = false;
    // Every file read again ("Re-read unchanged files", `arkctl backup --reread`); off: the digest
    // of a file unchanged since the source's previous run is reused.
    bool reread = false;
    // Blank-separated extension masks and folder names; `excludeRecycler` adds "recycler".
    std::string exclude;
    std::string exDirs;
    bool excludeRecycler = false;
    // For this command only (arkctl backup --exclude, --exclude-dir): fnmatch(3) patterns on paths
    // relative to each source, and folder names taken whole.
    std::vector<std::string> excludePatterns;
    std::vector<std::string> excludeDirNames;
    // The text of the backup limit (LimitFromText gives the number each source is purged to).
    std::string limitText;
    std::string supportAddress;
    // Sources whose change is accepted: backed up although they are empty while their previous run
    // had files, and recorded as ordinary runs although they look replaced or ruined (the change
    // becomes the source's state; see BackupJobListener::AcceptSourceChange).
    std::vector<std::string> acceptChange;
    // How long the command waits for another job (a scheduled compaction) to give the store's job
    // lock back before it ends with exit 4; 0 ends at once. The scheduled unit asks for 30 minutes.
    int lockWaitSeconds = 0;
};

// The events of a backup command. The run's own events (Start, FileProgress, Finish) come through
// the BackupListener part; the rest frame each source. Every member has a default, so a caller
// implements only what it shows.
class BackupJobListener : public BackupListener {
  public:
    void Start(std::int32_t) override {}
    void FileProgress(std::int32_t, float) override {}
    void Finish(double) override {}
    // Before the run of source `index` (0-based) of `count`.
    virtual void SourceStarting(int /*index*/, int /*count*/, const std::string& /*source*/) {}
    // After each scan and each file: the share of the whole command done (0 to 1) and the seconds
    // left once the estimate is stable (nullopt before); see CommandEstimate.
    virtual void Overall(double /*share*/, std::optional<double> /*secondsLeft*/) {}
    // The source folder is empty although its last run had `previousFiles` files (an empty mount
    // point looks just so): true backs it up as empty. Headless callers answer false.
    virtual bool AcceptEmptySource(const std::string& /*source*/, std::int64_t /*previousFiles*/) {
        return false;
    }
    // The run of `source` looks like that of another disk or of files gone bad (`reason` says
    // which) next to its last good run; it is recorded as suspect, and the purge keeps the good
    // runs beside it. True accepts the change: the source's runs count as ordinary runs again.
    // Headless callers answer false.
    virtual bool AcceptSourceChange(const std::string& /*source*/, const std::string& /*reason*/) {
        return false;
    }
};

// How a backup command ended, for the caller to show and to exit with.
struct BackupJobResult {
    ExitCode exit = ExitCode::kOk;
    bool cancelled = false;
    // The closing text: "Backup Complete. ...", "Backup completed with problems. ...",
    // "Backup cancelled" or "Backup failed: " + the reason. Already logged.
    std::string closingText;
    // The bytes of every committed run, as the closing text counts them.
    double totalBytes = 0;
    std::int32_t lostFiles = 0;
    // Sources skipped because they are empty while their previous run had files.
    std::vector<std::string> emptySources;
    // Sources whose run was recorded as suspect and not accepted.
    std::vector<std::string> suspectSources;
    // What each committed run recorded besides its files, and what the scan's filters left out.
    struct SourceSummary {
        std::string source;
        std::int32_t files = 0;   // the run's "Total Files"
        std::int32_t others = 0;  // links, FIFOs, sockets, device nodes
        CDriveMap::FilterCounts filtered;
    };
    std::vector<SourceSummary> summaries;
    // The off-site push after the runs, when the store has an off-site copy (empty otherwise).
    std::string offsiteText;
    // One line for each source that was not backed up in full, saying why ("SOURCE: not
    // accessible, skipped"), for a caller without the run log at hand to show.
    std::vector<std::string> sourceNotes;
    // What each source came to, as the command also records it for the next start (LastBackup).
    BackupCommandResult record;
};

// The backup command from its first step to its last: the store's checks and job lock, every source
// through CBackup, the purge of each source to the limit, the removal of old run logs and the
// catalogue's safety copy. The window, the unattended word "backup" and arkctl all run this.
class BackupJob {
  public:
    // Works on the store of `ctx` and logs to its run log.
    BackupJob(const EngineContext& ctx, BackupJobOptions options);
    ~BackupJob();
    BackupJob(const BackupJob&) = delete;
    BackupJob& operator=(const BackupJob&) = delete;

    // Not owned; may be null.
    void SetListener(BackupJobListener* listener) { listener_ = listener; }
    BackupJobResult Run();
    // Asks the command to stop after the file in hand; safe from any thread and from inside an event.
    void Cancel();
    bool CancelRequested() const { return cancel_.load(); }

  private:
    // What one Run carries from step to step: its result, its failure, whether a run was committed.
    struct Command;
    // Every source through one CBackup, each followed by its purge; stops at a cancel or a store
    // gone away. Called with the store's job lock held.
    void RunSources(Command& command);
    // What the run of source `index` came to, in the result; false when its purge must not run
    // (the holds of its lost files could not be recorded).
    bool TakeOutcome(Command& command, std::size_t index, BackupOutcome outcome, const CBackup& bkup,
                     std::int16_t limit);
    // After the runs, still under the job lock: the command's record, the old logs, the listings'
    // indexes, the off-site push and the catalogue's safety copy.
    void Conclude(Command& command, StoreWriteGuard& guard);
    // After a committed run: asks about a suspect change (and accepts it on Yes), logs it and notes
    // it in `result`; false while the run stays suspect.
    bool Suspect(const std::string& source, const CBackup& bkup, BackupJobResult& result);

    EngineContext ctx_;
    BackupJobOptions options_;
    BackupJobListener* listener_ = nullptr;
    std::atomic<bool> cancel_{false};
    // The run in progress, so that Cancel reaches it.
    std::atomic<CBackup*> current_{nullptr};
};

// Accepts every suspect run of `source` in the catalogue of `store` (see
// BackupJobListener::AcceptSourceChange).
Status AcceptSourceChange(const Store& store, const std::string& source);

// The closing text of a command that ended normally: "Backup Complete. " (or, with problems,
// "Backup completed with problems. ") + megabytes ("###,###,###", empty for 0) + "MB in " + hh:mm:ss.
std::string BackupClosingText(bool problems, double totalBytes, double seconds);

}  // namespace ark
