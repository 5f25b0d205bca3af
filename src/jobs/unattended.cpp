#include "jobs/unattended.h"

#include <cstdio>

#include "catalogue/ado_sqlite.h"
#include "catalogue/stamps.h"
#include "jobs/maintenance_jobs.h"
#include "log/error_handler.h"
#include "log/logger.h"
#include "platform/ui_ports.h"
#include "shell/settings.h"
#include "shell/store.h"

namespace ark {

namespace {

// The first reason of this run that it did not do everything asked, for the caller to pass on.
std::string* gReason = nullptr;

void ToStandardError(const std::string& text) {
    std::fprintf(stderr, "ARK: %s\n", text.c_str());
    std::fflush(stderr);
    if (gReason && gReason->empty())
        *gReason = text;
}

std::string TextOption(const char* key, const char* designText) {
    const std::string value = GetSetupValue(key);
    return value.empty() ? std::string(designText) : value;
}

// The number of an unexpected failure in the error report.
constexpr std::int32_t kErrUnattended = 51;

}  // namespace

Status ReadStoredSources(std::vector<std::string>& sources) {
    sources.clear();
    ADOSQLite db;
    db.Connect(GetDBPath());
    db.SetTable("Sources");
    db.SetAction(kActionSelect);
    db.SetSort("source");
    db.Exec();
    if (db.Err())
        return Status::Error(db.ErrMsg());
    for (db.MoveFirst(); !db.Eof(); db.MoveNext())
        sources.push_back(db.Field("source").value_or(""));
    return Status::Ok();
}

BackupJobOptions BackupOptionsFromStore() {
    BackupJobOptions options;
    ReadStoredSources(options.sources);
    // A greyed box (2) includes as a checked one does; verification and the recycler rule ask for a
    // plain tick, as the window reads its boxes.
    options.includeHidden = IntOrZero(GetSetupValue(kOptHidden)) != 0;
    options.includeSystem = IntOrZero(GetSetupValue(kOptSystem)) != 0;
    options.verify = IntOrZero(GetSetupValue(kOptBackup)) == 1;
    options.reread = IntOrZero(GetSetupValue(kOptReread)) == 1;
    options.excludeRecycler = IntOrZero(GetSetupValue(kOptExclRecycler)) == 1;
    options.exclude = TextOption(kOptExclude, kDefaultExclude);
    options.exDirs = TextOption(kOptExDirs, kDefaultExDirs);
    options.limitText = TextOption(kOptMaxBackups, kDefaultMaxBackups);
    options.supportAddress = SupportAddress();
    return options;
}

void ApplyStoredLogLevel() {
    RunLog().SetLogLevel(LogLevelFromWord(GetSetupValue(kOptLog)));
}

namespace {

// Runs each word's job in turn; `exit` gathers their codes.
void RunWords(const std::vector<std::string>& words, ExitCode& exit) {
    for (const std::string& word : words) {
        if (word == "backup") {
            BackupJob job(BackupOptionsFromStore());
            const BackupJobResult result = job.Run();
            if (result.exit != ExitCode::kOk)
                ToStandardError(result.closingText);
            if (!result.offsiteText.empty() && result.offsiteText.rfind("Off-site push failed", 0) == 0)
                ToStandardError(result.offsiteText);
            exit = CombineExit(exit, result.exit);
        } else if (word == "compact") {
            RunLog().Log(kLogBasic, "Compacting database");
            const JobOutcome outcome = RunCompactJob();
            if (!outcome.ok()) {
                RunLog().Log(kLogBasic, "Compaction not run: " + outcome.reason);
                ToStandardError("Compaction not run: " + outcome.reason);
            }
            exit = CombineExit(exit, outcome.exit);
        } else if (!word.empty()) {
            // A typing error in a timer or crontab must not pass for a night's backup: the known
            // words still run, and the run ends with a usage error naming the word.
            ToStandardError("Unknown word '" + word + "': the words are backup and compact");
            exit = CombineExit(exit, ExitCode::kUsage);
        }
    }
}

}  // namespace

ExitCode RunUnattendedWords(const std::vector<std::string>& words, std::string* reason) {
    ProcScope scope("RunUnattendedWords");
    gReason = reason;
    struct ForgetReason {
        ~ForgetReason() { gReason = nullptr; }
    } forget;
    if (!HasBackupPath()) {
        // Answered at once by the headless ports (it is written to standard error).
        MsgBox("Please define the backup path to proceed", kOkOnly | kInformation, kShellBoxTitle);
        RunLog().Log(kLogBasic, "Unattended run stopped: no backup path is set");
        ToStandardError("Unattended run stopped: no backup path is set");
        return ExitCode::kFailed;
    }
    if (const Status ready = CheckStoreReady(); !ready) {
        // An unattended run never creates a store: a missing catalogue may be an unplugged disk.
        ToStandardError("Unattended run stopped: backup drive not ready. " + ready.message());
        return ExitCode::kFailed;
    }
    ApplyStoredLogLevel();
    ErrHandler().SetDisplayMsgOnError(false);

    ExitCode exit = ExitCode::kOk;
    try {
        RunWords(words, exit);
    } catch (const std::exception& e) {
        ErrHandler().HandleError(kErrUnattended, e.what());
        ToStandardError(std::string("Unattended run stopped by an unexpected error: ") + e.what());
        exit = ExitCode::kFailed;
    }
    RunLog().Log(kLogBasic, "Unattended backup complete");
    RunLog().Log(kLogBasic, "Exiting ARK");
    return exit;
}

}  // namespace ark
