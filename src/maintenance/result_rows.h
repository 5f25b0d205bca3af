#pragma once

#include <string>
#include <string_view>

#include "catalogue/ado_sqlite.h"

namespace ark {

// The column of a result table whose header is `name` (exact case); npos when there is none.
// Maintenance reads its selections straight from the table: it does not yield per cell.
inline std::size_t ColumnOf(const ResultTable& table, std::string_view name) {
    if (table.empty())
        return std::string::npos;
    for (std::size_t c = 0; c < table[0].size(); ++c)
        if (table[0][c] == name)
            return c;
    return std::string::npos;
}

}  // namespace ark
