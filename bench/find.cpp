// Finding a file by a part of its name in a catalogue of 1,000,000 Files rows over 30 runs of one
// source (33,334 files a run, one in twenty changed each run), with the catalogue's pages dropped
// from the page cache before each search (cold cache). Medians of 3. Side by side: the same search
// without the names index (a store written before it), and one SQL statement with LIKE over Files.
// Prints the catalogue's size and the names index's share of it. Target: under 1 s cold.
//
// Usage: bench_find [WORK_DIR]   (the catalogue is built and removed under WORK_DIR)
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "catalogue/file_names.h"
#include "restore/find_files.h"

namespace {

namespace fs = std::filesystem;

// 30 runs of 33,334 files make 1,000,020 rows.
constexpr int kRuns = 30;
constexpr int kFilesPerRun = 33334;

// Mixes the number into 16 hex digits, always the same for the same input and different for
// different inputs. Build joins two of them into a 32-digit digest.
std::string Hex(std::uint64_t z) {
    z += 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(z));
    return text;
}

// Ends the whole program at the first failing statement, so callers have no result to check.
void Exec(sqlite3* db, const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        std::fprintf(stderr, "bench_find: %s: %s\n", sql.c_str(), error ? error : "?");
        std::exit(1);
    }
}

// The schema of a store's catalogue and its rows, as backups leave them.
void Build(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    // The indexes exist before the rows and are filled as these go in. The closing BEGIN leaves a
    // transaction open for all the inserts below, until the COMMIT at the end of this function.
    Exec(db,
         "CREATE TABLE Setup (sid INTEGER PRIMARY KEY, key TEXT, value TEXT);"
         "CREATE TABLE Backups (bid INTEGER PRIMARY KEY, source TEXT, datebk DATETIME);"
         "CREATE TABLE Files (fid INTEGER PRIMARY KEY, bid INTEGER, md5 TEXT, path TEXT, file TEXT, backup "
         "TEXT, "
         "size TEXT, filedate DATETIME);"
         "CREATE TABLE Sources (sid INTEGER PRIMARY KEY, source TEXT);"
         "CREATE TABLE Paths (pid INTEGER PRIMARY KEY, bid INTEGER, path TEXT);"
         "CREATE INDEX IDX_Files_1 ON Files (file);"
         "CREATE INDEX IDX_Files_2 ON Files (bid, path);"
         "CREATE INDEX IDX_Paths_1 ON Paths (bid);"
         "BEGIN;");
    const std::string source = "/home/ann";
    Exec(db, "INSERT INTO Sources (source) VALUES ('" + source + "');");
    sqlite3_stmt* row = nullptr;
    sqlite3_prepare_v2(
        db, "INSERT INTO Files (bid, md5, path, file, backup, size) VALUES (?1, ?2, ?3, ?4, ?5, ?6)", -1,
        &row, nullptr);
    const char* kinds[] = {"Report", "photo", "letter", "invoice", "notes", "song", "draft", "scan"};
    const char* exts[] = {".pdf", ".jpg", ".odt", ".txt", ".ogg", ".png"};
    for (int run = 1; run <= kRuns; ++run) {
        // The bid is given explicitly so that the Files rows can refer to it. The day is padded to
        // two digits: run 7 is dated 07/11/2026.
        Exec(db, "INSERT INTO Backups (bid, source, datebk) VALUES (" + std::to_string(run) + ", '" + source +
                     "', '" + (run < 10 ? "0" : "") + std::to_string(run) + "/11/2026 02:00:00');");
        for (int f = 0; f < kFilesPerRun; ++f) {
            // Folder and name depend on f alone, so every run records the same 33,334 paths. For f
            // = 12,347 the path is /home/ann/Documents/Projekt 30/year 2022/invoice 12347.png, the
            // one file the first search in main looks for.
            const std::string folder = source + "/Documents/Projekt " + std::to_string(f / 400) + "/year " +
                                       std::to_string(2000 + f % 25) + "/";
            const std::string file = folder + kinds[f % 8] + " " + std::to_string(f) + exts[f % 6];
            // One file in twenty has new content each run.
            const std::uint64_t version = f % 20 == run % 20 ? static_cast<std::uint64_t>(run) : 0;
            // The factor 64 keeps files apart: version is at most 30, so version + 1 stays below
            // 64 and no file reaches the inputs of the next. File 25 has version 5 in run 5, 25 in
            // run 25 and 0 in the other runs.
            const std::string md5 = Hex(static_cast<std::uint64_t>(f) * 64 + version) +
                                    Hex(static_cast<std::uint64_t>(f) * 64 + version + 1);
            // Only text for the row, to give it a realistic length; no stored copy is written to
            // disk.
            const std::string stored = "/media/ann/Backup disk/ARK/Files/" + md5.substr(0, 2) + "/" +
                                       md5.substr(2, 2) + "/" + md5 + ".ARK";
            sqlite3_bind_int(row, 1, run);
            sqlite3_bind_text(row, 2, md5.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(row, 3, folder.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(row, 4, file.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(row, 5, stored.c_str(), -1, SQLITE_TRANSIENT);
            // SQLITE_TRANSIENT makes SQLite copy the text during the call, which is needed here
            // because the temporary string is gone after this statement. Sizes fall between 1,000
            // and 900,999.
            sqlite3_bind_text(row, 6, std::to_string(1000 + f * 37 % 900000).c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(row);
            sqlite3_reset(row);
        }
    }
    sqlite3_finalize(row);
    Exec(db, "COMMIT;");
    sqlite3_close(db);
}

// Drops the catalogue's pages from the page cache, as after a reboot or a night of other work.
void DropCache(const std::string& path) {
    // The order matters: POSIX_FADV_DONTNEED leaves dirty pages in the cache, so they are written
    // out with fdatasync first. A length of 0 means up to the end of the file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

// Runs the search three times, each after dropping the cache, and returns the middle time. `found`
// receives the count of the last run.
double MedianColdSeconds(const std::string& db, const std::function<std::size_t()>& search,
                         std::size_t& found) {
    std::vector<double> times;
    for (int i = 0; i < 3; ++i) {
        DropCache(db);
        const auto start = std::chrono::steady_clock::now();
        // The search has to open the catalogue itself: a connection kept open between rounds could
        // answer from SQLite's own page cache, which DropCache does not reach.
        found = search();
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[1];
}

// First column of the first row as an integer, or -1 when the statement cannot be prepared or
// gives no row.
std::int64_t Scalar(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    std::int64_t value = -1;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        value = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return value;
}

// The reference: one statement, every Files row read.
std::size_t LikeScan(const std::string& path, const std::string& part) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(
        db,
        "SELECT f.file, f.bid, b.datebk, f.md5, f.size FROM Files f JOIN Backups b ON b.bid = f.bid "
        "WHERE f.file LIKE ?1 ORDER BY f.file, f.bid",
        -1, &st, nullptr);
    // With a leading % no index can narrow the search, so every path is compared. LIKE ignores the
    // case of ASCII letters, and as Files.file holds the full path, a match in a folder name
    // counts too.
    const std::string pattern = "%" + part + "%";
    sqlite3_bind_text(st, 1, pattern.c_str(), -1, SQLITE_TRANSIENT);
    std::size_t n = 0;
    // Rows are stepped through and counted but not read, yet SQLite still does the join and the
    // sort.
    while (sqlite3_step(st) == SQLITE_ROW)
        ++n;
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "ark-bench-find";
    fs::create_directories(work);
    const std::string db = (work / "Backup.db").string();
    // A catalogue left by an interrupted run would make the CREATE TABLE statements in Build fail.
    fs::remove(db);
    const auto built = std::chrono::steady_clock::now();
    Build(db);
    // Taken after Build has committed and closed, so that the growth measured below comes from the
    // names index alone.
    const std::int64_t bytesBefore = static_cast<std::int64_t>(fs::file_size(db));
    const auto indexed = std::chrono::steady_clock::now();
    if (const ark::Status made = ark::UpdateFileNames(db); !made) {
        std::fprintf(stderr, "bench_find: %s\n", made.message().c_str());
        return 1;
    }
    const auto done = std::chrono::steady_clock::now();
    const std::int64_t bytesAfter = static_cast<std::int64_t>(fs::file_size(db));
    const std::int64_t pageSize = Scalar(db, "PRAGMA page_size");
    // One row per distinct path, however many runs recorded it; printed below as the number of
    // distinct paths.
    const std::int64_t names = Scalar(db, "SELECT count(*) FROM FileNames");
    std::printf("catalogue: %lld Files rows over %d runs, %lld distinct paths; built in %.1f s\n",
                static_cast<long long>(Scalar(db, "SELECT count(*) FROM Files")), kRuns,
                static_cast<long long>(names), std::chrono::duration<double>(indexed - built).count());
    std::printf(
        "names index: made in %.2f s (first time, from every row); catalogue %.1f MB -> %.1f MB "
        "(+%.1f MB, %.1f %%; page size %lld)\n",
        std::chrono::duration<double>(done - indexed).count(), bytesBefore / 1e6, bytesAfter / 1e6,
        (bytesAfter - bytesBefore) / 1e6,
        100.0 * static_cast<double>(bytesAfter - bytesBefore) / static_cast<double>(bytesBefore),
        static_cast<long long>(pageSize));

    // The first part matches one path, recorded in all 30 runs. The second is in capitals while
    // the files are called "Report", and matches 1,388 files (numbers divisible by 8 that begin
    // with 1), which the LIKE scan counts as 41,640 versions.
    struct Case {
        const char* what;
        const char* part;
    } cases[] = {{"one file (30 versions)", "invoice 12347."}, {"a common word", "REPORT 1"}};
    std::printf("\n%-24s %10s %14s %14s %14s\n", "search (cold, median 3)", "versions", "find (index)",
                "find (no idx)", "SQL LIKE scan");
    bool met = true;
    for (const Case& c : cases) {
        ark::FindQuery query;
        query.part = c.part;
        query.maxFiles = 0;
        std::size_t n = 0, n2 = 0, n3 = 0;
        const double withIndex = MedianColdSeconds(
            db, [&] { return ark::FindFiles(db, query).versions.size(); }, n);
        const double like = MedianColdSeconds(
            db, [&] { return LikeScan(db, c.part); }, n3);
        // Without the index (a store written before it): every distinct path of Files is read.
        {
            // The table is renamed rather than dropped, so it can be put back without being built
            // again. The connection is closed before the timing starts, so it plays no part in the
            // search.
            sqlite3* h = nullptr;
            sqlite3_open(db.c_str(), &h);
            Exec(h, "ALTER TABLE FileNames RENAME TO FileNamesAside;");
            sqlite3_close(h);
        }
        const double without = MedianColdSeconds(
            db, [&] { return ark::FindFiles(db, query).versions.size(); }, n2);
        {
            // Put back before the next case, whose first search is the one timed with the index.
            sqlite3* h = nullptr;
            sqlite3_open(db.c_str(), &h);
            Exec(h, "ALTER TABLE FileNamesAside RENAME TO FileNames;");
            sqlite3_close(h);
        }
        std::printf("%-24s %10zu %12.3f s %12.3f s %12.3f s   (x%.1f, x%.1f faster)\n", c.what, n, withIndex,
                    without, like, without / withIndex, like / withIndex);
        // Both ways of finding must give the same number of versions. The LIKE scan may give more,
        // because it also matches folder names, but not fewer. A difference is printed and leaves
        // the exit code as it is.
        if (n != n2 || n > n3)
            std::printf(
                "  counts differ: %zu with the index, %zu without, %zu LIKE (LIKE also matches folders)\n", n,
                n2, n3);
        // Only the search with the index is held to the target, and one slow case is enough to
        // miss it.
        met = met && withIndex < 1.0;
    }
    std::printf("\ntarget: under 1 s cold: %s\n", met ? "met" : "NOT met");
    // Removes the catalogue only; the work folder stays.
    fs::remove(db);
    return met ? 0 : 1;
}
