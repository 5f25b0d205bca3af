/*
 * Lists, looks up, adds and removes rows of Sources, one statement per call, returning that
 * statement's status.
 */
#include "catalogue/sources_table.h"

namespace ark {

Status SelectSources(CatalogueConnection& db, std::vector<std::string>& sources) {
    sources.clear();
    Statement rows(db, "SELECT source FROM Sources ORDER BY source");
    while (rows.Step())
        sources.push_back(rows.Text(0));
    return rows.status();
}

Status SourceListed(CatalogueConnection& db, const std::string& source, bool& listed) {
    Statement find(db, "SELECT count(*) FROM Sources WHERE source = ?1");
    find.Bind(1, source);
    // False on a failed query too, so check the status before taking a source as unlisted.
    listed = find.Step() && find.Int(0) > 0;
    return find.status();
}

// Does not look for an existing row of the source itself; SourceListed answers that.
Status InsertSource(CatalogueConnection& db, const std::string& source) {
    Statement add(db, "INSERT INTO Sources (source) VALUES (?1)");
    add.Bind(1, source).Step();
    return add.status();
}

Status DeleteSource(CatalogueConnection& db, const std::string& source, std::int64_t* removed) {
    Statement remove(db, "DELETE FROM Sources WHERE source = ?1");
    remove.Bind(1, source).Step();
    // The change count is read straight after the delete, before another statement can replace it.
    if (removed)
        *removed = remove.ok() ? db.Changes() : 0;
    return remove.status();
}

}  // namespace ark
