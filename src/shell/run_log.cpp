#include "shell/run_log.h"

#include <cstdio>
#include <ctime>
#include <string>

#include "files/fs_common.h"
#include "log/logger.h"
#include "platform/clock.h"
#include "platform/version.h"
#include "shell/engine_context.h"
#include "shell/store.h"

namespace ark {

void StartRunLog(const EngineContext& ctx) {
    CLogger& log = ctx.log;
    const std::string logs = ctx.store.LogsPath();
    log.SetLogFile(FSBuildPath(logs, "ARK-" + FormatDateYmd(std::time(nullptr)) + ".LOG"));
    log.SetLogLevel(kLogBasic);
    // Without a store there is no Logs folder and nothing to say; a Logs folder whose log cannot be
    // opened (a planted link or FIFO, no permission, a full disk) would otherwise leave every run
    // without its record while it reports success.
    if (!log.StartLogger() && FSFolderExists(logs))
        std::fprintf(stderr, "ARK: cannot write the run log %s: %s\n", log.LogFile().c_str(),
                     log.OpenError().empty() ? "unknown error" : log.OpenError().c_str());
    log.BlankLine();
    log.Log(kLogBasic, "ARK " + std::to_string(AppVersion::kMajor) + "." +
                           std::to_string(AppVersion::kMinor) + "." + std::to_string(AppVersion::kRevision) +
                           " Started");
}

}  // namespace ark
