/*
 * Wraps SQLite connections and prepared statements for the catalogue. A connection either opens
 * and owns its handle or borrows one, and a Statement is prepared on it, bound, stepped row by row
 * and read by column. Bind calls chain and do not report failure themselves: the error is kept in
 * the statement's status, which makes Step refuse to run. Reset makes a prepared statement ready
 * for another round of values.
 */
#include "catalogue/statement.h"

#include "catalogue/changeset.h"

#include <sqlite3.h>
#include <sys/stat.h>

namespace ark {

namespace {
// How long a statement waits for another connection's write lock (a running backup) before failing.
constexpr int kBusyTimeoutMs = 5000;
}  // namespace

CatalogueConnection::CatalogueConnection() = default;

// A borrowed handle is never closed here: the destructor and Open both check owned_ first, so the
// lender must keep it open for as long as it is used.
CatalogueConnection::CatalogueConnection(sqlite3* borrowed) : db_(borrowed), owned_(false) {}

CatalogueConnection::~CatalogueConnection() {
    if (db_ && owned_) {
        ReleaseBeforeClose(db_);
        sqlite3_close_v2(db_);
    }
}

Status CatalogueConnection::Open(const std::string& path, Mode mode) {
    // Opening again closes an owned handle first, while a borrowed one is merely let go.
    if (db_ && owned_) {
        ReleaseBeforeClose(db_);
        sqlite3_close_v2(db_);
    }
    db_ = nullptr;
    owned_ = true;
    // The engine would create a missing file even without the create flag on some paths (URIs);
    // a store is recognised by its catalogue, so a missing one is never made here.
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file passes, while a folder is refused.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return Status::Error("no catalogue at " + path);
    const int flags = (mode == Mode::kReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE);
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2(path.c_str(), &raw, flags, nullptr) != SQLITE_OK) {
        // After a failed open the engine usually still returns a handle, which holds the message
        // and must be closed. The text is copied first because it belongs to that handle.
        std::string error = raw ? sqlite3_errmsg(raw) : "out of memory";
        sqlite3_close_v2(raw);
        return Status::Error("cannot open the catalogue " + path + ": " + error);
    }
    db_ = raw;
    // A job recording what it changes for the safety copy sees this connection's changes too.
    RecordIfWatched(db_);
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    sqlite3_extended_result_codes(db_, 1);
    return Status::Ok();
}

void CatalogueConnection::SetBusyTimeout(int ms) {
    if (db_)
        sqlite3_busy_timeout(db_, ms);
}

Status CatalogueConnection::Exec(const std::string& sql) {
    if (!db_)
        return Status::Error("no catalogue connection");
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        // The message is allocated by the engine, so it is copied and then released with
        // sqlite3_free.
        std::string text = message ? message : sqlite3_errmsg(db_);
        sqlite3_free(message);
        return Status::Error(text);
    }
    return Status::Ok();
}

std::string CatalogueConnection::LastError() const {
    return db_ ? sqlite3_errmsg(db_) : "no catalogue connection";
}

int CatalogueConnection::LastErrorCode() const {
    return db_ ? sqlite3_extended_errcode(db_) : SQLITE_MISUSE;
}

std::int64_t CatalogueConnection::Changes() const {
    return db_ ? sqlite3_changes64(db_) : 0;
}

std::int64_t CatalogueConnection::LastInsertId() const {
    return db_ ? sqlite3_last_insert_rowid(db_) : 0;
}

Statement::Statement(CatalogueConnection& connection, const std::string& sql) : connection_(connection) {
    if (!connection.Handle()) {
        status_ = Status::Error("no catalogue connection");
        return;
    }
    // Only the first statement in the text is compiled; whatever follows it is ignored, as no tail
    // pointer is passed.
    if (sqlite3_prepare_v2(connection.Handle(), sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
        SQLITE_OK) {
        status_ = Status::Error(connection.LastError());
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
    }
}

Statement::~Statement() {
    sqlite3_finalize(stmt_);
}

Statement& Statement::Bind(int position, const std::string& text) {
    // Positions count from 1. SQLITE_TRANSIENT makes the engine copy the bytes, so the caller's
    // string may go before Step.
    if (stmt_ && sqlite3_bind_text(stmt_, position, text.data(), static_cast<int>(text.size()),
                                   SQLITE_TRANSIENT) != SQLITE_OK)
        status_ = Status::Error(connection_.LastError());
    return *this;
}

Statement& Statement::Bind(int position, std::int64_t number) {
    if (stmt_ && sqlite3_bind_int64(stmt_, position, number) != SQLITE_OK)
        status_ = Status::Error(connection_.LastError());
    return *this;
}

Statement& Statement::BindNull(int position) {
    if (stmt_ && sqlite3_bind_null(stmt_, position) != SQLITE_OK)
        status_ = Status::Error(connection_.LastError());
    return *this;
}

Statement& Statement::BindBlob(int position, std::string_view bytes) {
    // A zero-length blob, not NULL, for empty bytes: the engine reads a null pointer as NULL.
    static const char kNone = 0;
    if (stmt_ && sqlite3_bind_blob(stmt_, position, bytes.empty() ? &kNone : bytes.data(),
                                   static_cast<int>(bytes.size()), SQLITE_TRANSIENT) != SQLITE_OK)
        status_ = Status::Error(connection_.LastError());
    return *this;
}

bool Statement::Step() {
    // False means either no more rows or a failure; status_ tells them apart.
    if (!stmt_ || !status_.ok())
        return false;
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW)
        return true;
    if (rc != SQLITE_DONE)
        status_ = Status::Error(connection_.LastError());
    return false;
}

void Statement::Reset() {
    if (!stmt_)
        return;
    // A reset alone would keep the old values, so the bindings are cleared too: a parameter not
    // bound again is NULL. A statement that failed to prepare returned above and keeps its error.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    status_ = Status::Ok();
}

std::string Statement::Text(int column) const {
    // The text is fetched before its length, as the fetch may convert the value and change its
    // byte count. NULL gives empty text.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
                : std::string();
}

// The view points into the engine's memory and ends with the next Step, Reset or destruction, or
// when the column is converted to another type.
std::string_view Statement::TextView(int column) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return text ? std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
                : std::string_view();
}

// NULL and a zero-length blob both come back empty, since the engine returns a null pointer for
// either; IsNull distinguishes them.
std::string Statement::Blob(int column) const {
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
    return bytes ? std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
                 : std::string();
}

// NULL reads as 0.
std::int64_t Statement::Int(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

bool Statement::IsNull(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

}  // namespace ark
