/*
 * These functions run their SQL on the caller's connection and open no transaction of their own,
 * so grouping several of them is up to the caller. EnsureHoldsTable has to come before the deletes
 * and the insert on a catalogue that may lack the table, because their statements name it
 * directly; ReadHeldRuns alone looks for it first. The two lookups of a newest run share
 * ReadMaxBid, which turns SQL's NULL into nullopt.
 */
#include "catalogue/holds_table.h"

namespace ark {

namespace {

// max(bid) of a select that has one row, NULL when nothing matched.
Status ReadMaxBid(Statement& select, std::optional<std::int64_t>& bid) {
    // An aggregate without GROUP BY gives a row even when nothing matched, so "no run" arrives as
    // a NULL column and not as a missing row.
    bid.reset();
    if (select.Step() && !select.IsNull(0))
        bid = select.Int(0);
    return select.status();
}

}  // namespace

Status EnsureHoldsTable(CatalogueConnection& db) {
    return db.Exec("CREATE TABLE IF NOT EXISTS Holds (source TEXT, path TEXT, bid INTEGER);");
}

Status ReadHeldRuns(CatalogueConnection& db, std::set<std::int64_t>& held) {
    held.clear();
    // A select on a missing table fails to prepare, so sqlite_master is asked first and an absent
    // table counts as no holds.
    Statement table(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'Holds'");
    if (!table.Step())
        return table.status();
    if (table.Int(0) == 0)
        return Status::Ok();
    Statement rows(db, "SELECT DISTINCT bid FROM Holds");
    while (rows.Step())
        held.insert(rows.Int(0));
    return rows.status();
}

Status NewestRunOf(CatalogueConnection& db, const std::string& source, std::optional<std::int64_t>& bid) {
    Statement newest(db, "SELECT max(bid) FROM Backups WHERE source = ?1");
    newest.Bind(1, source);
    return ReadMaxBid(newest, bid);
}

Status NewestRunHolding(CatalogueConnection& db, const std::string& source, const std::string& file,
                        std::int64_t before, std::optional<std::int64_t>& bid) {
    // The bound is strict: with runs 3, 5 and 8 holding the file, before = 8 gives 5. The join
    // leaves out Files rows whose run has no Backups row.
    Statement holding(db,
                      "SELECT max(Files.bid) FROM Files JOIN Backups ON Backups.bid = Files.bid WHERE "
                      "Backups.source = ?1 AND Files.file = ?2 AND Files.bid < ?3");
    holding.Bind(1, source).Bind(2, file).Bind(3, before);
    return ReadMaxBid(holding, bid);
}

Status DeleteHoldsOfRun(CatalogueConnection& db, std::int64_t bid) {
    Statement remove(db, "DELETE FROM Holds WHERE bid = ?1");
    remove.Bind(1, bid);
    remove.Step();
    return remove.status();
}

Status DeleteHoldsOfGoneRuns(CatalogueConnection& db) {
    return db.Exec("DELETE FROM Holds WHERE bid NOT IN (SELECT bid FROM Backups);");
}

Status DeleteHoldsOf(CatalogueConnection& db, const std::string& source) {
    Statement remove(db, "DELETE FROM Holds WHERE source = ?1");
    remove.Bind(1, source).Step();
    return remove.status();
}

Status InsertHold(CatalogueConnection& db, const std::string& source, const std::string& path,
                  std::int64_t bid) {
    // The table has no unique key, so holding the same path twice adds a second row.
    Statement add(db, "INSERT INTO Holds (source, path, bid) VALUES (?1, ?2, ?3)");
    add.Bind(1, source).Bind(2, path).Bind(3, bid).Step();
    return add.status();
}

}  // namespace ark
