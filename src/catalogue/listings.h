#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/run_rows.h"
#include "catalogue/statement.h"
#include "platform/status.h"

namespace ark {

// The typed queries of the listings (runs, ls, versions, diff, stats and the run pickers), so that
// the front ends read the specified tables without writing a statement of their own. Paths are in
// stored form, as the columns hold them; a folder key is a folder's stored path with its closing
// separator.

// The end of folder key `key`'s range: [key, end) holds exactly the stored paths that begin with it.
std::string FolderKeyRangeEnd(std::string key);

// A file that is not a catalogue opens; its first read fails. This is that read.
Status ProbeCatalogue(CatalogueConnection& db);

// Run `bid`, or nullopt in `run` when there is none. (Every run: ReadRuns of run_rows.h.)
Status FindRun(CatalogueConnection& db, std::int64_t bid, std::optional<RunRow>& run);

struct RunTotals {
    RunRow run;
    std::int64_t files = 0;
    std::int64_t bytes = 0;
};
// Every run (of `source` only, when given) with its number of file rows and their bytes, oldest first.
Status SelectRunTotals(CatalogueConnection& db, const std::optional<std::string>& source,
                       std::vector<RunTotals>& runs);

// A Files row as a listing shows it.
struct FileRow {
    std::string file, size, date, md5;
};
// The folder rows of run `bid` strictly below folder key `key`, by path.
Status SelectFoldersBelow(CatalogueConnection& db, std::int64_t bid, const std::string& key,
                          std::vector<std::string>& folders);
// The file rows of run `bid` directly in folder key `key` (by name), or with `recursive` in its
// whole subtree (by path, then name).
Status SelectFilesIn(CatalogueConnection& db, std::int64_t bid, const std::string& key, bool recursive,
                     std::vector<FileRow>& files);
// The file rows of run `bid` whose stored path is `file`.
Status SelectFilesNamed(CatalogueConnection& db, std::int64_t bid, const std::string& file,
                        std::vector<FileRow>& files);
// Whether run `bid` has a folder row for folder key `key`.
Status HasFolderRow(CatalogueConnection& db, std::int64_t bid, const std::string& key, bool& found);

// One row of a file's history: the run that holds it and what it held.
struct FileVersionRow {
    std::int64_t bid = 0;
    std::string date, md5, size;
};
// Every row of every run whose stored path is `file`, by run and then row.
Status SelectFileVersions(CatalogueConnection& db, const std::string& file,
                          std::vector<FileVersionRow>& rows);

// A file's row in one run, with the run's date and source.
struct FileVersionSourceRow {
    std::int64_t bid = 0;
    std::string date, source, md5, size;
};
// The rows of a file in every run, for the many files one search lists: the statement is prepared
// once. `db` outlives the lookup.
class FileVersionsLookup {
  public:
    explicit FileVersionsLookup(CatalogueConnection& db);
    ~FileVersionsLookup();
    FileVersionsLookup(const FileVersionsLookup&) = delete;
    FileVersionsLookup& operator=(const FileVersionsLookup&) = delete;
    // The rows of `file` (stored form) in the runs of `source` (every source when empty), by run
    // and then row.
    Status Rows(const std::string& file, const std::string& source, std::vector<FileVersionSourceRow>& rows);

  private:
    std::unique_ptr<Statement> versions_;
};

// The file rows of run `bid` in row order (only `file` itself and what lies below it, when `file`
// is not empty).
Status SelectRunFiles(CatalogueConnection& db, std::int64_t bid, const std::string& file,
                      std::vector<FileRow>& files);

// What the catalogue records, counted over the runs it holds.
struct CatalogueTotals {
    std::int64_t runs = 0, sources = 0;
    std::int64_t files = 0, recordedBytes = 0;
    // Each distinct content once, its size as its rows record it.
    std::int64_t contents = 0, storedBytes = 0;
};
Status ReadCatalogueTotals(CatalogueConnection& db, CatalogueTotals& totals);

}  // namespace ark
