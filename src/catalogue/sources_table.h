#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "catalogue/statement.h"
#include "platform/status.h"

namespace ark {

// The statements on the Sources table, so that no caller above the catalogue writes their text.
// A source is kept as the path itself (not in stored form); every lookup is by exact text.

// Every listed source, ordered by its text.
Status SelectSources(CatalogueConnection& db, std::vector<std::string>& sources);
// Whether `source` has a row (one or more).
Status SourceListed(CatalogueConnection& db, const std::string& source, bool& listed);
// Adds one row for `source` (its sid assigned by the catalogue).
Status InsertSource(CatalogueConnection& db, const std::string& source);
// Removes every row of `source`; `removed` (when given) receives how many there were.
Status DeleteSource(CatalogueConnection& db, const std::string& source, std::int64_t* removed = nullptr);

}  // namespace ark
