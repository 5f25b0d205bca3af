/*
 * Answers the catalogue queries of a restore: the row of one file, the keys of one folder, the
 * source of a run and the selections of a plan. The lookup and selection objects keep statements
 * prepared in their constructors; a call resets one, binds it, walks it to the end and resets it
 * again, so calls on one object must not overlap. Results go into the caller's argument, while the
 * outcome is read from the statement once the walk has ended.
 */
#include "catalogue/restore_rows.h"

namespace ark {

namespace {

// One statement serves the Tab's listing and a session's reads, so both show the same files.
constexpr const char* kFolderFilesSql = "SELECT file FROM Files WHERE bid = ?1 AND path = ?2 ORDER BY path";

// Walks `stmt` into `keys` and resets it, so that it holds no read of the catalogue afterwards.
Status CollectKeys(Statement& stmt, std::vector<std::string>& keys) {
    while (stmt.Step())
        keys.push_back(stmt.Text(0));
    // Step() ends the loop on a failure as well as after the last row; only the status tells them
    // apart. It is taken before the reset, so the outcome of the walk is what gets returned.
    Status status = stmt.status();
    stmt.Reset();
    // A list cut short must not pass for the whole folder.
    if (!status)
        keys.clear();
    return status;
}

// Appends without clearing, so one list can gather several selections; a file that two of them
// match is then in it twice. After a failure the rows read so far stay in the list.
Status CollectPlanned(Statement& stmt, std::vector<PlannedRow>& rows) {
    while (stmt.Step())
        rows.push_back({stmt.Text(0), stmt.Text(1)});
    Status status = stmt.status();
    stmt.Reset();
    return status;
}

}  // namespace

Status ReadFolderFileKeys(CatalogueConnection& db, std::int64_t bid, const std::string& folderKey,
                          std::vector<std::string>& keys) {
    keys.clear();
    Statement rows(db, kFolderFilesSql);
    rows.Bind(1, bid).Bind(2, folderKey);
    return CollectKeys(rows, keys);
}

RunFileLookup::RunFileLookup(CatalogueConnection& db)
    // "+bid" keeps the planner off the (bid, path) index, which it would otherwise pick and then
    // scan every file of the run for each file restored; the index on file finds the row at once.
    : fileRow_(std::make_unique<Statement>(
          db, "SELECT file, backup, size FROM Files WHERE +bid = ?1 AND file = ?2")),
      folderFiles_(std::make_unique<Statement>(db, kFolderFilesSql)),
      runSource_(std::make_unique<Statement>(db, "SELECT source FROM Backups WHERE bid = ?1")) {
    // The first failure is kept: once status_ holds an error, later statements no longer replace
    // it.
    for (const Statement* stmt : {fileRow_.get(), folderFiles_.get(), runSource_.get()})
        if (!stmt->ok() && status_)
            status_ = stmt->status();
}

RunFileLookup::~RunFileLookup() = default;

Status RunFileLookup::FileRow(std::int64_t bid, const std::string& file, std::optional<StoredFileRow>& row) {
    row.reset();
    Statement& stmt = *fileRow_;
    stmt.Reset();
    stmt.Bind(1, bid).Bind(2, file);
    // Further rows of the same file are stepped over rather than left unread, so a failure behind
    // the first row is still reported, with `row` already filled.
    while (stmt.Step())
        if (!row)
            row = StoredFileRow{stmt.Text(0), stmt.Text(1), stmt.Text(2)};
    Status status = stmt.status();
    stmt.Reset();
    return status;
}

Status RunFileLookup::FolderFileKeys(std::int64_t bid, const std::string& folderKey,
                                     std::vector<std::string>& keys) {
    keys.clear();
    Statement& stmt = *folderFiles_;
    stmt.Reset();
    stmt.Bind(1, bid).Bind(2, folderKey);
    return CollectKeys(stmt, keys);
}

Status RunFileLookup::RunSource(std::int64_t bid, std::optional<std::string>& source) {
    source.reset();
    Statement& stmt = *runSource_;
    stmt.Reset();
    stmt.Bind(1, bid);
    while (stmt.Step())
        if (!source)
            source = stmt.Text(0);
    Status status = stmt.status();
    stmt.Reset();
    return status;
}

RunFileSelection::RunFileSelection(CatalogueConnection& db, std::int64_t bid)
    : db_(db),
      bid_(bid),
      named_(std::make_unique<Statement>(
          db, "SELECT file, size FROM Files WHERE +bid = ?1 AND file = ?2 ORDER BY fid")),
      below_(std::make_unique<Statement>(
          db,
          "SELECT file, size FROM Files WHERE bid = ?1 AND path >= ?2 AND path < ?3 "
          "ORDER BY path, file")) {}

RunFileSelection::~RunFileSelection() = default;

Status RunFileSelection::All(std::vector<PlannedRow>& rows) {
    Statement all(db_, "SELECT file, size FROM Files WHERE bid = ?1 ORDER BY path, file");
    all.Bind(1, bid_);
    return CollectPlanned(all, rows);
}

Status RunFileSelection::Named(const std::string& file, std::vector<PlannedRow>& rows) {
    named_->Reset();
    named_->Bind(1, bid_).Bind(2, file);
    return CollectPlanned(*named_, rows);
}

// The upper bound is excluded. Where paths compare byte by byte, key "a/" and upper "a0" take in
// "a/" and "a/b/" but not "ab/", since '0' directly follows '/'.
Status RunFileSelection::Below(const std::string& key, const std::string& upper,
                               std::vector<PlannedRow>& rows) {
    below_->Reset();
    below_->Bind(1, bid_).Bind(2, key).Bind(3, upper);
    return CollectPlanned(*below_, rows);
}

}  // namespace ark
