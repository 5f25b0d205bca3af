#include "catalogue/file_rows.h"

#include "catalogue/text_rules.h"
#include "files/fs_common.h"

namespace ark {

FileRowInserter::FileRowInserter(sqlite3* db)
    : conn_(db),
      insert_(std::make_unique<Statement>(
          conn_, "INSERT INTO Files (md5, file, backup, path, bid, size) VALUES (?1, ?2, ?3, ?4, ?5, ?6)")) {}

FileRowInserter::~FileRowInserter() = default;

Status FileRowInserter::Insert(std::int32_t bid, const std::string& md5, const std::string& source,
                               const std::string& stored, std::int64_t size) {
    Statement& s = *insert_;
    s.Reset();
    s.Bind(1, md5).Bind(2, EncodeStoredPath(source)).Bind(3, stored);
    s.Bind(4, EncodeStoredPath(FSGetPathPart(source))).Bind(5, std::int64_t{bid});
    // A size is a number, as it always entered the row; one below zero (no size known) is the
    // text it was written as before.
    if (size >= 0)
        s.Bind(6, size);
    else
        s.Bind(6, std::to_string(size));
    s.Step();
    return s.status();
}

}  // namespace ark
