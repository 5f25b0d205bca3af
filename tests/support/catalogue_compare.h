#pragma once

// What a catalogue holds, for comparing a catalogue with its safety copy: the schema (without the
// indexes the copy leaves out on purpose) and every row of every table, with its rowid.

#include <string>

#include "catalogue_rows.h"

namespace ark::test {

inline Rows CatalogueContents(const std::string& path) {
    Rows all = QueryRows(path,
                         "SELECT type, name, tbl_name, sql FROM sqlite_master WHERE name <> 'IDX_Files_1' "
                         "ORDER BY type, name");
    for (const std::string& table :
         QueryColumn(path, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
        const bool rowid = QueryColumn(path, "SELECT count(*) FROM sqlite_master WHERE name = '" + table +
                                                 "' AND sql LIKE '%WITHOUT ROWID%'")[0] == "0";
        all.push_back({"rows of " + table});
        for (auto& row : QueryRows(path, std::string("SELECT ") + (rowid ? "rowid, " : "") + "* FROM \"" +
                                             table + "\" ORDER BY 1"))
            all.push_back(std::move(row));
    }
    return all;
}

}  // namespace ark::test
