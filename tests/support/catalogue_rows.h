#pragma once

// Reads and writes a catalogue straight through the SQLite library, beside the program's own access
// object, so tests check what is really stored.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

namespace ark::test {

using Rows = std::vector<std::vector<std::string>>;

// The rows of every statement in `sql` (every cell as text, NULL as empty text). A catalogue that
// cannot be opened or a statement that fails is a test failure.
inline Rows QueryRows(const std::string& dbPath, const std::string& sql) {
    struct Closer {
        void operator()(sqlite3* db) const { sqlite3_close(db); }
    };
    Rows rows;
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(dbPath.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    std::unique_ptr<sqlite3, Closer> db(raw);
    if (opened != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << dbPath;
        return rows;
    }
    const char* tail = sql.c_str();
    while (tail && *tail) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db.get(), tail, -1, &stmt, &tail) != SQLITE_OK) {
            ADD_FAILURE() << sqlite3_errmsg(db.get()) << " in " << sql;
            return rows;
        }
        if (!stmt)
            break;  // only white space or a comment was left
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
                const auto* text = sqlite3_column_text(stmt, c);
                row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
            }
            rows.push_back(std::move(row));
        }
        if (rc != SQLITE_DONE)
            ADD_FAILURE() << sqlite3_errmsg(db.get()) << " in " << sql;
        sqlite3_finalize(stmt);
    }
    return rows;
}

// The first column of every row, in the query's order.
inline std::vector<std::string> QueryColumn(const std::string& dbPath, const std::string& sql) {
    std::vector<std::string> values;
    for (const auto& row : QueryRows(dbPath, sql))
        values.push_back(row.empty() ? "" : row[0]);
    return values;
}

}  // namespace ark::test
