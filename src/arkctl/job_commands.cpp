// The commands that run the store's writing jobs as the unattended words do: backup and compact.

#include <cstdio>
#include <cstdlib>

#include "arkctl/cli.h"
#include "arkctl/output.h"
#include "arkctl/progress_line.h"
#include "arkctl/stop_signals.h"
#include "jobs/backup_dry_run.h"
#include "jobs/backup_job.h"
#include "jobs/command_estimate.h"
#include "jobs/maintenance_jobs.h"
#include "jobs/unattended.h"
#include "log/logger.h"
#include "shell/engine_context.h"
#include "shell/run_log.h"
#include "shell/startup.h"
#include "shell/store.h"

namespace ark::ctl {

namespace {

// The progress line of a backup: files of the current source, bytes and rate of the command.
class BackupPrinter : public BackupJobListener {
  public:
    BackupPrinter(BackupJob& job, const Context& ctx) : job_(job), verbose_(ctx.verbose) {
        if (ctx.quiet)
            line_.SetEnabled(false);
    }
    void SourceStarting(int index, int count, const std::string& source) override {
        line_.Finish();
        if (line_.Enabled() || verbose_)
            std::printf("Source %d of %d: %s\n", index + 1, count, ShowText(source).c_str());
        files_ = 0;
        sourceBytes_ = 0;
    }
    void Start(std::int32_t fileCount) override { files_ = static_cast<std::uint64_t>(fileCount); }
    void FileProgress(std::int32_t fileNumber, float rate) override {
        (void)rate;
        line_.Update(static_cast<std::uint64_t>(fileNumber), files_, doneBytes_, false, overall_);
        if (StopRequested())
            job_.Cancel();
    }
    // Heard just after each file's progress: shown with the next update of the line.
    void Overall(double share, std::optional<double> secondsLeft) override {
        overall_ = OverallText(share, secondsLeft);
    }
    void Finish(double totalBytes) override { doneBytes_ += static_cast<std::uint64_t>(totalBytes); }
    void End() { line_.Finish(); }

  private:
    BackupJob& job_;
    bool verbose_;
    ProgressLine line_;
    std::uint64_t files_ = 0;
    std::uint64_t sourceBytes_ = 0;
    std::uint64_t doneBytes_ = 0;
    std::string overall_;
};

// The compaction's steps on the progress line's terminal, one line a step.
class CompactPrinter : public CompactionProgress {
  public:
    explicit CompactPrinter(const Context& ctx)
        : show_(!ctx.quiet && (ctx.verbose || ProgressLine(stdout).Enabled())) {}
    void SetAction(const std::string& text) override {
        if (show_)
            std::printf("%s\n", text.c_str());
    }
    void SetBar(int) override {}

  private:
    bool show_;
};

// The line that says a source was (or, in a dry run, would be) skipped for being empty while its
// last run had files, and how to back it up all the same.
std::string EmptySourceMessage(const std::string& source, bool dryRun) {
    const std::string shown = ShowText(source);
    return "arkctl: " + shown + " is empty but its last backup had files" +
           (dryRun ? ": it would be skipped" : ": skipped") +
           " (if that is right, run 'arkctl backup --accept-change " + shown + "')\n";
}

// What a backup would record and store, per source and in all.
int PrintDryRun(const Context& ctx, const DryRunResult& result) {
    if (!result.status)
        return Fail(result.exit, result.status.message());
    std::uint64_t files = 0, bytes = 0, contents = 0, stored = 0;
    std::string json;
    for (const DryRunSource& s : result.sources) {
        files += s.files;
        bytes += s.bytes;
        contents += s.newContents;
        stored += s.newBytes;
        if (!s.readable)
            std::fprintf(stderr,
                         "arkctl: %s: the folder is not there or cannot be read; it would be skipped\n",
                         ShowText(s.source).c_str());
        else if (!s.skipReason.empty())
            std::fprintf(stderr, "%s", EmptySourceMessage(s.source, true).c_str());
        else if (s.unreadable > 0)
            std::fprintf(stderr, "arkctl: %s: %llu files or folders could not be read\n",
                         ShowText(s.source).c_str(), static_cast<unsigned long long>(s.unreadable));
        if (ctx.json) {
            json += (json.empty() ? "{" : ", {") + JsonPathMember("source", s.source) +
                    ", \"readable\": " + (s.readable ? "true" : "false") + ", \"skipped\": " +
                    (s.skipReason.empty() ? std::string("null") : JsonString(s.skipReason)) +
                    ", \"files\": " + std::to_string(s.files) + ", \"bytes\": " + std::to_string(s.bytes) +
                    ", \"stored\": {\"files\": " + std::to_string(s.newContents) +
                    ", \"bytes\": " + std::to_string(s.newBytes) +
                    "}, \"unreadable\": " + std::to_string(s.unreadable) + "}";
        } else if (!ctx.quiet && s.readable && s.skipReason.empty()) {
            std::printf("%s: %llu files, %s; would store %llu new contents, %s (%llu bytes)\n",
                        ShowText(s.source).c_str(), static_cast<unsigned long long>(s.files),
                        Megabytes(s.bytes).c_str(), static_cast<unsigned long long>(s.newContents),
                        Megabytes(s.newBytes).c_str(), static_cast<unsigned long long>(s.newBytes));
        }
    }
    if (ctx.json)
        std::printf(
            "{\"schema\": %d, \"dry_run\": true, \"exit\": %d, \"files\": %llu, \"bytes\": %llu, \"stored\": "
            "{\"files\": %llu, \"bytes\": %llu}, \"sources\": [%s]}\n",
            kJsonSchema, ToInt(result.exit), static_cast<unsigned long long>(files),
            static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(contents),
            static_cast<unsigned long long>(stored), json.c_str());
    else if (!ctx.quiet)
        std::printf(
            "In all: %llu files, %s; would store %llu new contents, %s (%llu bytes). Nothing was written.\n",
            static_cast<unsigned long long>(files), Megabytes(bytes).c_str(),
            static_cast<unsigned long long>(contents), Megabytes(stored).c_str(),
            static_cast<unsigned long long>(stored));
    return ToInt(result.exit);
}

}  // namespace

namespace {

// What the options of one backup command asked for, beside the store's own options.
struct BackupArgs {
    std::vector<std::string> acceptChange, excludePatterns, excludeDirNames;
    bool reread = false, dryRun = false;
    int waitMinutes = 0;

    // These choices over the store's options.
    void ApplyTo(BackupJobOptions& options) const {
        options.acceptChange = acceptChange;
        options.excludePatterns = excludePatterns;
        options.excludeDirNames = excludeDirNames;
    }
};

// The options of `arkctl backup` into `args`; a bad value is said as a usage error.
OptionParse ParseBackupArgs(Context& ctx, BackupArgs& args) {
    // --accept-empty is the older name of --accept-change: an emptied source is one such change.
    return ParseOptions(
        ctx, "",
        {{"accept-change", required_argument, nullptr, 'a'},
         {"accept-empty", required_argument, nullptr, 'a'},
         {"reread", no_argument, nullptr, 'r'},
         {"exclude", required_argument, nullptr, 'x'},
         {"exclude-dir", required_argument, nullptr, 'X'},
         {"wait", required_argument, nullptr, 'w'},
         {"dry-run", no_argument, nullptr, 'n'}},
        [&](int code, const std::string& value) {
            if (code == 'n') {
                args.dryRun = true;
            } else if (code == 'a') {
                args.acceptChange.push_back(CataloguePath(value));
            } else if (code == 'r') {
                args.reread = true;
            } else if (code == 'x') {
                if (value.empty()) {
                    UsageError("backup", "--exclude needs a pattern");
                    return false;
                }
                args.excludePatterns.push_back(value);
            } else if (code == 'X') {
                if (value.empty() || value.find('/') != std::string::npos || value == "." || value == "..") {
                    UsageError("backup",
                               "--exclude-dir takes a folder name (no '/'), not '" + ShowText(value) + "'");
                    return false;
                }
                args.excludeDirNames.push_back(value);
            } else if (code == 'w') {
                // A day at most: a scheduled run that waits longer has lost its night anyway.
                char* end = nullptr;
                const long minutes = std::strtol(value.c_str(), &end, 10);
                if (value.empty() || *end != '\0' || minutes < 0 || minutes > 1440) {
                    UsageError("backup", "--wait takes a number of minutes from 0 to 1440: " + value);
                    return false;
                }
                args.waitMinutes = static_cast<int>(minutes);
            }
            return true;
        });
}

void PrintBackupHelp() {
    std::printf(
        "%s\nBacks up every source of the store, as 'hoardwell backup' does: the same run log, the\n"
        "same job lock and the same exit codes. --accept-change SOURCE (or --accept-empty\n"
        "SOURCE) accepts a change of SOURCE that looks like a disk gone bad or replaced: it is\n"
        "backed up although it is empty while its last run had files, and its runs count\n"
        "towards the backup limit again although it lies on another file system or most of\n"
        "its files are gone or changed (given once per source); --reread reads every file\n"
        "again instead of trusting unchanged size and times; --wait MINUTES waits that long\n"
        "for another job that holds the store (a compaction) before ending with exit 4.\n"
        "For this backup only, --exclude PATTERN leaves out the files and folders whose path relative\n"
        "to the source matches the fnmatch(3) pattern ('*' also matches '/': '*.log', 'build/*'),\n"
        "and --exclude-dir NAME every folder of that name with everything below it (each may be\n"
        "given more than once), beside the store's own exclusions (arkctl config).\n"
        "--dry-run reads and digests every file as the backup would and says how many files and bytes\n"
        "it would record and store, writing nothing at all.\n",
        UsageOf("backup").c_str());
}

// What a backup command came to, on standard output (text or JSON) and, for what went wrong, on
// standard error.
void PrintBackupResult(const Context& ctx, const BackupJobResult& result) {
    for (const std::string& source : result.emptySources)
        std::fprintf(stderr, "%s", EmptySourceMessage(source, false).c_str());
    for (const std::string& source : result.suspectSources)
        std::fprintf(stderr,
                     "arkctl: %s looks replaced or damaged: its earlier backups are kept (if the change is "
                     "right, run 'arkctl backup --accept-change %s')\n",
                     ShowText(source).c_str(), ShowText(source).c_str());
    // Each source that was not backed up in full says why, here and not only in the run log.
    for (const std::string& note : result.sourceNotes)
        std::fprintf(stderr, "arkctl: %s\n", ShowText(note).c_str());
    if (ctx.json) {
        std::string sources;
        for (const BackupJobResult::SourceSummary& s : result.summaries) {
            sources += std::string(sources.empty() ? "" : ", ") + "{" + JsonPathMember("source", s.source) +
                       ", \"files\": " + std::to_string(s.files) +
                       ", \"others\": " + std::to_string(s.others) +
                       ", \"left_out\": {\"hidden\": " + std::to_string(s.filtered.hidden) +
                       ", \"system\": " + std::to_string(s.filtered.system) +
                       ", \"extension\": " + std::to_string(s.filtered.extension) +
                       ", \"folder\": " + std::to_string(s.filtered.folder) + "}}";
        }
        std::printf(
            "{\"schema\": %d, \"exit\": %d, \"closing\": %s, \"bytes\": %.0f, \"lost_files\": %d, "
            "\"cancelled\": %s, \"sources\": [%s], \"offsite\": %s}\n",
            kJsonSchema, ToInt(result.exit), JsonString(result.closingText).c_str(), result.totalBytes,
            result.lostFiles, result.cancelled ? "true" : "false", sources.c_str(),
            JsonString(result.offsiteText).c_str());
    } else if (!ctx.quiet) {
        // What the filters left out is never silent: the same counts as the run log's summary.
        for (const BackupJobResult::SourceSummary& s : result.summaries) {
            const CDriveMap::FilterCounts& f = s.filtered;
            std::printf(
                "%s: %d files, %d links and special files; left out: %lld hidden, %lld system, %lld "
                "by extension, %lld folders by name\n",
                ShowText(s.source).c_str(), s.files, s.others, static_cast<long long>(f.hidden),
                static_cast<long long>(f.system), static_cast<long long>(f.extension),
                static_cast<long long>(f.folder));
        }
        if (result.exit == ExitCode::kOk) {
            std::printf("%s\n", result.closingText.c_str());
            if (!result.offsiteText.empty())
                std::printf("%s\n", result.offsiteText.c_str());
        }
    }
    // A command that did not do everything says so once, on standard error; a push that failed
    // after good runs says so beside it.
    if (result.exit != ExitCode::kOk && !result.offsiteText.empty() &&
        result.offsiteText.rfind("Off-site push failed", 0) == 0)
        std::fprintf(stderr, "arkctl: %s\n", result.offsiteText.c_str());
    if (result.exit != ExitCode::kOk)
        std::fprintf(stderr, "arkctl: %s (see the run log in %s)\n", result.closingText.c_str(),
                     ctx.store.LogsPath().c_str());
}

}  // namespace

int CmdBackup(Context& ctx) {
    BackupArgs args;
    const OptionParse parse = ParseBackupArgs(ctx, args);
    if (!parse.ok)
        return ToInt(ExitCode::kUsage);
    if (parse.help) {
        PrintBackupHelp();
        return 0;
    }
    if (!parse.positional.empty())
        return UsageError("backup", "too many arguments");
    if (int rc = RequireStore(ctx))
        return rc;
    // The store is resolved once; the job and every step of it work on that store.
    const EngineContext engine = EngineOf(ctx);
    if (args.dryRun) {
        BackupJobOptions options;
        if (const Status loaded = LoadBackupOptionsFromStore(engine.store, options); !loaded)
            return Fail(ExitCode::kFailed, loaded.message());
        args.ApplyTo(options);
        return PrintDryRun(ctx, RunBackupDryRun(engine, options));
    }
    StartRunLog(engine);
    ApplyStoredLogLevel(engine);
    // As the unattended words do (the scheduled units run this command): a catalogue that fails its
    // check after an interrupted run is left exactly as it is, and nothing is written to it.
    if (const Status recovered = RunRecoveryCheck(engine, false); !recovered)
        return Fail(ExitCode::kFailed, recovered.message());
    BackupJobOptions options;
    if (const Status loaded = LoadBackupOptionsFromStore(engine.store, options); !loaded) {
        engine.log.Log(kLogBasic, "Backup not run: " + loaded.message());
        return Fail(ExitCode::kFailed, loaded.message());
    }
    args.ApplyTo(options);
    options.reread = options.reread || args.reread;
    options.lockWaitSeconds = args.waitMinutes * 60;
    BackupJob job(engine, std::move(options));
    BackupPrinter printer(job, ctx);
    job.SetListener(&printer);
    BackupJobResult result;
    {
        StopSignals signals;
        result = job.Run();
    }
    printer.End();
    PrintBackupResult(ctx, result);
    return ToInt(result.exit);
}

int CmdCompact(Context& ctx) {
    const OptionParse parse = ParseOptions(ctx, "", {}, [](int, const std::string&) { return true; });
    if (!parse.ok)
        return ToInt(ExitCode::kUsage);
    if (parse.help) {
        std::printf(
            "%s\nRemoves the catalogue rows and stored copies that no run needs any more and vacuums\n"
            "the catalogue, as 'hoardwell compact' does. Can take many minutes on a large store.\n",
            UsageOf("compact").c_str());
        return 0;
    }
    if (!parse.positional.empty())
        return UsageError("compact", "too many arguments");
    if (int rc = RequireStore(ctx))
        return rc;
    // The store is resolved once; the job and every step of it work on that store.
    const EngineContext engine = EngineOf(ctx);
    StartRunLog(engine);
    ApplyStoredLogLevel(engine);
    if (const Status recovered = RunRecoveryCheck(engine, false); !recovered)
        return Fail(ExitCode::kFailed, recovered.message());
    engine.log.Log(kLogBasic, "Compacting database");
    CompactPrinter progress(ctx);
    const JobOutcome outcome = RunCompactJob(engine, &progress);
    if (!outcome.ran()) {
        engine.log.Log(kLogBasic, "Compaction not run: " + outcome.reason);
        return Fail(outcome.exit, "compaction not run: " + outcome.reason);
    }
    if (!outcome.problem.empty())
        std::fprintf(stderr, "arkctl: %s\n", ShowText(outcome.problem).c_str());
    if (ctx.json)
        std::printf("{\"schema\": %d, \"exit\": %d}\n", kJsonSchema, ToInt(outcome.exit));
    else if (!ctx.quiet)
        std::printf("Compact process complete\n");
    return ToInt(outcome.exit);
}

}  // namespace ark::ctl
