#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "catalogue/statement.h"
#include "platform/status.h"

namespace ark {

// Writes the Files rows of a run through one statement prepared once, on a connection opened
// elsewhere: the row writer's cost per file is then the engine's own insert, not the building and
// looking up of the statement's text and the copies of every value. The rows are those
// CDatabase::AddBackupRecord writes.
class FileRowInserter {
  public:
    explicit FileRowInserter(sqlite3* db);
    ~FileRowInserter();
    FileRowInserter(const FileRowInserter&) = delete;
    FileRowInserter& operator=(const FileRowInserter&) = delete;

    // The row of `source` (a file's path, its folder taken from it) recorded by run `bid` under
    // `md5`, stored as `stored`, `size` bytes long.
    Status Insert(std::int32_t bid, const std::string& md5, const std::string& source,
                  const std::string& stored, std::int64_t size);

  private:
    CatalogueConnection conn_;
    std::unique_ptr<Statement> insert_;
};

}  // namespace ark
