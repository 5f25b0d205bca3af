// Times a first and an unchanged second backup of a tree into a fresh store, beside `cp -a` of the
// tree and `md5sum` of all its files, and prints the ratios. With --many N it instead backs up N
// small files and prints the peak resident memory of the run.
//
// Usage: bench_backup [LIMITS] TREE WORK      (TREE from make-dataset.sh; WORK a scratch folder)
//        bench_backup [LIMITS] --many N WORK
// LIMITS tune the digests computed ahead: --threads N --ahead-files N --ahead-mib N --read-kib N
// (defaults: DigestAheadLimits::Default()). The use the runs made of them is printed per run.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backup/backup.h"
#include "catalogue/ado_sqlite.h"
#include "log/error_handler.h"
#include "log/logger.h"
#include "shell/store.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Single quotes for the shell, with embedded quotes closed and reopened.
std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

void Run(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
}

// Reads every file of the tree, so that the timed run finds it in memory: this machine drops file
// pages left unread for a few seconds.
void Warm(const std::string& tree) {
    std::vector<char> buffer(1 << 20);
    for (const auto& entry : fs::recursive_directory_iterator(tree)) {
        if (!entry.is_regular_file())
            continue;
        const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        while (::read(fd, buffer.data(), buffer.size()) > 0) {
        }
        ::close(fd);
    }
}

template <class F>
double Seconds(F&& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A fresh store: Files, Logs and the catalogue with its schema; the run log started in it.
std::string MakeStore(const std::string& work) {
    const std::string store = work + "/store";
    fs::remove_all(store);
    fs::create_directories(store + "/Files");
    fs::create_directories(store + "/Logs");
    fs::create_directories(store + "/db");
    ark::ADOSQLite db;
    db.Connect(store + "/db/Backup.db", true);
    for (const ark::SchemaStatement& statement : ark::CatalogueSchema()) {
        db.SetAction(ark::kActionRaw);
        db.Exec(statement.sql);
    }
    ark::RunLog().StopLogger();
    ark::RunLog().SetLogFile(store + "/Logs/ARK-bench.LOG");
    ark::RunLog().StartLogger();
    return store;
}

ark::DigestAheadLimits gLimits = ark::DigestAheadLimits::Default();

ark::BackupOutcome Backup(const std::string& tree, const std::string& store) {
    ark::CBackup backup(ark::RunLog(), ark::ErrHandler());
    ark::BackupRunOptions options;
    options.digestAhead = gLimits;
    options.source = tree;
    options.catalogue = store + "/db/Backup.db";
    options.filesFolder = store + "/Files";
    options.includeHidden = true;
    const ark::BackupOutcome outcome = backup.Exec(options);
    const auto& counts = backup.DigestAheadCounts();
    std::fprintf(stderr, "  digests ahead: %lld used, %lld stale, %lld not ahead, %lld waited for\n",
                 static_cast<long long>(counts.used), static_cast<long long>(counts.stale),
                 static_cast<long long>(counts.notAhead), static_cast<long long>(counts.waited));
    return outcome;
}

double PeakResidentMiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

int Compare(const std::string& tree, const std::string& work) {
    fs::create_directories(work);
    const std::string copy = work + "/cp";
    fs::remove_all(copy);

    Warm(tree);
    const double cp = Seconds([&] { Run("cp -a " + Quote(tree) + " " + Quote(copy)); });
    // The copy's dirty pages must not be written back during the next measurements.
    const double cpSync = cp + Seconds([] { ::sync(); });
    fs::remove_all(copy);
    ::sync();

    Warm(tree);
    const double md5 = Seconds(
        [&] { Run("cd " + Quote(tree) + " && find . -type f -print0 | xargs -0 md5sum > /dev/null"); });

    const std::string store = MakeStore(work);
    Warm(tree);
    ark::BackupOutcome outcome{};
    const double first = Seconds([&] { outcome = Backup(tree, store); });
    if (outcome != ark::BackupOutcome::Completed)
        return std::fprintf(stderr, "first backup failed\n"), 1;

    Warm(tree);
    const double second = Seconds([&] { outcome = Backup(tree, store); });
    if (outcome != ark::BackupOutcome::Completed)
        return std::fprintf(stderr, "second backup failed\n"), 1;

    std::printf("cp -a                 %8.2f s   (with sync %.2f s)\n", cp, cpSync);
    std::printf("md5sum                %8.2f s\n", md5);
    std::printf("first backup          %8.2f s   ratio to cp -a + md5sum: %.3f (target <= 1.25)\n", first,
                first / (cp + md5));
    std::printf("                                  ratio to cp -a + sync + md5sum: %.3f\n",
                first / (cpSync + md5));
    std::printf("unchanged 2nd backup  %8.2f s   ratio to md5sum: %.3f (target <= 1.2)\n", second,
                second / md5);
    std::printf("peak resident memory  %8.1f MiB\n", PeakResidentMiB());
    fs::remove_all(store);
    return 0;
}

int Many(long count, const std::string& work) {
    const std::string tree = work + "/many";
    fs::remove_all(tree);
    for (long i = 0; i < count; ++i) {
        const std::string folder = tree + "/d" + std::to_string(i / 1000) + "/sub folder";
        if (i % 1000 == 0)
            fs::create_directories(folder);
        std::ofstream(folder + "/file number " + std::to_string(i) + ".txt")
            << "content of file " << i << '\n';
    }
    const std::string store = MakeStore(work);
    ark::BackupOutcome outcome{};
    const double seconds = Seconds([&] { outcome = Backup(tree, store); });
    if (outcome != ark::BackupOutcome::Completed)
        return std::fprintf(stderr, "backup failed\n"), 1;
    std::printf("%ld files backed up in %.2f s; peak resident memory %.1f MiB (target < 200)\n", count,
                seconds, PeakResidentMiB());
    fs::remove_all(tree);
    fs::remove_all(store);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Unattended: nothing may wait for a person.
    ark::ErrHandler().SetDisplayMsgOnError(false);
    std::vector<std::string> args(argv + 1, argv + argc);
    while (args.size() >= 2 && args[0].rfind("--", 0) == 0 && args[0] != "--many") {
        const std::string option = args[0];
        const long value = std::atol(args[1].c_str());
        if (option == "--threads")
            gLimits.threads = static_cast<unsigned>(value);
        else if (option == "--ahead-files")
            gLimits.maxFiles = static_cast<std::int32_t>(value);
        else if (option == "--ahead-mib")
            gLimits.maxBytes = static_cast<std::uint64_t>(value) << 20;
        else if (option == "--read-kib")
            gLimits.readSize = static_cast<std::size_t>(value) << 10;
        else
            return std::fprintf(stderr, "unknown option %s\n", option.c_str()), 2;
        args.erase(args.begin(), args.begin() + 2);
    }
    std::fprintf(stderr, "digests ahead: %u threads, %d files, %llu MiB, reads of %zu KiB\n", gLimits.threads,
                 gLimits.maxFiles, static_cast<unsigned long long>(gLimits.maxBytes >> 20),
                 gLimits.readSize >> 10);
    if (args.size() == 3 && args[0] == "--many")
        return Many(std::atol(args[1].c_str()), args[2]);
    if (args.size() == 2)
        return Compare(args[0], args[1]);
    std::fprintf(stderr, "usage: %s [LIMITS] TREE WORK | [LIMITS] --many N WORK\n", argv[0]);
    return 2;
}
