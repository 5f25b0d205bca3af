#include "catalogue/file_names.h"

#include <sqlite3.h>

#include <cstdint>
#include <set>

#include "catalogue/statement.h"

namespace ark {

namespace {

constexpr const char* kTables =
    "CREATE TABLE IF NOT EXISTS FileNames (file TEXT PRIMARY KEY, name TEXT) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS FileNamesState (max_fid INTEGER);";

constexpr const char* kFoldedNameFunction = "ark_folded_file_name";

// FoldedFileName as an SQL function of one text.
void FoldedNameOf(sqlite3_context* context, int, sqlite3_value** values) {
    const unsigned char* text = sqlite3_value_text(values[0]);
    const std::string folded =
        FoldedFileName(text ? std::string(reinterpret_cast<const char*>(text),
                                          static_cast<std::size_t>(sqlite3_value_bytes(values[0])))
                            : std::string());
    sqlite3_result_text(context, folded.data(), static_cast<int>(folded.size()), SQLITE_TRANSIENT);
}

// Takes in the Files rows above the recorded fid, inside the caller's transaction.
Status TakeInNewRows(CatalogueConnection& db) {
    Statement state(db, "SELECT max_fid FROM FileNamesState LIMIT 1");
    std::int64_t from = 0;
    const bool recorded = state.Step();
    if (!state.ok())
        return state.status();
    if (recorded)
        from = state.Int(0);
    Statement top(db, "SELECT coalesce(max(fid), 0) FROM Files");
    if (!top.Step())
        return top.ok() ? Status::Error("no answer from the catalogue") : top.status();
    const std::int64_t maxFid = top.Int(0);
    // Rows removed from the top let the next ones take their numbers again: start below them.
    if (from > maxFid)
        from = maxFid;
    // By rowid (DISTINCT would walk the whole file index); the insert skips names it has. One
    // statement for a run's every row: a row at a time through the program cost several times the
    // engine's own work, a second a night on a run of 200,000 files.
    if (sqlite3_create_function_v2(db.Handle(), kFoldedNameFunction, 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                   nullptr, FoldedNameOf, nullptr, nullptr, nullptr) != SQLITE_OK)
        return Status::Error("cannot prepare the names index: " + db.LastError());
    Statement add(db,
                  std::string("INSERT OR IGNORE INTO FileNames (file, name) SELECT coalesce(file, ''), ") +
                      kFoldedNameFunction + "(coalesce(file, '')) FROM Files WHERE fid > ?1");
    add.Bind(1, from);
    add.Step();
    if (!add.ok())
        return add.status();
    if (Status cleared = db.Exec("DELETE FROM FileNamesState;"); !cleared)
        return cleared;
    Statement mark(db, "INSERT INTO FileNamesState (max_fid) VALUES (?1)");
    mark.Bind(1, maxFid);
    mark.Step();
    return mark.status();
}

Status InTransaction(const std::string& dbPath, bool prune) {
    CatalogueConnection db;
    if (Status opened = db.Open(dbPath, CatalogueConnection::Mode::kReadWrite); !opened)
        return opened;
    if (Status begun = db.Exec("BEGIN IMMEDIATE;"); !begun)
        return begun;
    Status done = db.Exec(kTables);
    if (done && prune)
        done = db.Exec(
            "DELETE FROM FileNames WHERE NOT EXISTS "
            "(SELECT 1 FROM Files WHERE Files.file = FileNames.file);");
    if (done)
        done = TakeInNewRows(db);
    if (done)
        done = db.Exec("COMMIT;");
    if (!done)
        db.Exec("ROLLBACK;");
    return done;
}

}  // namespace

Status TakeInFileNames(CatalogueConnection& db, bool& transactionOpen) {
    // A savepoint, so that a names index that cannot be brought up to date leaves the caller's
    // rows as they were.
    Status done = db.Exec("SAVEPOINT file_names;");
    if (done)
        done = db.Exec(kTables);
    if (done)
        done = TakeInNewRows(db);
    if (done)
        done = db.Exec("RELEASE file_names;");
    if (!done) {
        db.Exec("ROLLBACK TO file_names;");
        db.Exec("RELEASE file_names;");
    }
    // Some failures (a full disk, an I/O error) end the whole transaction, not only the statement.
    transactionOpen = db.Handle() && sqlite3_get_autocommit(db.Handle()) == 0;
    return done;
}

std::string FoldForSearch(const std::string& text) {
    std::string folded = text;
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return folded;
}

std::string FoldedFileName(const std::string& file) {
    const std::size_t slash = file.find_last_of('/');
    return FoldForSearch(slash == std::string::npos ? file : file.substr(slash + 1));
}

Status UpdateFileNames(const std::string& dbPath) {
    return InTransaction(dbPath, false);
}

Status PruneFileNames(const std::string& dbPath) {
    return InTransaction(dbPath, true);
}

Status SelectFilesWhoseNameHolds(CatalogueConnection& db, const std::string& part,
                                 std::set<std::string>& files) {
    Statement hasIndex(db, "SELECT count(*) FROM sqlite_master WHERE name = 'FileNames'");
    if (!hasIndex.Step())
        return hasIndex.status();
    std::int64_t from = 0;
    if (hasIndex.Int(0) > 0) {
        Statement names(db, "SELECT file FROM FileNames WHERE instr(name, ?1) > 0");
        names.Bind(1, part);
        while (names.Step())
            files.insert(names.Text(0));
        if (!names.ok())
            return names.status();
        Statement state(db, "SELECT max_fid FROM FileNamesState LIMIT 1");
        if (state.Step())
            from = state.Int(0);
        if (!state.ok())
            return state.status();
    }
    // By rowid: DISTINCT would walk the whole file index to skip the rows below.
    Statement rest(db, "SELECT file FROM Files WHERE fid > ?1");
    rest.Bind(1, from);
    while (rest.Step()) {
        std::string file = rest.Text(0);
        if (FoldedFileName(file).find(part) != std::string::npos)
            files.insert(std::move(file));
    }
    return rest.status();
}

}  // namespace ark
