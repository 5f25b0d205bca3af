#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/statement.h"
#include "platform/status.h"

namespace ark {

// The reads a restore makes of the catalogue: the rows it restores from, the folders it lists and
// the files it plans. A failure's status carries the engine's own message.

// The file keys (stored form) of run `bid` directly in folder key `folderKey`, as the Restore tab
// lists them and a restore session reads them: the same rows in the same order.
Status ReadFolderFileKeys(CatalogueConnection& db, std::int64_t bid, const std::string& folderKey,
                          std::vector<std::string>& keys);

// What a restore takes from a Files row: the file, its stored copy's name and its recorded size.
struct StoredFileRow {
    std::string file, backup, size;
};

// The reads of a restore session, file after file: each statement prepared once on `db` and
// bound per use, so a file costs one index lookup and no parsing. No read stays open between
// calls. `db` outlives the lookup.
class RunFileLookup {
  public:
    explicit RunFileLookup(CatalogueConnection& db);
    ~RunFileLookup();
    RunFileLookup(const RunFileLookup&) = delete;
    RunFileLookup& operator=(const RunFileLookup&) = delete;

    // Whether every statement could be prepared (a catalogue without the tables cannot).
    const Status& status() const { return status_; }
    // The first row of `file` (stored form) in run `bid`; nullopt in `row` when it has none.
    Status FileRow(std::int64_t bid, const std::string& file, std::optional<StoredFileRow>& row);
    // ReadFolderFileKeys on the session's connection.
    Status FolderFileKeys(std::int64_t bid, const std::string& folderKey, std::vector<std::string>& keys);
    // The source of run `bid`; nullopt in `source` when there is no such run.
    Status RunSource(std::int64_t bid, std::optional<std::string>& source);

  private:
    std::unique_ptr<Statement> fileRow_, folderFiles_, runSource_;
    Status status_;
};

// A file a restore plans: its key and its recorded size (text, as stored).
struct PlannedRow {
    std::string file, size;
};

// The selections of a restore's plan in run `bid`, each statement prepared once for the many paths
// one restore may ask for. `db` outlives the selection.
class RunFileSelection {
  public:
    RunFileSelection(CatalogueConnection& db, std::int64_t bid);
    ~RunFileSelection();
    RunFileSelection(const RunFileSelection&) = delete;
    RunFileSelection& operator=(const RunFileSelection&) = delete;

    // Every file of the run, by folder and then name.
    Status All(std::vector<PlannedRow>& rows);
    // The rows of the file whose key is `file`, in row order.
    Status Named(const std::string& file, std::vector<PlannedRow>& rows);
    // The files whose folder key lies in [key, upper): a folder and everything below it when
    // `upper` is `key` with its closing separator raised by one. By folder and then name.
    Status Below(const std::string& key, const std::string& upper, std::vector<PlannedRow>& rows);

  private:
    CatalogueConnection& db_;
    std::int64_t bid_;
    std::unique_ptr<Statement> named_, below_;
};

}  // namespace ark
