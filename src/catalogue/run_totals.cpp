/*
 * Keeps a row of file and byte totals per run in RunTotals and lists the runs with them.
 * RecordRunTotals fills in the rows that are missing; LoadRunSummaries reads them and adds up
 * Files itself for a run without a matching row, writing nothing back. Both use the same totals
 * query and match a row on run number and date, so the two ways give the same figures.
 */
#include "catalogue/run_totals.h"

namespace ark {

namespace {

constexpr const char* kCreate =
    "CREATE TABLE IF NOT EXISTS RunTotals (bid INTEGER PRIMARY KEY, datebk DATETIME, files INTEGER, "
    "bytes INTEGER)";
// The figures exactly as the listing added them up before the table existed.
constexpr const char* kTotalsOfRun =
    "SELECT count(f.fid), coalesce(sum(CAST(f.size AS INTEGER)), 0) FROM Files f WHERE f.bid = ?1";

Status Fail(const Statement& statement) {
    return Status::Error(statement.status().message());
}

}  // namespace

Status RecordRunTotals(ADOSQLite& db, std::int32_t bid) {
    if (!db.Connected())
        return Status::Error("no catalogue connection");
    CatalogueConnection conn(db.Handle());
    if (const Status created = conn.Exec(kCreate); !created)
        return created;
    // The run itself goes first and unconditionally, so its totals are computed afresh even if a
    // row exists; the query below leaves it out so that it is not done twice.
    std::vector<std::int64_t> missing{bid};
    {
        // IS also matches two NULL dates; with = such a run would count as missing on every call.
        Statement without(
            conn,
            "SELECT b.bid FROM Backups b LEFT JOIN RunTotals t ON t.bid = b.bid AND t.datebk IS "
            "b.datebk WHERE t.bid IS NULL AND b.bid <> ?1");
        without.Bind(1, std::int64_t{bid});
        while (without.Step())
            missing.push_back(without.Int(0));
        if (!without.ok())
            return Fail(without);
    }
    // The aggregate yields one row even for a run without files, which is thus recorded as 0 files
    // and 0 bytes and not found missing again. The single bind of ?1 serves all three places.
    Statement record(conn,
                     std::string("INSERT OR REPLACE INTO RunTotals (bid, datebk, files, bytes) SELECT ?1, "
                                 "(SELECT datebk FROM Backups WHERE bid = ?1), t.* FROM (") +
                         kTotalsOfRun + ") t");
    for (const std::int64_t run : missing) {
        record.Reset();
        record.Bind(1, run).Step();
        if (!record.ok())
            return Fail(record);
    }
    return Status::Ok();
}

Status LoadRunSummaries(CatalogueConnection& db, const std::string& source, std::vector<RunSummary>& runs) {
    runs.clear();
    Statement table(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'RunTotals'");
    const bool kept = table.Step() && table.Int(0) > 0;
    if (!table.ok())
        return Fail(table);
    // Both forms return the same five columns, so one loop reads either; without the table, the
    // NULLs send every run to the second pass.
    std::string sql = kept ? "SELECT b.bid, b.source, b.datebk, t.files, t.bytes FROM Backups b LEFT JOIN "
                             "RunTotals t ON t.bid = b.bid AND t.datebk IS b.datebk "
                           : "SELECT b.bid, b.source, b.datebk, NULL, NULL FROM Backups b ";
    if (!source.empty())
        sql += "WHERE b.source = ?1 ";
    sql += "ORDER BY b.bid";
    Statement rows(db, sql);
    if (!source.empty())
        rows.Bind(1, source);
    // Positions in `runs`, which stay valid while the vector grows: if only the second of three
    // runs lacks totals, this holds just 1.
    std::vector<std::size_t> missing;
    while (rows.Step()) {
        if (rows.IsNull(3))
            missing.push_back(runs.size());
        runs.push_back({rows.Int(0), rows.Text(1), rows.Text(2), rows.Int(3), rows.Int(4)});
    }
    if (!rows.ok())
        return Fail(rows);
    // Through the (bid, path) index, a run's rows at a time.
    Statement totals(db, kTotalsOfRun);
    for (const std::size_t i : missing) {
        totals.Reset();
        totals.Bind(1, runs[i].bid);
        // A count without GROUP BY gives a row even when nothing matches, so a step without one is
        // treated as an error.
        if (!totals.Step())
            return totals.ok() ? Status::Error("no totals") : Fail(totals);
        runs[i].files = totals.Int(0);
        runs[i].bytes = totals.Int(1);
    }
    return Status::Ok();
}

}  // namespace ark
