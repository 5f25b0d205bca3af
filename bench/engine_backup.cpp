// The backup engine alone, as the reference `ark backup` is measured against: the same store (from
// ARK_REGISTRY), the same sources and options from its catalogue, one CBackup run per source, with
// the run log, but no window, no progress display and no purge. Prints the wall time in seconds.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "backup/backup.h"
#include "catalogue/ado_sqlite.h"
#include "log/error_handler.h"
#include "shell/run_log.h"
#include "shell/settings.h"
#include "shell/startup.h"
#include "shell/store.h"

namespace {

// An option's value, or the design text of its control when it is empty.
std::string Option(const char* key, const char* design) {
    const std::string value = ark::GetSetupValue(key);
    return value.empty() ? design : value;
}

std::vector<std::string> Sources() {
    ark::ADOSQLite db;
    db.Connect(ark::GetDBPath());
    db.SetTable("Sources");
    db.SetSort("source");
    db.SetAction(ark::kActionSelect);
    db.Exec();
    std::vector<std::string> sources;
    for (std::size_t row = 1; row < db.Result().size(); ++row)
        sources.push_back(db.Result()[row][1]);
    return sources;
}

}  // namespace

int main() {
    const auto start = std::chrono::steady_clock::now();
    ark::ConfigureErrorHandler();
    ark::ErrHandler().SetDisplayMsgOnError(false);
    ark::StartRunLog();
    // A store is recognised by its catalogue: create it first (the bench stands for the person who
    // chose the folder), then make sure it is the store.
    if (!ark::CreateStore() || !ark::BackupDriveReady()) {
        std::fprintf(stderr, "engine_backup: the store of ARK_REGISTRY cannot be reached\n");
        return 1;
    }

    std::string exDirs = Option(ark::kOptExDirs, ark::kDefaultExDirs);
    if (ark::GetSetupValue(ark::kOptExclRecycler) == "1")
        exDirs += " recycler";
    ark::CBackup backup;
    int failed = 0;
    for (const auto& source : Sources()) {
        backup.SetSource(source);
        backup.SetIncludeHidden(ark::GetSetupValue(ark::kOptHidden) == "1");
        backup.SetIncludeSystem(ark::GetSetupValue(ark::kOptSystem) == "1");
        backup.SetExclude(Option(ark::kOptExclude, ark::kDefaultExclude));
        backup.SetExDirs(exDirs);
        backup.SetVerify(ark::GetSetupValue(ark::kOptBackup) == "1");
        backup.SetSupportAddress(ark::SupportAddress());
        backup.SetBackupDB(ark::GetDBPath());
        backup.SetBackupPath(ark::GetFilesPath());
        if (backup.Exec() != ark::BackupOutcome::Completed)
            ++failed;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%.3f\n", took.count());
    return failed == 0 ? 0 : 1;
}
