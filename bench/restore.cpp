// Restoring a whole run below another folder, against `cp -a` of the same tree.
//
// Usage: bench_restore TREE WORK [ROUNDS [VERIFY]]
// Backs TREE up into a fresh store in WORK (an empty folder), then, each round, copies the tree with
// `cp -a` and restores the whole run with the restore job, as the window's "Restore to ..." and
// `arkctl restore RUN --to DIR` do (copies on helper threads, times, modes, empty files and folders,
// the one sync per volume at the end). The tree or the store is read right before each timed run, so
// both start from the same cache state. VERIFY 1 restores with "On Restore". Prints every time, the
// medians and their ratio.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "backup/backup.h"
#include "jobs/restore_job.h"
#include "restore/restore.h"
#include "shell/settings.h"
#include "shell/store.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Reads every regular file below `folder` once, so its pages are in the cache.
std::uint64_t ReadTree(const std::string& folder) {
    std::vector<char> buffer(1 << 20);
    std::uint64_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file())
            continue;
        const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        ssize_t n;
        while ((n = ::read(fd, buffer.data(), buffer.size())) > 0)
            total += static_cast<std::uint64_t>(n);
        ::close(fd);
    }
    return total;
}

std::string ShellQuote(const std::string& text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s TREE WORK [ROUNDS [VERIFY]]\n", argv[0]);
        return 2;
    }
    const std::string tree = fs::absolute(argv[1]).string();
    const std::string work = fs::absolute(argv[2]).string();
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    const bool verify = argc > 4 && std::atoi(argv[4]) != 0;

    setenv("ARK_REGISTRY", (work + "/registry.ini").c_str(), 1);
    setenv("ARK_ERROR_REPORT", (work + "/ARKERR.LOG").c_str(), 1);
    ark::SaveRegSetting(ark::kRegBackupPath, work + "/store");
    if (!ark::CreateStore(ark::Store::FromSettings(), ark::ErrHandler()))
        return 1;

    ark::CBackup backup(ark::RunLog(), ark::ErrHandler());
    ark::BackupRunOptions options;
    options.source = tree;
    options.catalogue = ark::Store::FromSettings().CataloguePath();
    options.filesFolder = ark::Store::FromSettings().FilesPath();
    options.includeHidden = true;
    if (backup.Exec(options) != ark::BackupOutcome::Completed) {
        std::fprintf(stderr, "the backup of %s did not complete\n", tree.c_str());
        return 1;
    }
    ark::RunList runs;
    std::string error;
    if (!ark::LoadRunList(ark::Store::FromSettings(), runs, error) || runs.runs.empty())
        return 1;
    const std::int32_t bid = runs.runs[0].bid;
    std::printf("tree %s: %d files, %.0f bytes; verify %s\n", tree.c_str(), backup.FilesFound(),
                backup.TotalBytes(), verify ? "on" : "off");

    std::vector<double> copyTimes, restoreTimes;
    int failures = 0;
    for (int round = 1; round <= rounds; ++round) {
        const std::string copyOut = work + "/cp-out", restoreOut = work + "/restored";
        fs::remove_all(copyOut);
        fs::remove_all(restoreOut);
        ::sync();

        ReadTree(tree);
        auto start = Clock::now();
        const std::string command = "cp -a " + ShellQuote(tree) + " " + ShellQuote(copyOut);
        if (std::system(command.c_str()) != 0)
            return 1;
        ::sync();
        copyTimes.push_back(Seconds(start));

        // cp's pages still being written back would slow whatever writes next.
        ::sync();
        ReadTree(work + "/store/Files");
        start = Clock::now();
        ark::RestoreJobOptions options;
        options.run = bid;
        options.destination = restoreOut;
        options.verify = verify;
        const ark::RestoreJobResult result = ark::RunRestoreJob(ark::ProcessContext(), options);
        if (!result.status) {
            std::fprintf(stderr, "the restore did not run: %s\n", result.status.message().c_str());
            return 1;
        }
        const auto files = static_cast<int>(result.restored + result.skipped + result.failed);
        // Skipped files count too: the destination was empty, so nothing should have been kept.
        failures += static_cast<int>(result.failed + result.skipped) + (result.durable ? 0 : 1);
        ::sync();
        restoreTimes.push_back(Seconds(start));
        std::printf("round %d: cp -a %.3f s, restore %.3f s (%d files, %d failed)\n", round, copyTimes.back(),
                    restoreTimes.back(), files, failures);
        fs::remove_all(copyOut);
        fs::remove_all(restoreOut);
    }
    const double copyMedian = Median(copyTimes), restoreMedian = Median(restoreTimes);
    std::printf("median: cp -a %.3f s, restore %.3f s, ratio %.2f (target <= 1.30)\n", copyMedian,
                restoreMedian, restoreMedian / copyMedian);
    return failures == 0 ? 0 : 1;
}
