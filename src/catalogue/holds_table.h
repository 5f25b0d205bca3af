#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "catalogue/statement.h"
#include "platform/status.h"

namespace ark {

// The statements on the Holds table (source, path, bid): a file a run could no longer read is held
// in the newest earlier run that has it, so that the purge keeps that run. A catalogue made before
// the table existed has none; it is created when first written.
// The holds of run `bid`, and those of runs that are gone.
Status DeleteHoldsOfRun(CatalogueConnection& db, std::int64_t bid);
Status DeleteHoldsOfGoneRuns(CatalogueConnection& db);

// Creates the table when the catalogue lacks it.
Status EnsureHoldsTable(CatalogueConnection& db);
// The held runs (none for a catalogue without the table).
Status ReadHeldRuns(CatalogueConnection& db, std::set<std::int64_t>& held);
// The newest run of `source`, or nullopt when it has none.
Status NewestRunOf(CatalogueConnection& db, const std::string& source, std::optional<std::int64_t>& bid);
// The newest run of `source` before run `before` whose Files rows hold the stored path `file`.
Status NewestRunHolding(CatalogueConnection& db, const std::string& source, const std::string& file,
                        std::int64_t before, std::optional<std::int64_t>& bid);
// Removes every hold of `source`.
Status DeleteHoldsOf(CatalogueConnection& db, const std::string& source);
// Holds `path` (as the run recorded it, decoded) of `source` in run `bid`.
Status InsertHold(CatalogueConnection& db, const std::string& source, const std::string& path,
                  std::int64_t bid);

}  // namespace ark
