#include "catalogue/catalogue_file.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "catalogue/statement.h"
#include "files/fs_common.h"
#include "platform/faults.h"
#include "platform/unique_fd.h"

namespace ark {
namespace {

struct CloseDb {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;

// Opens without creating; the error text when that fails.
Db Open(const std::string& path, int flags, int busyTimeoutMs, std::string& error) {
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2(path.c_str(), &raw, flags, nullptr) != SQLITE_OK) {
        error = raw ? sqlite3_errmsg(raw) : "out of memory";
        sqlite3_close_v2(raw);
        return nullptr;
    }
    sqlite3_busy_timeout(raw, busyTimeoutMs);
    return Db(raw);
}

bool IsDamage(int code) {
    const int primary = code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB || primary == SQLITE_FORMAT;
}

// What the last failure on `db` says about the file.
CatalogueCheck Fault(const CatalogueConnection& db) {
    const int code = db.LastErrorCode();
    const int primary = code & 0xff;
    const std::string detail = db.LastError();
    if (IsDamage(code))
        return {CatalogueFault::kDamaged, detail};
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)
        return {CatalogueFault::kLocked, detail};
    if (primary == SQLITE_READONLY || primary == SQLITE_CANTOPEN || primary == SQLITE_PERM)
        return {CatalogueFault::kReadOnly, detail};
    return {CatalogueFault::kFailed, detail};
}

// How long a recovery waits for a lock on a safety copy that nothing else should hold.
constexpr int kRecoverWaitMs = 1000;

}  // namespace

std::string QuickCheckProblem(const std::vector<std::string>& answers) {
    std::string first;
    std::size_t problems = 0;
    for (const std::string& answer : answers) {
        std::size_t start = 0;
        while (start <= answer.size()) {
            std::size_t end = answer.find('\n', start);
            if (end == std::string::npos)
                end = answer.size();
            std::string line = answer.substr(start, end - start);
            start = end + 1;
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.empty() || line.rfind("*** in database", 0) == 0)
                continue;
            if (problems++ == 0)
                first = std::move(line);
        }
    }
    if (problems == 0)
        return "quick_check failed";
    if (problems == 1)
        return first;
    return first + " (and " + std::to_string(problems - 1) + " more problems)";
}

CatalogueCheck CheckCatalogueFile(const std::string& dbPath, int busyTimeoutMs, bool fullCheck) {
    if (dbPath.empty() || !FSFileExists(dbPath))
        return {CatalogueFault::kMissing, "no catalogue file"};
    std::string error;
    Db db = Open(dbPath, SQLITE_OPEN_READWRITE, busyTimeoutMs, error);
    if (!db)
        return {CatalogueFault::kFailed, error};
    CatalogueConnection connection(db.get());

    // quick_check answers one row "ok", or one row per problem; a file that is no database at all
    // fails the statement itself.
    if (fullCheck) {
        Statement check(connection, "PRAGMA quick_check;");
        std::vector<std::string> answers;
        while (check.Step())
            answers.push_back(check.Text(0));
        if (!check.ok())
            return Fault(connection);
        if (answers.size() != 1 || answers[0] != "ok")
            return {CatalogueFault::kDamaged, QuickCheckProblem(answers)};
    }

    // A file cut down to nothing is an empty database to the engine, and passes the check.
    // Scoped so that no read of it is still pending when the write lock is tried below.
    {
        Statement hasTable(connection, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1;");
        if (!hasTable.ok())
            return Fault(connection);
        for (const char* table : {"Setup", "Backups", "Files", "Sources", "Paths"}) {
            hasTable.Reset();
            if (!hasTable.Bind(1, std::string(table)).Step()) {
                if (!hasTable.ok())
                    return Fault(connection);
                return {CatalogueFault::kDamaged, std::string("the table ") + table + " is missing"};
            }
        }
    }

    // The engine quietly opens a file it may not write for reading only.
    if (sqlite3_db_readonly(db.get(), "main") == 1)
        return {CatalogueFault::kReadOnly, "the file can only be read"};
    if (!connection.Exec("BEGIN IMMEDIATE;"))
        return Fault(connection);
    (void)connection.Exec("ROLLBACK;");
    return {};
}

namespace {

std::uint32_t BigEndian32(const unsigned char* bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

// The state of a catalogue whose lock is held, its header read through the engine's own handle.
bool StateUnderLock(sqlite3_file* file, const std::string& dbPath, CatalogueState& state) {
    unsigned char header[28];
    if (file->pMethods->xRead(file, header, sizeof header, 0) != SQLITE_OK ||
        !StampOfPath(dbPath.c_str(), state.stamp))
        return false;
    state.counter = BigEndian32(header + 24);
    state.known = true;
    return true;
}

// The engine's online backup, page by page: for a catalogue whose file alone is not the whole of it.
Status CopyThroughOnlineBackup(sqlite3* source, const std::string& dbPath, const std::string& destPath,
                               int busyTimeoutMs) {
    std::string error;
    Db dest = Open(destPath, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, busyTimeoutMs, error);
    if (!dest)
        return Status::Error("Cannot create " + destPath + ": " + error);
    // The copy is a scratch file until it is renamed: a journal beside it would only be one more
    // file to clean up after a failure.
    (void)CatalogueConnection(dest.get()).Exec("PRAGMA journal_mode = OFF;");

    sqlite3_backup* backup = sqlite3_backup_init(dest.get(), "main", source, "main");
    if (!backup)
        return Status::Error("Cannot copy the catalogue " + dbPath + ": " + sqlite3_errmsg(dest.get()));
    int rc;
    // The busy timeouts of both connections wait for a writer; a copy still refused after a few
    // rounds of that gives up rather than hang the end of a backup.
    int rounds = 0;
    do {
        rc = sqlite3_backup_step(backup, -1);
        if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED)
            sqlite3_sleep(100);
    } while ((rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && ++rounds < 50);
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) {
        const int code = sqlite3_errcode(dest.get());
        return Status::Error(
            "Cannot copy the catalogue " + dbPath + ": " +
            (code != SQLITE_OK ? std::string(sqlite3_errmsg(dest.get())) : sqlite3_errstr(rc)));
    }
    return Status::Ok();
}

// The catalogue's file copied as it is, under a read transaction: with a rollback journal, the
// engine writes the file only while it holds a lock that excludes readers, so the bytes copied are
// one committed state. Page by page through the online backup the same copy took four times as long
// on a large catalogue, at the end of every run. False with `error` set when it could not be made;
// `fallBack` set when the file alone does not hold the catalogue (write-ahead log).
bool CopyFileUnderReadLock(sqlite3* source, const std::string& dbPath, const std::string& destPath,
                           bool& fallBack, std::string& error, CatalogueState* state) {
    fallBack = false;
    CatalogueConnection connection(source);
    {
        Statement mode(connection, "PRAGMA journal_mode;");
        if (!mode.Step()) {
            error = connection.LastError();
            return false;
        }
        const std::string journal = mode.Text(0);
        if (journal != "delete" && journal != "truncate" && journal != "persist") {
            fallBack = true;
            return false;
        }
    }
    // The first read of a transaction takes the shared lock (rolling back a hot journal first).
    if (!connection.Exec("BEGIN; SELECT count(*) FROM sqlite_master;")) {
        error = connection.LastError();
        (void)connection.Exec("ROLLBACK;");
        return false;
    }
    // Read through the engine's own handle of the file: opening and closing a second descriptor of
    // it would drop every POSIX lock this process holds on it, those of other connections included.
    bool copied = false;
    sqlite3_file* file = nullptr;
    sqlite3_int64 size = 0;
    if (sqlite3_file_control(source, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
        !file->pMethods || file->pMethods->xFileSize(file, &size) != SQLITE_OK) {
        error = "its file cannot be read";
    } else if (state && !StateUnderLock(file, dbPath, *state)) {
        error = "its file cannot be examined";
    } else if (UniqueFd out(FaultOpen(destPath.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC)); out.get() < 0) {
        error = std::strerror(errno);
    } else {
        std::vector<char> buffer(1 << 20);
        copied = true;
        for (sqlite3_int64 done = 0; copied && done < size;) {
            const int want = static_cast<int>(std::min<sqlite3_int64>(size - done, buffer.size()));
            if (file->pMethods->xRead(file, buffer.data(), want, done) != SQLITE_OK) {
                error = "a read of its file failed";
                copied = false;
            } else if (!WriteAll(out.get(), buffer.data(), static_cast<std::size_t>(want))) {
                error = std::strerror(errno);
                copied = false;
            }
            done += want;
        }
        if (copied && !out.Close()) {
            error = std::strerror(errno);
            copied = false;
        }
    }
    (void)connection.Exec("COMMIT;");
    return copied;
}

}  // namespace

CatalogueState StateOfCatalogue(const std::string& path) {
    CatalogueState state;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    unsigned char header[28];
    if (fd.get() < 0 || ::pread(fd.get(), header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
        !StampOfFd(fd.get(), state.stamp))
        return {};
    state.counter = BigEndian32(header + 24);
    state.known = true;
    return state;
}

Status CopyCatalogueFile(const std::string& dbPath, const std::string& destPath, int busyTimeoutMs,
                         CatalogueState* copied) {
    if (copied)
        *copied = {};
    std::string error;
    Db source = Open(dbPath, SQLITE_OPEN_READONLY, busyTimeoutMs, error);
    if (!source)
        return Status::Error("Cannot open the catalogue " + dbPath + ": " + error);
    bool fallBack = false;
    if (!CopyFileUnderReadLock(source.get(), dbPath, destPath, fallBack, error, copied)) {
        if (!fallBack)
            return Status::Error("Cannot copy the catalogue " + dbPath + ": " + error);
        if (Status copied = CopyThroughOnlineBackup(source.get(), dbPath, destPath, busyTimeoutMs); !copied)
            return copied;
    }
    source.reset();

    UniqueFd fd(::open(destPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0)
        return Status::Error("Cannot flush " + destPath + " to its disk");
    return Status::Ok();
}

Status RecoverCopy(const std::string& copyPath) {
    const std::string journal = copyPath + "-journal";
    if (::access(journal.c_str(), F_OK) != 0)
        return Status::Ok();
    std::string error;
    {
        Db copy = Open(copyPath, SQLITE_OPEN_READWRITE, kRecoverWaitMs, error);
        if (!copy)
            return Status::Error("Cannot open " + copyPath + " to roll back its journal: " + error);
        // The first read of the file rolls a hot journal back.
        CatalogueConnection connection(copy.get());
        if (!connection.Exec("SELECT count(*) FROM sqlite_master;"))
            return Status::Error("Cannot roll back the journal of " + copyPath + ": " +
                                 connection.LastError());
    }
    if (::access(journal.c_str(), F_OK) == 0)
        return Status::Error("The journal " + journal + " was not rolled back");
    return Status::Ok();
}

}  // namespace ark
