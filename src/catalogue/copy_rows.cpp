/*
 * Runs the read-only queries of the catalogue behind the store check and the compaction, most of
 * them over the Files table. Each function prepares one Statement on the caller's connection,
 * steps through it and passes the rows on by callback or output argument. A walk ends in the same
 * way at the last row and at a failure, so the returned status is what tells a complete walk from
 * one cut short. Rows handed over before a failure are not taken back.
 */
#include "catalogue/copy_rows.h"

namespace ark {

// Problems the engine finds come back as rows, not as a failed statement, so an Ok status alone
// does not mean a sound catalogue: the answers have to be read too.
Status QuickCheckCatalogue(CatalogueConnection& db, std::vector<std::string>& answers) {
    answers.clear();
    Statement quick(db, "PRAGMA quick_check");
    while (quick.Step())
        answers.push_back(quick.Text(0));
    return quick.status();
}

// Distinct applies to the three columns together: one stored copy recorded with two sizes reaches
// the callback twice.
Status ForEachStoredCopyRow(CatalogueConnection& db,
                            const std::function<void(const std::string& md5, const std::string& backup,
                                                     const std::string& size)>& row) {
    Statement rows(db, "SELECT DISTINCT md5, backup, size FROM Files");
    while (rows.Step())
        row(rows.Text(0), rows.Text(1), rows.Text(2));
    return rows.status();
}

Status ForEachFileOfEveryRun(
    CatalogueConnection& db,
    const std::function<void(std::int64_t bid, const std::string& file, const std::string& md5,
                             const std::string& backup)>& row) {
    Statement rows(db, "SELECT bid, file, md5, backup FROM Files ORDER BY bid, file");
    while (rows.Step())
        row(rows.Int(0), rows.Text(1), rows.Text(2), rows.Text(3));
    return rows.status();
}

Status ForEachRecordedDigestAndCopy(
    CatalogueConnection& db, std::int64_t fromFid, std::int64_t toFid,
    const std::function<void(std::string_view md5, std::string_view backup)>& row) {
    // One scan of the table: a DISTINCT of each column would sort millions of rows into a temporary
    // tree twice, where the caller's sets drop the repeats as they come.
    Statement rows(db, "SELECT md5, backup FROM Files NOT INDEXED WHERE fid >= ?1 AND fid < ?2");
    rows.Bind(1, fromFid).Bind(2, toFid);
    while (rows.Step())
        row(rows.TextView(0), rows.TextView(1));
    return rows.status();
}

Status ReadFileIdBounds(CatalogueConnection& db, std::int64_t& low, std::int64_t& high) {
    low = 0;
    // An aggregate without rows still answers one row, of nulls. These starting values then stand,
    // and an empty table reads as the empty range 0 to -1.
    high = -1;
    Statement bounds(db, "SELECT min(fid), max(fid) FROM Files");
    if (bounds.Step() && !bounds.IsNull(0)) {
        low = bounds.Int(0);
        high = bounds.Int(1);
    }
    return bounds.status();
}

Status AnyRecordedCopyLike(CatalogueConnection& db, const std::string& pattern, bool& any) {
    // One row answers the question; the whole selection would be every file row below the folder.
    Statement row(db, "SELECT fid FROM Files WHERE backup LIKE ?1 LIMIT 1");
    row.Bind(1, pattern);
    // A failed step also leaves false here, so the status has to be checked before `any` is
    // believed.
    any = row.Step();
    return row.status();
}

Status ReadDataVersion(CatalogueConnection& db, std::int64_t& version) {
    Statement pragma(db, "PRAGMA data_version");
    if (!pragma.Step())
        return pragma.ok() ? Status::Error("no data version") : pragma.status();
    version = pragma.Int(0);
    return Status::Ok();
}

}  // namespace ark
