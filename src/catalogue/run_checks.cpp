/*
 * Keeps a verdict for each backup run in the RunChecks table and compares the file rows of two
 * runs. Recording a verdict creates the table when needed; the other functions first ask whether
 * it exists and treat a catalogue without it as one with no suspect runs. One shared SQL condition
 * decides what counts as pending, so finding a reference run, listing suspects and accepting them
 * agree. The comparison reduces each Files row to a number and matches the sorted numbers of one
 * run against those of the other. Everything works on the caller's connection and opens no
 * transaction of its own.
 */
#include "catalogue/run_checks.h"

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace ark {

namespace {

// The primary key on bid allows one row a run, which is what makes the INSERT OR REPLACE below
// replace an earlier verdict.
constexpr const char* kCreate =
    "CREATE TABLE IF NOT EXISTS RunChecks (bid INTEGER PRIMARY KEY, uuid TEXT, fsid TEXT, reason TEXT, "
    "accepted INTEGER);";

// A run is pending suspect while this holds of its row.
// (A run without a row, as a LEFT JOIN gives it, is not.)
constexpr const char* kPending =
    "COALESCE(RunChecks.reason, '') <> '' AND COALESCE(RunChecks.accepted, 0) = 0";

struct StmtFinalize {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

// SQLite's message describes the latest call on the connection, so this has to run before another
// call on it. A null connection gets a fixed text instead.
Status Failure(sqlite3* db, const char* what) {
    return Status::Error(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "no catalogue"));
}

// Gives null for a null connection as well as for SQL that does not compile, so callers test only
// the result and let Failure tell the two apart.
Stmt Prepare(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* raw = nullptr;
    if (!db || sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return nullptr;
    }
    return Stmt(raw);
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so `text` need not outlive the call. An empty
// string is bound as empty text, not as NULL.
void BindText(sqlite3_stmt* s, int position, const std::string& text) {
    sqlite3_bind_text(s, position, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// NULL reads as an empty string, which is how a run without a RunChecks row gets an empty file
// system identity.
std::string ColumnText(sqlite3_stmt* s, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
    return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(s, column)))
                : std::string();
}

// Whether the table is there; nothing when that could not be read.
std::optional<bool> HasTable(sqlite3* db) {
    // A count yields one row even when nothing matches, so any other result of the step is a
    // failure and not a missing table.
    Stmt query =
        Prepare(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'RunChecks'");
    if (!query || sqlite3_step(query.get()) != SQLITE_ROW)
        return std::nullopt;
    return sqlite3_column_int(query.get(), 0) > 0;
}

// Calls `row(file, md5)` for every Files row of run `bid`.
template <typename Row>
Status EachFileRow(sqlite3* db, std::int32_t bid, Row&& row) {
    Stmt rows = Prepare(db, "SELECT file, md5 FROM Files WHERE bid = ?1");
    if (!rows)
        return Failure(db, "Cannot read the files of a run");
    sqlite3_bind_int(rows.get(), 1, bid);
    int step;
    while ((step = sqlite3_step(rows.get())) == SQLITE_ROW) {
        const auto* file = reinterpret_cast<const char*>(sqlite3_column_text(rows.get(), 0));
        const auto* md5 = reinterpret_cast<const char*>(sqlite3_column_text(rows.get(), 1));
        // The views point into memory SQLite owns and are valid only until the next step; `row`
        // must copy or hash what it needs. A NULL column arrives as an empty view.
        row(std::string_view(file ? file : "", static_cast<std::size_t>(sqlite3_column_bytes(rows.get(), 0))),
            std::string_view(md5 ? md5 : "", static_cast<std::size_t>(sqlite3_column_bytes(rows.get(), 1))));
    }
    // By now `row` may already have been called for part of the run, so a caller must discard what
    // it gathered when this fails.
    if (step != SQLITE_DONE)
        return Failure(db, "Cannot read the files of a run");
    return Status::Ok();
}

}  // namespace

Status EnsureRunChecksTable(sqlite3* db) {
    if (!db || sqlite3_exec(db, kCreate, nullptr, nullptr, nullptr) != SQLITE_OK)
        return Failure(db, "Cannot create the table of run checks");
    return Status::Ok();
}

Status RecordRunCheck(sqlite3* db, std::int32_t bid, const RunCheck& check) {
    if (Status made = EnsureRunChecksTable(db); !made)
        return made;
    // The whole row is replaced: an earlier acceptance of the same bid is lost unless `check`
    // carries it.
    Stmt insert = Prepare(db,
                          "INSERT OR REPLACE INTO RunChecks (bid, uuid, fsid, reason, accepted) "
                          "VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!insert)
        return Failure(db, "Cannot record the run's check");
    sqlite3_bind_int(insert.get(), 1, bid);
    BindText(insert.get(), 2, check.volume.uuid);
    BindText(insert.get(), 3, check.volume.fsid);
    BindText(insert.get(), 4, check.reason);
    sqlite3_bind_int(insert.get(), 5, check.accepted ? 1 : 0);
    if (sqlite3_step(insert.get()) != SQLITE_DONE)
        return Failure(db, "Cannot record the run's check");
    return Status::Ok();
}

Status FindReferenceRun(sqlite3* db, const std::string& source, std::int32_t currentBid,
                        std::optional<ReferenceRun>& found) {
    found.reset();
    const std::optional<bool> table = HasTable(db);
    if (!table)
        return Failure(db, "Cannot read the run checks");
    // Without the table no run can be pending, so the newest other run is taken, with NULLs in
    // place of its identity. With it, the COALESCEs in kPending matter: a run without a check row
    // would otherwise make the NOT yield NULL and drop out. If runs 5, 6 and 7 share a source, 6
    // is pending and 7 is current, the answer is 5.
    const std::string sql =
        *table ? std::string(
                     "SELECT Backups.bid, RunChecks.uuid, RunChecks.fsid FROM Backups LEFT JOIN RunChecks "
                     "ON RunChecks.bid = Backups.bid WHERE Backups.source = ?1 AND Backups.bid <> ?2 "
                     "AND NOT (") +
                     kPending + ") ORDER BY Backups.bid DESC LIMIT 1"
               : std::string(
                     "SELECT bid, NULL, NULL FROM Backups WHERE source = ?1 AND bid <> ?2 "
                     "ORDER BY bid DESC LIMIT 1");
    Stmt query = Prepare(db, sql);
    if (!query)
        return Failure(db, "Cannot read the runs of a source");
    BindText(query.get(), 1, source);
    sqlite3_bind_int(query.get(), 2, currentBid);
    const int step = sqlite3_step(query.get());
    // No row at all is a success too: `found` then stays empty, as for the first run of a source.
    if (step == SQLITE_ROW) {
        ReferenceRun run;
        run.bid = sqlite3_column_int(query.get(), 0);
        run.volume.uuid = ColumnText(query.get(), 1);
        run.volume.fsid = ColumnText(query.get(), 2);
        found = run;
    } else if (step != SQLITE_DONE) {
        return Failure(db, "Cannot read the runs of a source");
    }
    return Status::Ok();
}

Status PendingChangeOf(sqlite3* db, const std::string& source, std::int32_t currentBid, std::string& reason) {
    reason.clear();
    const std::optional<bool> table = HasTable(db);
    if (!table)
        return Failure(db, "Cannot read the run checks");
    if (!*table)
        return Status::Ok();
    // The join leaves out check rows whose run is no longer in Backups, and the lowest bid stands
    // for the oldest run.
    Stmt query =
        Prepare(db, std::string("SELECT RunChecks.reason FROM RunChecks JOIN Backups ON Backups.bid = "
                                "RunChecks.bid WHERE Backups.source = ?1 AND Backups.bid <> ?2 AND ") +
                        kPending + " ORDER BY RunChecks.bid LIMIT 1");
    if (!query)
        return Failure(db, "Cannot read the run checks");
    BindText(query.get(), 1, source);
    sqlite3_bind_int(query.get(), 2, currentBid);
    const int step = sqlite3_step(query.get());
    if (step == SQLITE_ROW)
        reason = ColumnText(query.get(), 0);
    else if (step != SQLITE_DONE)
        return Failure(db, "Cannot read the run checks");
    return Status::Ok();
}

Status PendingSuspectRuns(sqlite3* db, std::set<std::int64_t>& runs) {
    runs.clear();
    const std::optional<bool> table = HasTable(db);
    if (!table)
        return Failure(db, "Cannot read the run checks");
    if (!*table)
        return Status::Ok();
    // Backups is not consulted here, so the number of a deleted run can appear until its check row
    // is removed.
    Stmt query = Prepare(db, std::string("SELECT bid FROM RunChecks WHERE ") + kPending);
    if (!query)
        return Failure(db, "Cannot read the run checks");
    int step;
    while ((step = sqlite3_step(query.get())) == SQLITE_ROW)
        runs.insert(sqlite3_column_int64(query.get(), 0));
    // A partial set would make the suspects missing from it look like ordinary runs, so it is
    // emptied.
    if (step != SQLITE_DONE) {
        runs.clear();
        return Failure(db, "Cannot read the run checks");
    }
    return Status::Ok();
}

Status AcceptChangesOf(sqlite3* db, const std::string& source) {
    const std::optional<bool> table = HasTable(db);
    if (!table)
        return Failure(db, "Cannot read the run checks");
    if (!*table)
        return Status::Ok();
    // Rows without a reason and rows accepted before are left untouched. Matching no row is a
    // success.
    Stmt update = Prepare(db, std::string("UPDATE RunChecks SET accepted = 1 WHERE ") + kPending +
                                  " AND bid IN (SELECT bid FROM Backups WHERE source = ?1)");
    if (!update)
        return Failure(db, "Cannot accept the change");
    BindText(update.get(), 1, source);
    if (sqlite3_step(update.get()) != SQLITE_DONE)
        return Failure(db, "Cannot accept the change");
    return Status::Ok();
}

// The shifts and the sum make the order of the two hashes count; a plain XOR would give the same
// key with path and content swapped. std::hash need only agree within one execution of the
// program, so keys must not be stored and compared later.
std::uint64_t RunRowKey(std::string_view file, std::string_view md5) {
    const std::uint64_t a = std::hash<std::string_view>{}(file);
    const std::uint64_t b = std::hash<std::string_view>{}(md5);
    return a ^ (b + 0x9E3779B97F4A7C15ull + (a << 6) + (a >> 2));
}

Status ReadRunRowKeys(sqlite3* db, std::int32_t bid, std::vector<std::uint64_t>& keys) {
    keys.clear();
    if (Status read = EachFileRow(
            db, bid,
            [&](std::string_view file, std::string_view md5) { keys.push_back(RunRowKey(file, md5)); });
        !read)
        return read;
    // CountChangedKeys searches the reference by halves and needs this order. Duplicates are kept,
    // since each stands for a row.
    std::sort(keys.begin(), keys.end());
    return Status::Ok();
}

// Each current key claims at most one equal reference entry; entries left unclaimed are the
// changed ones. With reference {3, 5, 5, 9} and current {5, 9, 12}, the 5 claims one entry and the
// 9 another, while 12 finds none: referenceFiles is 4 and changed is 2. Files only the current run
// has are not counted.
void CountChangedKeys(const std::vector<std::uint64_t>& reference, const std::vector<std::uint64_t>& current,
                      std::int64_t& referenceFiles, std::int64_t& changed) {
    std::vector<bool> held(reference.size(), false);
    for (const std::uint64_t key : current) {
        auto at = std::lower_bound(reference.begin(), reference.end(), key);
        // Equal keys (a run with the same row twice) are taken in turn.
        for (; at != reference.end() && *at == key; ++at) {
            const auto index = static_cast<std::size_t>(at - reference.begin());
            if (!held[index]) {
                held[index] = true;
                break;
            }
        }
    }
    // An empty reference gives 0 for both numbers, so a caller working out a share must allow for
    // a zero divisor.
    referenceFiles = static_cast<std::int64_t>(reference.size());
    changed = static_cast<std::int64_t>(std::count(held.begin(), held.end(), false));
}

Status CountChangedFiles(sqlite3* db, std::int32_t referenceBid, std::int32_t currentBid,
                         std::int64_t& referenceFiles, std::int64_t& changed) {
    // Zeroed first, so that a failed read leaves no numbers of an earlier comparison behind.
    referenceFiles = 0;
    changed = 0;
    // Eight bytes a file of each run; each row of the current run is looked up in the reference's.
    std::vector<std::uint64_t> reference, current;
    if (Status read = ReadRunRowKeys(db, referenceBid, reference); !read)
        return read;
    if (Status read = ReadRunRowKeys(db, currentBid, current); !read)
        return read;
    CountChangedKeys(reference, current, referenceFiles, changed);
    return Status::Ok();
}

Status DeleteRunCheck(sqlite3* db, std::int32_t bid) {
    const std::optional<bool> table = HasTable(db);
    if (!table)
        return Failure(db, "Cannot read the run checks");
    if (!*table)
        return Status::Ok();
    // A row left behind would lend its verdict to a later run given the same number, until that
    // run records its own.
    Stmt remove = Prepare(db, "DELETE FROM RunChecks WHERE bid = ?1");
    if (!remove)
        return Failure(db, "Cannot delete a run check");
    sqlite3_bind_int(remove.get(), 1, bid);
    if (sqlite3_step(remove.get()) != SQLITE_DONE)
        return Failure(db, "Cannot delete a run check");
    return Status::Ok();
}

Status DeleteOrphanRunChecks(sqlite3* db) {
    const std::optional<bool> table = HasTable(db);
    if (!table)
        return Failure(db, "Cannot read the run checks");
    if (!*table)
        return Status::Ok();
    // Works from what Backups holds at this moment, so it has to come after the runs' own rows are
    // deleted; with Backups empty, every check goes.
    if (sqlite3_exec(db, "DELETE FROM RunChecks WHERE bid NOT IN (SELECT bid FROM Backups);", nullptr,
                     nullptr, nullptr) != SQLITE_OK)
        return Failure(db, "Cannot delete the checks of deleted runs");
    return Status::Ok();
}

}  // namespace ark
