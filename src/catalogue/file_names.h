#pragma once

#include <set>
#include <string>

#include "catalogue/statement.h"

#include "platform/status.h"

namespace ark {

// The names index of the catalogue, for finding a file by a part of its name without reading every
// Files row: one row per distinct Files.file with its name (the part after the last separator)
// folded to lower case. Tables of our own:
//   FileNames (file TEXT PRIMARY KEY, name TEXT)   WITHOUT ROWID
//   FileNamesState (max_fid INTEGER)               the highest Files.fid already taken in
// Commands that write the catalogue keep it current (backup in each run's transaction, compaction
// after its pruning); a search also reads the Files rows added after max_fid, so a store written by an
// older program is searched in full.

// The name of a stored-form file path, folded for comparison (ASCII letters to lower case; other
// bytes as they are).
std::string FoldedFileName(const std::string& file);
// Text folded the same way, for a search pattern.
std::string FoldForSearch(const std::string& text);

// Adds the names of the Files rows newer than the index, creating the tables (and taking in every
// existing row) the first time.
Status UpdateFileNames(const std::string& dbPath);
// As UpdateFileNames, inside the transaction open on `db` (a backup run's, before its commit, which
// then needs no commit of its own for the index). On failure the index is left as it was and
// `transactionOpen` says whether the caller's transaction survived it.
Status TakeInFileNames(CatalogueConnection& db, bool& transactionOpen);
// Removes the names no Files row holds any more (after compaction removed rows), then brings the
// index up to date.
Status PruneFileNames(const std::string& dbPath);

// The distinct files (stored form) whose folded name holds `part` (folded by FoldForSearch): from
// the names index and from the Files rows the index has not taken in yet (all of them for a store
// without the index).
Status SelectFilesWhoseNameHolds(CatalogueConnection& db, const std::string& part,
                                 std::set<std::string>& files);

}  // namespace ark
