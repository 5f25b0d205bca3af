/*
 * Lists and counts runs with their folder and file rows from the catalogue, and inserts single
 * Backups rows. The reads clear or zero their output first, bind their arguments, step through the
 * rows, and only then ask the statement for its state, since a step that yields no row can mean
 * either the end or a failure. A list read that fails midway leaves the rows gathered so far in
 * the output, so the status must be checked before the output is used.
 */
#include "catalogue/run_rows.h"

namespace ark {
namespace {

// Puts a fixed prefix before the engine's message; ReadRunsOf and the counts made through CountOne
// return that message bare.
Status Failed(const Statement& statement) {
    return Status::Error("the catalogue cannot be read: " + statement.status().message());
}

}  // namespace

Status ReadRuns(CatalogueConnection& db, std::vector<RunRow>& runs) {
    runs.clear();
    Statement rows(db, "SELECT bid, source, datebk FROM Backups ORDER BY bid");
    while (rows.Step())
        runs.push_back({rows.Int(0), rows.Text(1), rows.Text(2)});
    return rows.ok() ? Status::Ok() : Failed(rows);
}

Status ReadRunsOf(CatalogueConnection& db, const std::string& source, std::vector<RunRow>& runs) {
    runs.clear();
    Statement rows(db, "SELECT bid, datebk FROM Backups WHERE source = ?1 ORDER BY bid");
    rows.Bind(1, source);
    // The source is not selected again, so the date is column 1 here but column 2 in ReadRuns;
    // each row takes the caller's text.
    while (rows.Step())
        runs.push_back({rows.Int(0), source, rows.Text(1)});
    return rows.ok() ? Status::Ok() : Status::Error(rows.status().message());
}

Status ReadRunStarts(CatalogueConnection& db, std::vector<std::pair<std::int64_t, std::int64_t>>& starts) {
    starts.clear();
    // Runs with the same start come in no fixed order, as nothing after start_ns breaks the tie.
    Statement rows(db, "SELECT start_ns, bid FROM RunStamps ORDER BY start_ns");
    while (rows.Step())
        starts.emplace_back(rows.Int(0), rows.Int(1));
    return rows.ok() ? Status::Ok() : Failed(rows);
}

Status AddRunRow(CatalogueConnection& db, const RunRow& run) {
    Statement row(db, "INSERT INTO Backups (bid, source, datebk) VALUES (?1, ?2, ?3)");
    // A number of 0 or below is bound as NULL, which leaves the choice to the catalogue; the
    // number chosen is not passed back.
    if (run.bid > 0)
        row.Bind(1, run.bid);
    else
        row.BindNull(1);
    row.Bind(2, run.source).Bind(3, run.datebk);
    row.Step();
    return row.ok() ? Status::Ok() : Status::Error("the run cannot be recorded: " + row.status().message());
}

Status ReadRunFolders(CatalogueConnection& db, std::int64_t bid, std::vector<std::string>& folders) {
    folders.clear();
    // Without an ORDER BY the order of the folders is not guaranteed; a caller that needs one must
    // sort.
    Statement rows(db, "SELECT path FROM Paths WHERE bid = ?1");
    rows.Bind(1, bid);
    while (rows.Step())
        folders.push_back(rows.Text(0));
    return rows.ok() ? Status::Ok() : Failed(rows);
}

Status ReadRunFiles(CatalogueConnection& db, std::int64_t bid, std::vector<RunFileRow>& files) {
    files.clear();
    Statement rows(db, "SELECT file, md5, size FROM Files WHERE bid = ?1");
    rows.Bind(1, bid);
    while (rows.Step())
        files.push_back({rows.Text(0), rows.Text(1), rows.Text(2)});
    return rows.ok() ? Status::Ok() : Failed(rows);
}

Status ReadLatestRunFileCount(CatalogueConnection& db, const std::string& source, std::int64_t& count) {
    count = 0;
    // For a source with runs 3 and 7 this counts the files of run 7. With no run, MAX gives NULL,
    // which equals no bid, and the count is 0.
    Statement rows(db,
                   "SELECT COUNT(*) FROM Files WHERE bid = (SELECT MAX(bid) FROM Backups WHERE source = ?1)");
    rows.Bind(1, source);
    if (rows.Step())
        count = rows.Int(0);
    return rows.ok() ? Status::Ok() : Failed(rows);
}

namespace {

// Steps a count query whose parameters the caller has already bound; `value` stays 0 on failure,
// so only the status tells that from a true zero.
Status CountOne(Statement& count, std::int64_t& value) {
    value = 0;
    if (count.Step())
        value = count.Int(0);
    return count.ok() ? Status::Ok() : Status::Error(count.status().message());
}

}  // namespace

Status CountRunFiles(CatalogueConnection& db, std::int64_t bid, std::int64_t& count) {
    Statement files(db, "SELECT count(*) FROM Files WHERE bid = ?1");
    files.Bind(1, bid);
    return CountOne(files, count);
}

Status CountOtherRuns(CatalogueConnection& db, const std::string& source, std::int64_t bid,
                      std::int64_t& count) {
    // Excluding `bid` gives the same answer whether or not the run's own row is already inserted.
    Statement runs(db, "SELECT COUNT(*) FROM Backups WHERE source = ?1 AND bid <> ?2");
    runs.Bind(1, source).Bind(2, bid);
    return CountOne(runs, count);
}

Status ReadPreviousRunFileCount(CatalogueConnection& db, const std::string& source, std::int64_t bid,
                                std::int64_t& count) {
    // With runs 4, 6 and 9 of the source and `bid` 9, the inner query picks 6. With `bid` 6 it
    // would pick 9, as only the run itself is left out, not later ones.
    Statement files(db,
                    "SELECT COUNT(*) FROM Files WHERE bid = "
                    "(SELECT MAX(bid) FROM Backups WHERE source = ?1 AND bid <> ?2)");
    files.Bind(1, source).Bind(2, bid);
    return CountOne(files, count);
}

}  // namespace ark
