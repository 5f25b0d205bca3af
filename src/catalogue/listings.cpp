/*
 * Runs the selects behind the listings and copies their rows into plain structs. A function that
 * fills a vector from a statement clears it, appends while Step gives rows and returns the
 * statement's status, so after an error the output may hold part of the rows and the status alone
 * tells. Queries on a whole subtree rest on FolderKeyRangeEnd, which turns a folder key into a
 * half-open range of paths. File rows carry their size as text, while ReadCatalogueTotals casts it
 * to add it up.
 */
#include "catalogue/listings.h"

#include "catalogue/run_totals.h"

namespace ark {

namespace {

constexpr char kSeparator = '/';

// Reads by position, so a select passed here has to list file, size, filedate and md5 in that
// order.
FileRow FileRowOf(const Statement& rows) {
    return {rows.Text(0), rows.Text(1), rows.Text(2), rows.Text(3)};
}

}  // namespace

// The character after '/' in ASCII is '0', so the range of "docs/" ends at "docs0": "docs/a" and
// "docs/z/b" fall inside, "docs-old" sorts before it and "docs0" is shut out by the open end. This
// holds as long as paths are compared byte by byte. A key without a closing separator gets one
// first, so an empty key gives "0".
std::string FolderKeyRangeEnd(std::string key) {
    if (key.empty() || key.back() != kSeparator)
        key += kSeparator;
    key.back() = static_cast<char>(kSeparator + 1);
    return key;
}

Status ProbeCatalogue(CatalogueConnection& db) {
    // The table sqlite_master exists in every SQLite database, even an empty one, so this read
    // cannot fail for want of a table.
    Statement probe(db, "SELECT count(*) FROM sqlite_master");
    probe.Step();
    return probe.status();
}

Status FindRun(CatalogueConnection& db, std::int64_t bid, std::optional<RunRow>& run) {
    run.reset();
    Statement row(db, "SELECT source, datebk FROM Backups WHERE bid = ?1");
    row.Bind(1, bid);
    if (row.Step())
        run = RunRow{bid, row.Text(0), row.Text(1)};
    return row.status();
}

Status SelectRunTotals(CatalogueConnection& db, const std::optional<std::string>& source,
                       std::vector<RunTotals>& runs) {
    runs.clear();
    // Kept per run when it commits: adding up every Files row takes seconds on a month of runs.
    std::vector<RunSummary> summaries;
    const Status read = LoadRunSummaries(db, source.value_or(std::string()), summaries);
    // Whatever was loaded is handed over even when the read failed; the returned status tells the
    // two cases apart.
    for (RunSummary& run : summaries)
        runs.push_back({{run.bid, std::move(run.source), std::move(run.date)}, run.files, run.bytes});
    return read;
}

Status SelectFoldersBelow(CatalogueConnection& db, std::int64_t bid, const std::string& key,
                          std::vector<std::string>& folders) {
    folders.clear();
    // The strict lower bound leaves out the folder's own row, whose path equals the key. Folders
    // at any depth below it match, not just its direct children.
    Statement rows(db, "SELECT path FROM Paths WHERE bid = ?1 AND path > ?2 AND path < ?3 ORDER BY path");
    rows.Bind(1, bid).Bind(2, key).Bind(3, FolderKeyRangeEnd(key));
    while (rows.Step())
        folders.push_back(rows.Text(0));
    return rows.status();
}

Status SelectFilesIn(CatalogueConnection& db, std::int64_t bid, const std::string& key, bool recursive,
                     std::vector<FileRow>& files) {
    files.clear();
    // Files directly in the folder have a path equal to the key, so the recursive form needs >=
    // where SelectFoldersBelow uses >.
    Statement rows(db, recursive
                           ? "SELECT file, size, filedate, md5 FROM Files WHERE bid = ?1 AND path >= ?2 "
                             "AND path < ?3 ORDER BY path, file"
                           : "SELECT file, size, filedate, md5 FROM Files WHERE bid = ?1 AND path = ?2 "
                             "ORDER BY file");
    rows.Bind(1, bid).Bind(2, key);
    // Only the recursive text has a ?3, and SQLite reports an error when a parameter that does not
    // exist is bound.
    if (recursive)
        rows.Bind(3, FolderKeyRangeEnd(key));
    while (rows.Step())
        files.push_back(FileRowOf(rows));
    return rows.status();
}

Status SelectFilesNamed(CatalogueConnection& db, std::int64_t bid, const std::string& file,
                        std::vector<FileRow>& files) {
    files.clear();
    // "+bid": the file index finds the few rows of one name faster than the run's whole range.
    Statement rows(db, "SELECT file, size, filedate, md5 FROM Files WHERE +bid = ?1 AND file = ?2");
    rows.Bind(1, bid).Bind(2, file);
    while (rows.Step())
        files.push_back(FileRowOf(rows));
    return rows.status();
}

Status HasFolderRow(CatalogueConnection& db, std::int64_t bid, const std::string& key, bool& found) {
    Statement folder(db, "SELECT count(*) FROM Paths WHERE bid = ?1 AND path = ?2");
    folder.Bind(1, bid).Bind(2, key);
    // After an error `found` is false too, so the status has to be checked before it is believed.
    found = folder.Step() && folder.Int(0) > 0;
    return folder.status();
}

Status SelectFileVersions(CatalogueConnection& db, const std::string& file,
                          std::vector<FileVersionRow>& rows) {
    rows.clear();
    Statement select(db,
                     "SELECT f.bid, b.datebk, f.md5, f.size FROM Files f JOIN Backups b ON b.bid = f.bid "
                     "WHERE f.file = ?1 ORDER BY f.bid, f.fid");
    select.Bind(1, file);
    while (select.Step())
        rows.push_back({select.Int(0), select.Text(1), select.Text(2), select.Text(3)});
    return select.status();
}

Status SelectRunFiles(CatalogueConnection& db, std::int64_t bid, const std::string& file,
                      std::vector<FileRow>& files) {
    files.clear();
    std::string sql = "SELECT file, size, filedate, md5 FROM Files WHERE bid = ?1";
    // The parameters ?2 to ?4 exist only in this case, so the binding further down repeats the
    // same test.
    if (!file.empty())
        sql += " AND (file = ?2 OR (path >= ?3 AND path < ?4))";
    sql += " ORDER BY fid";
    Statement rows(db, sql);
    rows.Bind(1, bid);
    if (!file.empty()) {
        // `file` may name a file or a folder, and both readings are asked for at once: "docs/a"
        // matches the file of that path and the rows whose path lies from "docs/a/" up to, but not
        // including, "docs/a0".
        std::string folder = file;
        if (folder.back() != kSeparator)
            folder += kSeparator;
        rows.Bind(2, file).Bind(3, folder).Bind(4, FolderKeyRangeEnd(folder));
    }
    while (rows.Step())
        files.push_back(FileRowOf(rows));
    return rows.status();
}

Status ReadCatalogueTotals(CatalogueConnection& db, CatalogueTotals& totals) {
    totals = {};
    Statement runs(db, "SELECT count(*), count(DISTINCT source) FROM Backups");
    if (runs.Step()) {
        totals.runs = runs.Int(0);
        totals.sources = runs.Int(1);
    }
    if (!runs.ok())
        return runs.status();
    // A size may be stored as a number or as text, hence the cast; coalesce gives 0 where sum()
    // over no rows would be NULL. Rows of runs without a Backups row are not counted.
    Statement files(db,
                    "SELECT count(*), coalesce(sum(CAST(size AS INTEGER)), 0) FROM Files "
                    "WHERE bid IN (SELECT bid FROM Backups)");
    if (files.Step()) {
        totals.files = files.Int(0);
        totals.recordedBytes = files.Int(1);
    }
    if (!files.ok())
        return files.status();
    // Grouping by md5 counts a content once however many rows record it: three rows of 10 bytes,
    // two of them with the same md5, make 30 recorded bytes and 20 stored ones. Where rows of one
    // md5 differ in size the largest counts, and rows with an empty md5 are left out.
    Statement contents(
        db,
        "SELECT count(*), coalesce(sum(sz), 0) FROM (SELECT md5, max(CAST(size AS INTEGER)) AS sz "
        "FROM Files WHERE md5 <> '' AND bid IN (SELECT bid FROM Backups) GROUP BY md5)");
    if (contents.Step()) {
        totals.contents = contents.Int(0);
        totals.storedBytes = contents.Int(1);
    }
    return contents.status();
}

// The test ?2 = '' switches the source filter off inside the SQL, so one prepared text serves a
// single source and all of them.
FileVersionsLookup::FileVersionsLookup(CatalogueConnection& db)
    : versions_(std::make_unique<Statement>(
          db,
          "SELECT f.bid, b.datebk, b.source, f.md5, f.size FROM Files f JOIN Backups b ON b.bid = "
          "f.bid WHERE f.file = ?1 AND (?2 = '' OR b.source = ?2) ORDER BY f.bid, f.fid")) {}

FileVersionsLookup::~FileVersionsLookup() = default;

Status FileVersionsLookup::Rows(const std::string& file, const std::string& source,
                                std::vector<FileVersionSourceRow>& rows) {
    rows.clear();
    Statement& versions = *versions_;
    versions.Reset();
    versions.Bind(1, file).Bind(2, source);
    while (versions.Step())
        rows.push_back(
            {versions.Int(0), versions.Text(1), versions.Text(2), versions.Text(3), versions.Text(4)});
    // The status is taken before the Reset, which then ends the read so that the statement does
    // not stay active between two lookups.
    Status status = versions.status();
    versions.Reset();
    return status;
}

}  // namespace ark
