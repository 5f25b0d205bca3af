#include "jobs/unattended.h"

#include <cstdio>
#include <map>

#include "catalogue/setup_table.h"
#include "catalogue/sources_table.h"
#include "catalogue/stamps.h"
#include "catalogue/statement.h"
#include "jobs/maintenance_jobs.h"
#include "log/error_handler.h"
#include "log/logger.h"
#include "platform/ui_ports.h"
#include "shell/engine_context.h"
#include "shell/settings.h"
#include "shell/sources.h"
#include "shell/store.h"

namespace ark {

namespace {

// Writes the run's messages to standard error and keeps the first, the first reason the run did
// not do everything asked, in `reason` (when given) for the caller to pass on.
class StandardError {
  public:
    explicit StandardError(std::string* reason) : reason_(reason) {}
    void operator()(const std::string& text) const {
        std::fprintf(stderr, "ARK: %s\n", text.c_str());
        std::fflush(stderr);
        if (reason_ && reason_->empty())
            *reason_ = text;
    }

  private:
    std::string* reason_;
};

// The number of an unexpected failure in the error report.
constexpr std::int32_t kErrUnattended = 51;

}  // namespace

Status ReadStoredSources(const Store& store, std::vector<std::string>& sources) {
    return ReadSources(store.CataloguePath(), sources);
}

Status LoadBackupOptionsFromStore(const Store& store, BackupJobOptions& options, int waitMs) {
    options = {};
    const std::string db = store.CataloguePath();
    auto unreadable = [&store, &db, waitMs](const std::string& why) {
        const bool busy = why.find("locked") != std::string::npos || why.find("busy") != std::string::npos;
        if (busy)
            return Status::Error("The catalogue " + db +
                                 " is in use by another program: it could not be read for " +
                                 std::to_string(waitMs / 1000) +
                                 " seconds, so nothing was backed up. Try again when it has finished.");
        // A damaged catalogue: the store check says what it is and how to bring the safety copy back.
        if (const Status checked = store.CheckCatalogueForWrite(kCatalogueWaitMs, false); !checked)
            return checked;
        return Status::Error("The catalogue " + db + " cannot be read (" + why +
                             "), so nothing was backed up.");
    };
    CatalogueConnection connection;
    if (Status opened = connection.Open(db, CatalogueConnection::Mode::kReadOnly); !opened)
        return unreadable(opened.message());
    connection.SetBusyTimeout(waitMs);
    // One read transaction: the options and the sources of one state of the catalogue.
    if (Status begun = connection.Exec("BEGIN"); !begun)
        return unreadable(begun.message());
    std::map<std::string, std::string> setup;
    {
        if (const Status read = ReadSetupValues(connection, setup); !read)
            return unreadable(read.message());
        if (const Status read = SelectSources(connection, options.sources); !read)
            return unreadable(read.message());
    }
    connection.Exec("COMMIT");
    const auto value = [&setup](const char* key) {
        const auto it = setup.find(key);
        return it == setup.end() ? std::string() : it->second;
    };
    const auto text = [&value](const char* key, const char* designText) {
        const std::string v = value(key);
        return v.empty() ? std::string(designText) : v;
    };
    // A greyed box (2) includes as a checked one does; verification and the recycler rule ask for a
    // plain tick, as the window reads its boxes.
    options.includeHidden = IntOrZero(value(kOptHidden)) != 0;
    options.includeSystem = IntOrZero(value(kOptSystem)) != 0;
    options.verify = IntOrZero(value(kOptBackup)) == 1;
    options.reread = IntOrZero(value(kOptReread)) == 1;
    options.excludeRecycler = IntOrZero(value(kOptExclRecycler)) == 1;
    options.exclude = text(kOptExclude, kDefaultExclude);
    options.exDirs = text(kOptExDirs, kDefaultExDirs);
    options.limitText = text(kOptMaxBackups, kDefaultMaxBackups);
    options.supportAddress = SupportAddress();
    return Status::Ok();
}

void ApplyStoredLogLevel(const EngineContext& ctx) {
    ctx.log.SetLogLevel(LogLevelFromWord(GetSetupValue(ctx.store, kOptLog)));
}

namespace {

// Runs each word's job in turn on the store of `ctx`; `exit` gathers their codes.
void RunWords(const EngineContext& ctx, const std::vector<std::string>& words, const StandardError& say,
              ExitCode& exit) {
    for (const std::string& word : words) {
        if (word == "backup") {
            BackupJobOptions options;
            if (const Status loaded = LoadBackupOptionsFromStore(ctx.store, options); !loaded) {
                ctx.log.Log(kLogBasic, "Backup not run: " + loaded.message());
                say(loaded.message());
                exit = CombineExit(exit, ExitCode::kFailed);
                continue;
            }
            BackupJob job(ctx, std::move(options));
            const BackupJobResult result = job.Run();
            if (result.exit != ExitCode::kOk)
                say(result.closingText);
            if (!result.offsiteText.empty() && result.offsiteText.rfind("Off-site push failed", 0) == 0)
                say(result.offsiteText);
            exit = CombineExit(exit, result.exit);
        } else if (word == "compact") {
            ctx.log.Log(kLogBasic, "Compacting database");
            const JobOutcome outcome = RunCompactJob(ctx);
            if (!outcome.problem.empty())
                say(outcome.problem);
            if (!outcome.ran()) {
                ctx.log.Log(kLogBasic, "Compaction not run: " + outcome.reason);
                say("Compaction not run: " + outcome.reason);
            }
            exit = CombineExit(exit, outcome.exit);
        } else if (!word.empty()) {
            // A typing error in a timer or crontab must not pass for a night's backup: the known
            // words still run, and the run ends with a usage error naming the word.
            say("Unknown word '" + word + "': the words are backup and compact");
            exit = CombineExit(exit, ExitCode::kUsage);
        }
    }
}

}  // namespace

ExitCode RunUnattendedWords(const EngineContext& ctx, const std::vector<std::string>& words,
                            std::string* reason) {
    ProcScope scope(ctx.errors, "RunUnattendedWords");
    const StandardError say(reason);
    // Every word's job works on the one store of `ctx`.
    if (!ctx.store.Configured()) {
        // No front end shows boxes here: the notice goes to standard error.
        ctx.errors.Notify("Please define the backup path to proceed", kOkOnly | kInformation, kShellBoxTitle);
        ctx.log.Log(kLogBasic, "Unattended run stopped: no backup path is set");
        say("Unattended run stopped: no backup path is set");
        return ExitCode::kFailed;
    }
    if (const Status ready = ctx.store.CheckReady(); !ready) {
        // An unattended run never creates a store: a missing catalogue may be an unplugged disk.
        say("Unattended run stopped: backup drive not ready. " + ready.message());
        return ExitCode::kFailed;
    }
    ApplyStoredLogLevel(ctx);
    ctx.errors.SetDisplayMsgOnError(false);

    ExitCode exit = ExitCode::kOk;
    try {
        RunWords(ctx, words, say, exit);
    } catch (const std::exception& e) {
        ctx.errors.HandleError(kErrUnattended, e.what());
        say(std::string("Unattended run stopped by an unexpected error: ") + e.what());
        exit = ExitCode::kFailed;
    }
    ctx.log.Log(kLogBasic, "Unattended backup complete");
    ctx.log.Log(kLogBasic, "Exiting ARK");
    return exit;
}

}  // namespace ark
