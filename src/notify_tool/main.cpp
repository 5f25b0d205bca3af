// ark-notify: the failure hook of the scheduled units. systemd starts it through
// ark-notify-failure@UNIT.service when UNIT fails, with the failed unit's result in the MONITOR_*
// variables; it tells the desktop user, or stays silent when no session bus is reachable.
//   ark-notify UNIT
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/notify.h"

namespace {

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// What the failed unit was doing, in the user's words.
std::string JobOf(const std::string& unit) {
    if (unit.rfind("ark-check", 0) == 0)
        return "The scheduled check of the backup store";
    if (unit.rfind("ark-backup", 0) == 0)
        return "The scheduled backup";
    if (unit.rfind("ark-compact", 0) == 0)
        return "The scheduled compaction of the backup store";
    return "The scheduled ARK job " + unit;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::printf(
            "usage: ark-notify UNIT\n"
            "Tells the desktop user that the scheduled ARK unit UNIT failed (run by "
            "ark-notify-failure@.service).\n");
        return 0;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: ark-notify UNIT\n");
        return 2;
    }
    const std::string unit = argv[1];
    // systemd reports how the unit's main process ended: "exited" with its status, or killed by a
    // signal, or a timeout ("MONITOR_SERVICE_RESULT").
    const std::string how = Env("MONITOR_EXIT_CODE");
    const std::string status = Env("MONITOR_EXIT_STATUS");
    int exitCode = 1;
    std::string reason;
    if (how == "exited" && !status.empty()) {
        exitCode = std::atoi(status.c_str());
        reason = JobOf(unit) + " ended with exit code " + status + ". " + ark::ExitCodeReason(exitCode);
    } else if (!how.empty()) {
        reason = JobOf(unit) + " did not finish (" + how + (status.empty() ? "" : " " + status) + ").";
    } else {
        const std::string result = Env("MONITOR_SERVICE_RESULT");
        reason = JobOf(unit) + " failed" + (result.empty() ? "." : " (" + result + ").");
    }
    if (exitCode == 0)
        exitCode = 1;
    const std::string log = "journalctl --user -u " + unit;
    if (!ark::SessionBusReachable())
        return 0;
    const ark::Status sent =
        ark::SendDesktopNotification(ark::FailureSummary(exitCode), ark::FailureBody(exitCode, reason, log));
    if (!sent.ok()) {
        // The journal keeps this line; the unit itself succeeds, as there is no one else to tell.
        std::fprintf(stderr, "ark-notify: %s\n", sent.message().c_str());
    }
    return 0;
}
