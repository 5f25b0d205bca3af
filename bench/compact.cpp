// Compaction of a store of N stored copies of which 30% are orphans, recorded by ten runs of N rows
// each (N = 100,000 gives 1,000,000 Files rows). Prints the time at N = 25k, 50k and 100k and the
// ratios between them: a linear compaction doubles its time when N doubles.
//
// Usage: bench_compact [WORK_DIR] [MAX_N]   (the store is built and removed under WORK_DIR)
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "log/error_handler.h"
#include "maintenance/compaction.h"
#include "shell/settings.h"
#include "shell/store.h"

namespace {

namespace fs = std::filesystem;

// A deterministic digest-like name for copy i.
std::string Digest(std::uint64_t i) {
    // A 64-bit mixer whose steps can each be undone, so different inputs give different outputs.
    // Digest feeds it i * 2 and i * 2 + 1, so no two copies of a store get the same name.
    auto mix = [](std::uint64_t z) {
        z += 0x9e3779b97f4a7c15ULL;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    };
    // 32 hex digits and the closing NUL.
    char text[33];
    std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(mix(i * 2)),
                  static_cast<unsigned long long>(mix(i * 2 + 1)));
    return text;
}

// Two folder levels are taken from the first four digits: a digest that starts with "ab12" is
// stored as files/ab/12/ab12....ARK. BuildStore uses this for the file on disk and for the backup
// column, and main for its check, so the three agree.
std::string StoredPath(const std::string& files, const std::string& md5) {
    return files + "/" + md5.substr(0, 2) + "/" + md5.substr(2, 2) + "/" + md5 + ".ARK";
}

bool Exec(sqlite3* db, const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK)
        return true;
    // The message is allocated by SQLite and has to go back through sqlite3_free, which accepts
    // null.
    std::fprintf(stderr, "%s: %s\n", sql.c_str(), error ? error : "?");
    sqlite3_free(error);
    return false;
}

// Builds the store under `root`: n copies on disk, 70% of them recorded by ten runs of n rows.
bool BuildStore(const std::string& root, std::uint64_t n) {
    // Must come before the first Store::FromSettings() here: the store is found through this
    // setting from now on, by the rest of this function and by main.
    ark::SaveRegSetting(ark::kRegBackupPath, root);
    if (!ark::CreateStore(ark::Store::FromSettings(), ark::ErrHandler()))
        return false;
    const std::string files = ark::Store::FromSettings().FilesPath();
    // Copies 0 to referenced - 1 get rows, the rest are the orphans. With n = 100,000, copies
    // 70,000 to 99,999 are on disk and in no row.
    const std::uint64_t referenced = n * 7 / 10;
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::string path = StoredPath(files, Digest(i));
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << i;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open(ark::Store::FromSettings().CataloguePath().c_str(), &db) != SQLITE_OK)
        return false;
    // One transaction around all 10 * n rows; committing each insert by itself would make building
    // the store far slower.
    bool ok = Exec(db, "BEGIN;");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO Files (bid, md5, path, file, backup, size) VALUES (?, ?, ?, ?, ?, '10')",
                       -1, &insert, nullptr);
    for (int run = 1; run <= 10 && ok; ++run) {
        // The new row's id is not read back. The Files rows below use `run` as their bid, which
        // counts on a new catalogue numbering its runs from 1.
        ok = Exec(db, "INSERT INTO Backups (source, datebk) VALUES ('/home/user', '17/12/2026 10:00:00');");
        for (std::uint64_t j = 0; j < n && ok; ++j) {
            // Wraps round the referenced copies, so some are shared by two files of a run: with n
            // = 100,000, j = 70,000 records copy 0 again. No orphan's digest can come out of this.
            const std::string md5 = Digest(j % referenced);
            // Spreads the files over 997 folders. The file name carries j itself, so paths stay
            // distinct within a run: j = 1000 gives /home/user/d3/f1000.
            const std::string folder = "/home/user/d" + std::to_string(j % 997) + "/";
            const std::string file = folder + "f" + std::to_string(j);
            const std::string backup = StoredPath(files, md5);
            sqlite3_bind_int(insert, 1, run);
            sqlite3_bind_text(insert, 2, md5.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 3, folder.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 4, file.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 5, backup.c_str(), -1, SQLITE_TRANSIENT);
            ok = sqlite3_step(insert) == SQLITE_DONE;
            // A statement that has been stepped must be reset before it can be bound and run again
            // for the next row.
            sqlite3_reset(insert);
        }
    }
    // Finalized before the close, since sqlite3_close refuses a connection that still has
    // statements. After a failed insert the COMMIT is skipped and closing rolls the rows back.
    sqlite3_finalize(insert);
    ok = ok && Exec(db, "COMMIT;");
    sqlite3_close(db);
    return ok;
}

// The stored copies left, and whether every recorded one is among them.
std::uint64_t CountFiles(const std::string& folder) {
    // Counts regular files at any depth, whatever their names, and skips the digest folders. A
    // folder that does not exist counts as 0. Which copies are left is checked in main.
    std::uint64_t count = 0;
    std::error_code ec;
    if (!fs::exists(folder, ec))
        return 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder, ec))
        if (entry.is_regular_file())
            ++count;
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    std::string work = argc > 1 ? argv[1] : "";
    const std::uint64_t maxN = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
    // Only a temporary folder made here is removed whole at the end; in a folder named by the
    // caller just the stores are removed.
    const bool own = work.empty();
    if (own) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/ark-bench-compact-XXXXXX";
        // mkdtemp replaces the XXXXXX inside the string's own buffer, so `pattern` holds the real
        // folder name afterwards.
        if (!mkdtemp(pattern.data()))
            return 1;
        work = pattern;
    }
    fs::create_directories(work);
    // Set before any call that reads settings, so that the backup path saved by BuildStore lands
    // in the work folder's registry file.
    setenv("ARK_REGISTRY", (work + "/registry.ini").c_str(), 1);
    setenv("ARK_ERROR_REPORT", (work + "/ARKERR.LOG").c_str(), 1);
    ark::ErrHandler().SetDestination(work + "/ARKERR.LOG");
    ark::ErrHandler().SetDisplayMsgOnError(false);

    std::vector<std::pair<std::uint64_t, double>> figures;
    bool correct = true;
    // Each size is twice the one before: 25,000, 50,000 and 100,000 by default. The ratios at the
    // end rely on this order, as they read figures[0] to figures[2].
    for (std::uint64_t n : {maxN / 4, maxN / 2, maxN}) {
        const std::string root = work + "/store-" + std::to_string(n);
        if (!BuildStore(root, n)) {
            std::fprintf(stderr, "could not build the store of %llu copies\n",
                         static_cast<unsigned long long>(n));
            return 1;
        }
        // The three steps of the compaction, timed one by one.
        using Clock = std::chrono::steady_clock;
        auto since = [](Clock::time_point t) {
            return std::chrono::duration<double>(Clock::now() - t).count();
        };
        // Runs across all three steps, so the total is their sum plus the negligible time between
        // them. Building the store and checking the result stay outside it.
        const auto start = Clock::now();
        ark::PruneCatalogue(ark::ProcessContext(), nullptr);
        const double prune = since(start);
        const auto killStart = Clock::now();
        ark::KillOrphans(ark::ProcessContext(), nullptr);
        const double kill = since(killStart);
        const auto vacuumStart = Clock::now();
        ark::VacuumCatalogue(ark::ProcessContext());
        const double vacuum = since(vacuumStart);
        const double seconds = since(start);
        const std::uint64_t left = CountFiles(ark::Store::FromSettings().FilesPath());
        // The count alone would not notice a recorded copy deleted while an orphan survived, so
        // each recorded copy is also looked up by name. For n = 25,000 exactly 17,500 files must
        // be left, with none missing.
        std::uint64_t missing = 0;
        for (std::uint64_t i = 0; i < n * 7 / 10; ++i)
            if (!fs::exists(StoredPath(ark::Store::FromSettings().FilesPath(), Digest(i))))
                ++missing;
        const bool ok = left == n * 7 / 10 && missing == 0;
        correct = correct && ok;
        std::printf(
            "copies %7llu  rows %8llu  compaction %6.2f s (prune %.2f, orphans %.2f, vacuum %.2f)  left %llu "
            "(expected %llu)%s\n",
            static_cast<unsigned long long>(n), static_cast<unsigned long long>(n * 10), seconds, prune, kill,
            vacuum, static_cast<unsigned long long>(left), static_cast<unsigned long long>(n * 7 / 10),
            ok ? "" : "  WRONG");
        // Shows each size as soon as it is done, even when the output goes to a pipe or a file.
        std::fflush(stdout);
        figures.emplace_back(n, seconds);
        fs::remove_all(root);
    }
    std::printf(
        "ratio %lluk/%lluk: %.2f   %lluk/%lluk: %.2f   (linear: 2.00)\n",
        static_cast<unsigned long long>(figures[1].first / 1000),
        static_cast<unsigned long long>(figures[0].first / 1000), figures[1].second / figures[0].second,
        static_cast<unsigned long long>(figures[2].first / 1000),
        static_cast<unsigned long long>(figures[1].first / 1000), figures[2].second / figures[1].second);
    std::printf("target: %llu copies under 30 s: %s\n", static_cast<unsigned long long>(figures[2].first),
                figures[2].second < 30.0 ? "met" : "NOT met");
    if (own)
        fs::remove_all(work);
    // A wrong result at any size gives 2, a store that could not be built has already returned 1.
    // Missing the time target is only printed and does not change the exit code.
    return correct ? 0 : 2;
}
