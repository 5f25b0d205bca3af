#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "catalogue/statement.h"
#include "platform/status.h"

namespace ark {

// Typed reads of what the catalogue records of runs, for the views that show the runs as they
// are (the mounted runs) and for the checks a backup makes before it records one.

// A Backups row.
struct RunRow {
    std::int64_t bid = 0;
    std::string source;  // stored form
    std::string datebk;  // as stored: dd/mm/yyyy hh:mm:ss, local time
};
// Every run, in the order of their numbers.
Status ReadRuns(CatalogueConnection& db, std::vector<RunRow>& runs);

// The runs of `source` (stored form), in the order of their numbers.
Status ReadRunsOf(CatalogueConnection& db, const std::string& source, std::vector<RunRow>& runs);

// Every recorded run start (RunStamps) as (start in nanoseconds, run number), earliest first; fails
// on a catalogue written before runs had their start recorded.
Status ReadRunStarts(CatalogueConnection& db, std::vector<std::pair<std::int64_t, std::int64_t>>& starts);

// Records `run` (its source and date as stored; its number the next free one when 0) without any
// folder or file: for a catalogue of examples that a tool lays out, never for a backup, which
// numbers and records its runs through CDatabase::BackupRun.
Status AddRunRow(CatalogueConnection& db, const RunRow& run);

// A Files row of one run.
struct RunFileRow {
    std::string file;  // stored form
    std::string md5;
    std::string size;  // as stored (text)
};
// The folder rows (Paths, stored form, each ending in the separator) and the file rows of run `bid`.
Status ReadRunFolders(CatalogueConnection& db, std::int64_t bid, std::vector<std::string>& folders);
Status ReadRunFiles(CatalogueConnection& db, std::int64_t bid, std::vector<RunFileRow>& files);

// The number of files the newest run of `source` (stored form) recorded; 0 when it has no run.
Status ReadLatestRunFileCount(CatalogueConnection& db, const std::string& source, std::int64_t& count);

// The number of file rows of run `bid`.
Status CountRunFiles(CatalogueConnection& db, std::int64_t bid, std::int64_t& count);

// What a run being recorded asks of the runs of its own source besides itself (run `bid`): how many
// there are, and how many files the newest of them recorded (0 when there is none). A failure's
// status carries the engine's own message.
Status CountOtherRuns(CatalogueConnection& db, const std::string& source, std::int64_t bid,
                      std::int64_t& count);
Status ReadPreviousRunFileCount(CatalogueConnection& db, const std::string& source, std::int64_t bid,
                                std::int64_t& count);

}  // namespace ark
