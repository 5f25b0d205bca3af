#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "catalogue/ado_sqlite.h"
#include "catalogue/statement.h"
#include "platform/status.h"

namespace ark {

// Each run's number of files and bytes, kept in RunTotals beside the runs, so that listing the runs
// does not add up every row of Files (millions after a month of nightly runs). A run's totals are
// recorded in its own transaction once its Files rows are all written; they never change after, as
// only the compaction removes Files rows, and only those of runs that are gone. A row holds the
// run's date as well: a run number used again (after the newest run was deleted) or a run recorded
// by a program that does not keep the table never takes a stale row for its own.
inline constexpr const char* kRunTotalsTable = "RunTotals";

// Creates RunTotals when the catalogue lacks it, then records the totals of run `bid` and of every
// other run without a row of its own (runs recorded before the table existed: a one-time cost).
// Called inside the run's transaction; an error on a failed statement.
Status RecordRunTotals(ADOSQLite& db, std::int32_t bid);

// One run as the listings show it.
struct RunSummary {
    std::int64_t bid = 0;
    std::string source;
    std::string date;
    std::int64_t files = 0;
    std::int64_t bytes = 0;
};

// Every run (of `source` only, when not empty), by run number, with its totals: from RunTotals,
// or added up from Files for a run without a valid row there.
Status LoadRunSummaries(CatalogueConnection& db, const std::string& source, std::vector<RunSummary>& runs);

}  // namespace ark
