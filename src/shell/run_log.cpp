#include "shell/run_log.h"

#include <ctime>
#include <string>

#include "files/fs_common.h"
#include "log/logger.h"
#include "platform/clock.h"
#include "platform/version.h"
#include "shell/store.h"

namespace ark {

void StartRunLog() {
    CLogger& log = RunLog();
    log.SetLogFile(FSBuildPath(GetLogsPath(), "ARK-" + FormatDateYmd(std::time(nullptr)) + ".LOG"));
    log.SetLogLevel(kLogBasic);
    log.StartLogger();
    log.BlankLine();
    log.Log(kLogBasic, "ARK " + std::to_string(AppVersion::kMajor) + "." +
                           std::to_string(AppVersion::kMinor) + "." + std::to_string(AppVersion::kRevision) +
                           " Started");
}

}  // namespace ark
