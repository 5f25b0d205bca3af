/*
 * Reads and replaces options in Setup, where a key may have several rows told apart by sid.
 * ReadSetupValue and ReadSetupValues take the lowest sid, ReadNewestSetupValue the highest; after
 * WriteSetupValue the key has one row and they agree.
 */
#include "catalogue/setup_table.h"

namespace ark {

// An empty `value` can mean no row or a failed read; the returned status tells which.
Status ReadSetupValue(CatalogueConnection& db, const std::string& key, std::optional<std::string>& value) {
    value.reset();
    Statement row(db, "SELECT value FROM Setup WHERE key = ?1 ORDER BY sid LIMIT 1");
    row.Bind(1, key);
    if (row.Step())
        value = row.Text(0);
    return row.status();
}

Status ReadNewestSetupValue(CatalogueConnection& db, const std::string& key,
                            std::optional<std::string>& value) {
    value.reset();
    Statement row(db, "SELECT value FROM Setup WHERE key = ?1 ORDER BY sid DESC LIMIT 1");
    row.Bind(1, key);
    if (row.Step())
        value = row.Text(0);
    return row.status();
}

Status ReadSetupValues(CatalogueConnection& db, std::map<std::string, std::string>& values) {
    values.clear();
    Statement rows(db, "SELECT key, value FROM Setup ORDER BY sid");
    // emplace keeps the first row of a key, as a lookup of the key finds it.
    while (rows.Step())
        values.emplace(rows.Text(0), rows.Text(1));
    return rows.status();
}

// The delete comes first so that older rows cannot hide the new value. If the insert then fails
// outside a transaction, the key is left without a row.
Status WriteSetupValue(CatalogueConnection& db, const std::string& key, const std::string& value) {
    Statement remove(db, "DELETE FROM Setup WHERE key = ?1");
    remove.Bind(1, key).Step();
    if (!remove.ok())
        return remove.status();
    Statement add(db, "INSERT INTO Setup (key, value) VALUES (?1, ?2)");
    add.Bind(1, key).Bind(2, value).Step();
    return add.status();
}

}  // namespace ark
