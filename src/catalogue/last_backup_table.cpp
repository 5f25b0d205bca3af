/*
 * Keeps one record spread over three tables, tied together by pos, the index of a source in
 * record.sources. WriteLastBackup empties and refills them in a single transaction, so a failure
 * part way leaves the earlier record standing. ReadLastBackup puts the parts together again and
 * sets its output only after the sources and their lost files were read without error.
 */
#include "catalogue/last_backup_table.h"

namespace ark {

namespace {

// SQLite keeps integers bound to a REAL column as doubles, which are exact for whole numbers up to
// 2^53; ReadLastBackup takes them back with Int.
constexpr const char* kTables =
    "CREATE TABLE IF NOT EXISTS LastBackup (started TEXT, closing TEXT, exit INTEGER, seconds REAL);"
    "CREATE TABLE IF NOT EXISTS LastBackupSources (pos INTEGER, source TEXT, state TEXT, detail TEXT, "
    "files INTEGER, bytes REAL, unchanged INTEGER, recorded INTEGER, not_backed_up INTEGER, seconds REAL);"
    "CREATE TABLE IF NOT EXISTS LastBackupLost (pos INTEGER, path TEXT, reason TEXT);";

}  // namespace

// The caller must have no transaction open on `db`, since SQLite refuses a BEGIN inside another.
Status WriteLastBackup(CatalogueConnection& db, const LastBackupRecord& record) {
    // The tables have to exist before the inserts below are prepared, as preparing resolves their
    // names.
    if (Status made = db.Exec(kTables); !made)
        return made;
    // IMMEDIATE takes the write lock at once, so a busy database is reported here, before anything
    // is deleted.
    if (Status begun = db.Exec("BEGIN IMMEDIATE;"); !begun)
        return begun;
    // The status of the ROLLBACK is dropped so that the caller sees the error that led to it.
    auto fail = [&db](const Status& why) {
        db.Exec("ROLLBACK;");
        return why;
    };
    if (Status cleared =
            db.Exec("DELETE FROM LastBackup; DELETE FROM LastBackupSources; DELETE FROM LastBackupLost;");
        !cleared)
        return fail(cleared);
    Statement command(db, "INSERT INTO LastBackup (started, closing, exit, seconds) VALUES (?1, ?2, ?3, ?4)");
    command.Bind(1, record.started).Bind(2, record.closing).Bind(3, record.exit).Bind(4, record.seconds);
    command.Step();
    if (!command.ok())
        return fail(command.status());
    Statement source(db,
                     "INSERT INTO LastBackupSources (pos, source, state, detail, files, bytes, unchanged, "
                     "recorded, not_backed_up, seconds) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    // Both inserts are prepared once and reused for their rows; each needs a Reset before new
    // values, because SQLite takes no bindings on a statement that is still being stepped.
    Statement lost(db, "INSERT INTO LastBackupLost (pos, path, reason) VALUES (?1, ?2, ?3)");
    for (std::size_t i = 0; i < record.sources.size(); ++i) {
        const LastBackupSourceRow& s = record.sources[i];
        const auto pos = static_cast<std::int64_t>(i);
        source.Reset();
        source.Bind(1, pos).Bind(2, s.source).Bind(3, s.state).Bind(4, s.detail).Bind(5, s.files);
        source.Bind(6, s.bytes)
            .Bind(7, s.unchanged)
            .Bind(8, s.recorded)
            .Bind(9, s.notBackedUp)
            .Bind(10, s.seconds);
        source.Step();
        if (!source.ok())
            return fail(source.status());
        for (const auto& [path, reason] : s.lost) {
            lost.Reset();
            lost.Bind(1, pos).Bind(2, path).Bind(3, reason);
            lost.Step();
            if (!lost.ok())
                return fail(lost.status());
        }
    }
    // A COMMIT that fails, on a busy database for one, can leave the transaction open, so it ends
    // in the rollback as well.
    if (Status committed = db.Exec("COMMIT;"); !committed)
        return fail(committed);
    return Status::Ok();
}

Status ReadLastBackup(CatalogueConnection& db, std::optional<LastBackupRecord>& record) {
    record.reset();
    Statement command(db, "SELECT started, closing, exit, seconds FROM LastBackup LIMIT 1");
    // A store from before this table has no result to show: the statement fails to prepare.
    if (!command.ok() || !command.Step())
        return Status::Ok();
    LastBackupRecord read;
    read.started = command.Text(0);
    read.closing = command.Text(1);
    read.exit = command.Int(2);
    read.seconds = command.Int(3);
    Statement sources(
        db,
        "SELECT source, state, detail, files, bytes, unchanged, recorded, not_backed_up, seconds "
        "FROM LastBackupSources ORDER BY pos");
    // The writer numbers pos from 0 without gaps, so reading in that order makes a source's place
    // in read.sources equal to its pos again.
    while (sources.Step())
        read.sources.push_back({sources.Text(0),
                                sources.Text(1),
                                sources.Text(2),
                                sources.Int(3),
                                sources.Int(4),
                                sources.Int(5),
                                sources.Int(6),
                                sources.Int(7),
                                sources.Int(8),
                                {}});
    if (!sources.ok())
        return sources.status();
    // The rowid order is the order of insertion, which keeps each source's lost files in the order
    // they were given.
    Statement lost(db, "SELECT pos, path, reason FROM LastBackupLost ORDER BY rowid");
    while (lost.Step()) {
        // A negative pos becomes a huge unsigned number, so the range test drops it just as it
        // drops one past the last source.
        const auto pos = static_cast<std::size_t>(lost.Int(0));
        if (pos < read.sources.size())
            read.sources[pos].lost.emplace_back(lost.Text(1), lost.Text(2));
    }
    if (!lost.ok())
        return lost.status();
    record = std::move(read);
    return Status::Ok();
}

}  // namespace ark
