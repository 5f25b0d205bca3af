/*
 * Wraps one SQLite connection for the catalogue. Connect opens the file and reads the table list;
 * Exec takes its text from BuildStatement, runs it through RunTable and keeps the whole result in
 * memory, where the cursor and the Field readers work without the engine. InsertPrepared is a
 * separate path for bulk rows that reuses compiled statements. Those statements belong to the
 * connection, so CloseConnection frees them first.
 */
#include "catalogue/ado_sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <new>

#include "catalogue/changeset.h"
#include "catalogue/text_rules.h"
#include "files/fs_common.h"

namespace ark {

namespace {

// The page cache of each connection, in KiB. A run inserts its file rows into indexes spread over
// the whole catalogue; with the engine's default of 2 MiB every insert into a catalogue of some
// runs reads and spills pages, and the cache is only taken as pages are used. 32 MiB keeps a run of a
// million files within its memory bound.
constexpr int kCacheKiB = 32 * 1024;

// Several connections to one catalogue are open at once (the run, the windows, maintenance):
// a writer waits this long for another's lock before the statement fails as busy.
constexpr int kBusyTimeoutMs = 5000;

struct StmtFinalize {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

// The kind of an engine failure, for a caller that acts on it (a busy catalogue waits, a full disk
// is told as one); the engine's primary result code is the report's number.
Status EngineFailure(sqlite3* db, std::string message) {
    // Reads the connection's latest error, so it must run before another call on the same
    // connection replaces it.
    const int rc = db ? sqlite3_errcode(db) : SQLITE_ERROR;
    StatusCode code = StatusCode::kFailed;
    // The low byte is the primary code. An extended code such as SQLITE_IOERR_READ, 266, becomes
    // 10, SQLITE_IOERR, and so still finds its case.
    switch (rc & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            code = StatusCode::kBusy;
            break;
        case SQLITE_FULL:
            code = StatusCode::kNoSpace;
            break;
        case SQLITE_IOERR:
            code = StatusCode::kIoError;
            break;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            code = StatusCode::kCorruption;
            break;
        case SQLITE_READONLY:
        case SQLITE_PERM:
            code = StatusCode::kReadOnly;
            break;
        case SQLITE_CANTOPEN:
            code = StatusCode::kNotFound;
            break;
        default:
            break;
    }
    return Status::Error(code, std::move(message), rc & 0xff);
}

// The text is fetched before its length, because fetching may convert the value and the byte count
// must be that of the converted text. Using the count also keeps zero bytes inside a cell.
std::string CellText(sqlite3_stmt* stmt, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
    if (!text)
        return {};
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

}  // namespace

ADOSQLite::ADOSQLite() {
    Reset();
}

ADOSQLite::~ADOSQLite() {
    CloseConnection();
}

// The action, the table list and the result rows stay as they are; only the builder's parts and
// the cursor are cleared.
bool ADOSQLite::Reset() {
    table_.clear();
    where_.clear();
    sort_.clear();
    fields_.clear();
    values_.clear();
    recordCount_ = 0;
    idx_ = 1;
    return true;
}

// A missing file is refused before the current connection is touched. Past that check the old
// connection is closed, even if the new one then fails to open.
Status ADOSQLite::Connect(const std::string& dbPath, bool create) {
    if (!create && !FSFileExists(dbPath))
        return Status::Error(StatusCode::kNotFound, "DB not found");
    CloseConnection();
    const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(dbPath.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        // A failed open usually still yields a handle. It carries the error message and must be
        // closed, so the status is made first.
        Status failed = db ? EngineFailure(db, sqlite3_errmsg(db)) : Status::Error("out of memory");
        sqlite3_close(db);
        return failed;
    }
    db_ = db;
    // A job recording what it changes for the safety copy sees this connection's changes too.
    RecordIfWatched(db_);
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    // A negative cache_size is an amount in KiB; a positive one would count pages.
    sqlite3_exec(db_, ("PRAGMA cache_size = -" + std::to_string(kCacheKiB) + ";").c_str(), nullptr, nullptr,
                 nullptr);

    if (Status listed =
            RunTable("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name", tableList_);
        !listed)
        return Status::Error(listed.code(), "Could not get table list: " + listed.message(), listed.number());
    return Status::Ok();
}

bool ADOSQLite::CloseConnection() {
    // Prepared statements must be finalized before the close, since sqlite3_close_v2 keeps a
    // connection alive for as long as it has unfinalized statements.
    for (auto& [text, stmt] : prepared_)
        sqlite3_finalize(stmt);
    prepared_.clear();
    if (db_) {
        ReleaseBeforeClose(db_);
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
    return true;
}

// Like the three methods below, this leaves the action at raw. SetAction has to be called again
// before Exec can build a statement, or an Exec without text answers "No SQL statement".
Status ADOSQLite::Begin() {
    action_ = kActionRaw;
    return Exec("BEGIN;");
}

Status ADOSQLite::Commit() {
    action_ = kActionRaw;
    return Exec("COMMIT;");
}

Status ADOSQLite::Rollback() {
    action_ = kActionRaw;
    return Exec("ROLLBACK;");
}

Status ADOSQLite::Compress() {
    action_ = kActionRaw;
    return Exec("VACUUM;");
}

// Runs every statement of `sql` in turn and collects their rows the way the engine's get_table
// does: row 0 the column names of the first statement that gives a row, then every data row.
// A statement that gives no row adds nothing, so an empty result is an empty table.
Status ADOSQLite::RunTable(const std::string& sql, ResultTable& out) {
    out.clear();
    const char* tail = sql.c_str();
    const char* end = tail + sql.size();
    while (tail < end) {
        sqlite3_stmt* raw = nullptr;
        const char* next = nullptr;
        // Compiles only the first statement at tail and sets next just past it. For "A; B" the
        // first pass runs A and the second starts at " B".
        if (sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &raw, &next) != SQLITE_OK) {
            out.clear();
            return EngineFailure(db_, sqlite3_errmsg(db_));
        }
        Stmt stmt(raw);
        tail = next;
        if (!stmt)
            continue;  // only blanks or a comment were left
        const int columns = sqlite3_column_count(stmt.get());
        int rc;
        while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
            if (out.empty()) {
                std::vector<std::string> header;
                header.reserve(static_cast<std::size_t>(columns));
                for (int c = 0; c < columns; ++c) {
                    const char* name = sqlite3_column_name(stmt.get(), c);
                    header.emplace_back(name ? name : "");
                }
                // One header serves the whole table, so a later statement whose rows have another
                // width is refused. This keeps every stored row as wide as row 0, which Field
                // relies on.
                out.push_back(std::move(header));
            } else if (static_cast<int>(out[0].size()) != columns) {
                out.clear();
                return Status::Error(StatusCode::kInvalidArgument,
                                     "sqlite3_get_table() called with two or more incompatible queries",
                                     SQLITE_ERROR);
            }
            std::vector<std::string> row;
            row.reserve(static_cast<std::size_t>(columns));
            for (int c = 0; c < columns; ++c)
                row.push_back(CellText(stmt.get(), c));
            out.push_back(std::move(row));
        }
        // Rows gathered so far are dropped, so a caller never gets a partial result. Changes made
        // by earlier statements in the text are not undone here.
        if (rc != SQLITE_DONE) {
            out.clear();
            return EngineFailure(db_, sqlite3_errmsg(db_));
        }
    }
    return Status::Ok();
}

// Starts at 1 because row 0 holds the column name. The match is exact, and the list dates from
// Connect, so a table created since then is not found.
bool ADOSQLite::IsKnownTable() const {
    for (std::size_t row = 1; row < tableList_.size(); ++row)
        if (!tableList_[row].empty() && tableList_[row][0] == table_)
            return true;
    return false;
}

// With a builder action and a known table the built statement wins and the passed text is ignored.
// A caller with its own SQL therefore sets kActionRaw first. Names, conditions and values go in
// verbatim.
std::string ADOSQLite::BuildStatement(const std::string& sql) const {
    if (action_ < kActionSelect || action_ > kActionInsert || !IsKnownTable())
        return sql;
    std::string s;
    const std::size_t pairs = std::min(fields_.size(), values_.size());
    switch (action_) {
        case kActionSelect:
            s = "SELECT * FROM  " + table_;
            if (!where_.empty())
                s += " WHERE " + where_;
            if (!sort_.empty())
                s += " ORDER BY " + sort_;
            break;
        case kActionUpdate:
            s = "UPDATE " + table_ + " SET ";
            for (std::size_t i = 0; i < pairs; ++i)
                s += (i ? ", " : "") + fields_[i] + " = " + values_[i];
            // With an empty where_ the clause is left out and the update reaches every row of the
            // table; the delete below follows the same rule.
            if (!where_.empty())
                s += " WHERE " + where_;
            break;
        case kActionDelete:
            s = "DELETE ";
            for (std::size_t i = 0; i < pairs; ++i)
                s += (i ? ", " : "") + table_ + "." + fields_[i];
            s += " FROM " + table_;
            if (!where_.empty())
                s += " WHERE " + where_;
            break;
        case kActionInsert:
            s = "INSERT INTO " + table_;
            if (pairs > 0) {
                s += " (";
                for (std::size_t i = 0; i < pairs; ++i)
                    s += (i ? ", " : "") + fields_[i];
                // A SELECT without FROM gives exactly one row, so pairs a = 1 and b = 'x' make
                // "INSERT INTO T (a, b) SELECT 1, 'x'".
                s += ") SELECT ";
                for (std::size_t i = 0; i < pairs; ++i)
                    s += (i ? ", " : "") + values_[i];
            }
            break;
        default:
            break;
    }
    return s;
}

Status ADOSQLite::Exec(const std::string& sql) {
    try {
        // Drops the text of an earlier InsertPrepared, so that LastStatement shows this statement
        // even when it fails below.
        shown_.pending = false;
        lastStatement_ = BuildStatement(sql);
        if (!db_)
            return Status::Error(StatusCode::kNotReady, "No database connection");
        if (lastStatement_.empty())
            return Status::Error(StatusCode::kInvalidArgument, "No SQL statement");
        ResultTable table;
        Status ran = RunTable(lastStatement_, table);
        result_ = std::move(table);
        if (!ran)
            return ran;
        recordCount_ = 0;
        fieldCount_ = 0;
        // Row 0 is the header, so a result of 4 rows counts as 3 records. Rows from raw SQL can be
        // read through Result, but their counts stay 0. The cursor does not move; MoveFirst or
        // Reset puts it back on row 1.
        if (action_ == kActionSelect && result_.size() > 1) {
            recordCount_ = static_cast<std::int32_t>(result_.size() - 1);
            fieldCount_ = static_cast<std::int32_t>(result_[0].size());
        }
        return Status::Ok();
    } catch (const std::bad_alloc&) {
        return Status::Error(StatusCode::kFailed, "Out of memory", 7);
    } catch (const std::exception& e) {
        return Status::Error(StatusCode::kFailed, e.what(), 51);
    }
}

Status ADOSQLite::InsertPrepared(const std::string& table, const std::string& columns,
                                 std::vector<BoundValue> values) {
    result_.clear();
    recordCount_ = 0;
    fieldCount_ = 0;
    std::string sql = "INSERT INTO " + table + " (" + columns + ") VALUES (";
    for (std::size_t i = 0; i < values.size(); ++i)
        sql += (i ? ", ?" : "?") + std::to_string(i + 1);
    sql += ")";
    Status status;
    if (!db_) {
        status = Status::Error(StatusCode::kNotReady, "No database connection");
    } else {
        // The text is the key, so inserts with the same table, column list and number of values
        // share one statement, for example "INSERT INTO T (a, b) VALUES (?1, ?2)".
        auto it = prepared_.find(sql);
        sqlite3_stmt* stmt = it == prepared_.end() ? nullptr : it->second;
        if (!stmt) {
            if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK || stmt == nullptr) {
                status = EngineFailure(db_, sqlite3_errmsg(db_));
                sqlite3_finalize(stmt);
                stmt = nullptr;
            } else {
                // From here the map owns the statement, and CloseConnection finalizes it. A
                // statement that failed to compile is never kept.
                prepared_.emplace(std::move(sql), stmt);
            }
        }
        for (std::size_t i = 0; stmt && status && i < values.size(); ++i) {
            const int index = static_cast<int>(i) + 1;
            const BoundValue& value = values[i];
            // SQLITE_STATIC makes the engine use the text in place without copying it. The values
            // must therefore stay unchanged until the bindings are cleared, which is why they move
            // into shown_ only at the end.
            const int rc = value.number
                               ? sqlite3_bind_int64(stmt, index, *value.number)
                               : sqlite3_bind_text(stmt, index, value.text.data(),
                                                   static_cast<int>(value.text.size()), SQLITE_STATIC);
            if (rc != SQLITE_OK)
                status = EngineFailure(db_, sqlite3_errmsg(db_));
        }
        if (stmt && status) {
            const int rc = sqlite3_step(stmt);
            if (rc != SQLITE_DONE && rc != SQLITE_ROW)
                status = EngineFailure(db_, sqlite3_errmsg(db_));
        }
        if (stmt) {
            // The reset readies the kept statement for its next row, after a failed step as well.
            // Clearing the bindings removes its pointers into values.
            sqlite3_reset(stmt);
            sqlite3_clear_bindings(stmt);
        }
    }
    shown_.pending = true;
    shown_.table = table;
    shown_.columns = columns;
    shown_.values = std::move(values);
    return status;
}

// Although const, the first call after an InsertPrepared writes the mutable text, so calls from
// several threads need a lock outside. Number 7 and text a for columns "n, t" give "INSERT INTO T
// (n, t) SELECT 7, 'a'".
const std::string& ADOSQLite::LastStatement() const {
    if (shown_.pending) {
        shown_.pending = false;
        lastStatement_ = "INSERT INTO " + shown_.table + " (" + shown_.columns + ") SELECT ";
        for (std::size_t i = 0; i < shown_.values.size(); ++i) {
            const BoundValue& value = shown_.values[i];
            lastStatement_ +=
                (i ? ", " : "") + (value.number ? std::to_string(*value.number) : SqlText(value.text));
        }
    }
    return lastStatement_;
}

std::int32_t ADOSQLite::LastRowID() const {
    return db_ ? static_cast<std::int32_t>(sqlite3_last_insert_rowid(db_)) : 0;
}

// Answers true once per pass over the end: with 3 records and the cursor at 4 it steps back to 3,
// and a second call answers false. An empty result takes the cursor from 1 to 0, where Field finds
// no data row.
bool ADOSQLite::Eof() {
    if (idx_ > recordCount_) {
        idx_ = recordCount_;
        return true;
    }
    return false;
}

// May go one past the last record, which is the position Eof looks for.
void ADOSQLite::MoveNext() {
    if (idx_ <= recordCount_)
        ++idx_;
}

void ADOSQLite::MovePrevious() {
    if (idx_ > 1)
        --idx_;
}

void ADOSQLite::MoveAbs(std::int32_t pos) {
    if (pos >= 1 && pos <= recordCount_)
        idx_ = pos;
}

// Pairs pile up across calls of Exec until Reset clears them.
bool ADOSQLite::Field(const std::string& name, const std::string& value) {
    fields_.push_back(name);
    values_.push_back(value);
    return true;
}

std::optional<std::string> ADOSQLite::Field(int column) const {
    if (result_.empty() || column < 1 || column > static_cast<int>(result_[0].size()))
        return std::nullopt;
    // Data rows start at index 1, so the cursor indexes the table directly. The limit is the
    // table's size and not recordCount_, so rows from raw SQL can be read too.
    if (idx_ < 1 || static_cast<std::size_t>(idx_) >= result_.size())
        return std::nullopt;
    return result_[static_cast<std::size_t>(idx_)][static_cast<std::size_t>(column - 1)];
}

std::optional<std::string> ADOSQLite::Field(const std::string& name) const {
    if (result_.empty())
        return std::nullopt;
    const auto& header = result_[0];
    // When two columns share a name, as a join can give, the first one is read.
    const auto it = std::find(header.begin(), header.end(), name);
    if (it == header.end())
        return std::nullopt;
    // The position counts from 0 and the numbered Field from 1, hence the added one.
    return Field(static_cast<int>(it - header.begin()) + 1);
}

}  // namespace ark
