// The backup job alone, as the reference `ark backup` is measured against: the same store (from
// ARK_REGISTRY), the same sources and options from its catalogue, the same job the unattended word
// runs, without the program's start-up. Prints the wall time in seconds.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "jobs/backup_job.h"
#include "jobs/unattended.h"
#include "log/error_handler.h"
#include "shell/run_log.h"
#include "shell/startup.h"
#include "shell/store.h"

#include <utility>

int main() {
    const auto start = std::chrono::steady_clock::now();
    ark::ConfigureErrorHandler(ark::ErrHandler());
    ark::ErrHandler().SetDisplayMsgOnError(false);
    ark::StartRunLog(ark::ProcessContext());
    if (!ark::Store::FromSettings().Ready()) {
        std::fprintf(stderr, "engine_backup: the store of ARK_REGISTRY cannot be reached\n");
        return 1;
    }
    ark::ApplyStoredLogLevel(ark::ProcessContext());
    ark::BackupJobOptions options;
    if (const ark::Status loaded = ark::LoadBackupOptionsFromStore(ark::Store::FromSettings(), options);
        !loaded) {
        std::fprintf(stderr, "engine_backup: %s\n", loaded.message().c_str());
        return 1;
    }
    ark::BackupJob job(ark::ProcessContext(), std::move(options));
    const ark::BackupJobResult result = job.Run();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%.3f\n", took.count());
    // ARK_BENCH_LOOP_CPU=1: also the processor time of this thread, which runs the file loop, to
    // tell a loop-bound run from one bound by the helpers.
    if (std::getenv("ARK_BENCH_LOOP_CPU")) {
        timespec cpu{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
        std::fprintf(stderr, "loop thread: %.3f s of processor time\n",
                     static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) / 1e9);
    }
    return ark::ToInt(result.exit);
}
