#include "catalogue/run_checks.h"

#include <algorithm>
#include <functional>
#include <string_view>
#include <vector>

#include "catalogue/statement.h"

namespace ark {

namespace {

constexpr const char* kCreate =
    "CREATE TABLE IF NOT EXISTS RunChecks (bid INTEGER PRIMARY KEY, uuid TEXT, fsid TEXT, reason TEXT, "
    "accepted INTEGER);";

// A run is pending suspect while this holds of its row.
// (A run without a row, as a LEFT JOIN gives it, is not.)
constexpr const char* kPending =
    "COALESCE(RunChecks.reason, '') <> '' AND COALESCE(RunChecks.accepted, 0) = 0";

// The text of a failure: what was being done, and what the engine said of the last one.
Status Failure(const CatalogueConnection& db, const char* what) {
    return Status::Error(std::string(what) + ": " + (db.IsOpen() ? db.LastError() : "no catalogue"));
}

// Whether the table is there; nothing when that could not be read.
std::optional<bool> HasTable(CatalogueConnection& db) {
    Statement query(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'RunChecks'");
    if (!query.Step())
        return std::nullopt;
    return query.Int(0) > 0;
}

// Calls `row(file, md5)` for every Files row of run `bid`.
template <typename Row>
Status EachFileRow(CatalogueConnection& db, std::int32_t bid, Row&& row) {
    Statement rows(db, "SELECT file, md5 FROM Files WHERE bid = ?1");
    rows.Bind(1, std::int64_t{bid});
    while (rows.Step())
        row(rows.TextView(0), rows.TextView(1));
    if (!rows.ok())
        return Failure(db, "Cannot read the files of a run");
    return Status::Ok();
}

}  // namespace

Status EnsureRunChecksTable(sqlite3* handle) {
    CatalogueConnection db(handle);
    if (!db.Exec(kCreate))
        return Failure(db, "Cannot create the table of run checks");
    return Status::Ok();
}

Status RecordRunCheck(sqlite3* handle, std::int32_t bid, const RunCheck& check) {
    if (Status made = EnsureRunChecksTable(handle); !made)
        return made;
    CatalogueConnection db(handle);
    Statement insert(db,
                     "INSERT OR REPLACE INTO RunChecks (bid, uuid, fsid, reason, accepted) "
                     "VALUES (?1, ?2, ?3, ?4, ?5)");
    insert.Bind(1, std::int64_t{bid})
        .Bind(2, check.volume.uuid)
        .Bind(3, check.volume.fsid)
        .Bind(4, check.reason)
        .Bind(5, std::int64_t{check.accepted ? 1 : 0})
        .Step();
    if (!insert.ok())
        return Failure(db, "Cannot record the run's check");
    return Status::Ok();
}

Status FindReferenceRun(sqlite3* handle, const std::string& source, std::int32_t currentBid,
                        std::optional<ReferenceRun>& found) {
    found.reset();
    CatalogueConnection db(handle);
    const std::optional<bool> table = HasTable(db);
    if (!table)
        return Failure(db, "Cannot read the run checks");
    const std::string sql =
        *table ? std::string(
                     "SELECT Backups.bid, RunChecks.uuid, RunChecks.fsid FROM Backups LEFT JOIN RunChecks "
                     "ON RunChecks.bid = Backups.bid WHERE Backups.source = ?1 AND Backups.bid <> ?2 "
                     "AND NOT (") +
                     kPending + ") ORDER BY Backups.bid DESC LIMIT 1"
               : std::string(
                     "SELECT bid, NULL, NULL FROM Backups WHERE source = ?1 AND bid <> ?2 "
                     "ORDER BY bid DESC LIMIT 1");
    Statement query(db, sql);
    if (query.Bind(1, source).Bind(2, std::int64_t{currentBid}).Step()) {
        ReferenceRun run;
        run.bid = static_cast<std::int32_t>(query.Int(0));
        run.volume.uuid = query.Text(1);
        run.volume.fsid = query.Text(2);
        found = run;
    } else if (!query.ok()) {
        return Failure(db, "Cannot read the runs of a source");
    }
    return Status::Ok();
}

Status PendingChangeOf(sqlite3* handle, const std::string& source, std::int32_t currentBid,
                       std::string& reason) {
    reason.clear();
    CatalogueConnection db(handle);
    const std::optional<bool> table = HasTable(db);
    if (!table)
        return Failure(db, "Cannot read the run checks");
    if (!*table)
        return Status::Ok();
    Statement query(db, std::string("SELECT RunChecks.reason FROM RunChecks JOIN Backups ON Backups.bid = "
                                    "RunChecks.bid WHERE Backups.source = ?1 AND Backups.bid <> ?2 AND ") +
                            kPending + " ORDER BY RunChecks.bid LIMIT 1");
    if (query.Bind(1, source).Bind(2, std::int64_t{currentBid}).Step())
        reason = query.Text(0);
    else if (!query.ok())
        return Failure(db, "Cannot read the run checks");
    return Status::Ok();
}

Status PendingSuspectRuns(sqlite3* handle, std::set<std::int64_t>& runs) {
    runs.clear();
    CatalogueConnection db(handle);
    const std::optional<bool> table = HasTable(db);
    if (!table)
        return Failure(db, "Cannot read the run checks");
    if (!*table)
        return Status::Ok();
    Statement query(db, std::string("SELECT bid FROM RunChecks WHERE ") + kPending);
    while (query.Step())
        runs.insert(query.Int(0));
    if (!query.ok()) {
        runs.clear();
        return Failure(db, "Cannot read the run checks");
    }
    return Status::Ok();
}

Status AcceptChangesOf(sqlite3* handle, const std::string& source) {
    CatalogueConnection db(handle);
    const std::optional<bool> table = HasTable(db);
    if (!table)
        return Failure(db, "Cannot read the run checks");
    if (!*table)
        return Status::Ok();
    Statement update(db, std::string("UPDATE RunChecks SET accepted = 1 WHERE ") + kPending +
                             " AND bid IN (SELECT bid FROM Backups WHERE source = ?1)");
    update.Bind(1, source).Step();
    if (!update.ok())
        return Failure(db, "Cannot accept the change");
    return Status::Ok();
}

std::uint64_t RunRowKey(std::string_view file, std::string_view md5) {
    const std::uint64_t a = std::hash<std::string_view>{}(file);
    const std::uint64_t b = std::hash<std::string_view>{}(md5);
    return a ^ (b + 0x9E3779B97F4A7C15ull + (a << 6) + (a >> 2));
}

Status ReadRunRowKeys(sqlite3* handle, std::int32_t bid, std::vector<std::uint64_t>& keys) {
    keys.clear();
    CatalogueConnection db(handle);
    if (Status read = EachFileRow(
            db, bid,
            [&](std::string_view file, std::string_view md5) { keys.push_back(RunRowKey(file, md5)); });
        !read)
        return read;
    std::sort(keys.begin(), keys.end());
    return Status::Ok();
}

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
    referenceFiles = static_cast<std::int64_t>(reference.size());
    changed = static_cast<std::int64_t>(std::count(held.begin(), held.end(), false));
}

Status CountChangedFiles(sqlite3* db, std::int32_t referenceBid, std::int32_t currentBid,
                         std::int64_t& referenceFiles, std::int64_t& changed) {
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

Status DeleteRunCheck(sqlite3* handle, std::int32_t bid) {
    CatalogueConnection db(handle);
    const std::optional<bool> table = HasTable(db);
    if (!table)
        return Failure(db, "Cannot read the run checks");
    if (!*table)
        return Status::Ok();
    Statement remove(db, "DELETE FROM RunChecks WHERE bid = ?1");
    remove.Bind(1, std::int64_t{bid}).Step();
    if (!remove.ok())
        return Failure(db, "Cannot delete a run check");
    return Status::Ok();
}

Status DeleteOrphanRunChecks(sqlite3* handle) {
    CatalogueConnection db(handle);
    const std::optional<bool> table = HasTable(db);
    if (!table)
        return Failure(db, "Cannot read the run checks");
    if (!*table)
        return Status::Ok();
    if (!db.Exec("DELETE FROM RunChecks WHERE bid NOT IN (SELECT bid FROM Backups);"))
        return Failure(db, "Cannot delete the checks of deleted runs");
    return Status::Ok();
}

}  // namespace ark
