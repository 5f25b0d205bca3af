#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "catalogue/statement.h"
#include "platform/status.h"

namespace ark {

// The reads of the store check: the engine's quick check of the catalogue file, and the walks over
// the Files rows that name the stored copies. A failure's status carries the engine's own message.

// The answers of the engine's quick check ("ok" alone for a sound catalogue).
Status QuickCheckCatalogue(CatalogueConnection& db, std::vector<std::string>& answers);

// Calls `row` with each distinct (digest, stored copy, recorded size) of the Files rows.
Status ForEachStoredCopyRow(CatalogueConnection& db,
                            const std::function<void(const std::string& md5, const std::string& backup,
                                                     const std::string& size)>& row);

// Calls `row` with every Files row's run, file (stored form), digest and stored copy, by run and
// then file.
Status ForEachFileOfEveryRun(
    CatalogueConnection& db,
    const std::function<void(std::int64_t bid, const std::string& file, const std::string& md5,
                             const std::string& backup)>& row);

// The compaction's reads, on the connection that holds its write lock.

// Calls `row` with the digest and the stored copy (`backup` value) of every Files row whose fid
// lies in [fromFid, toFid), read from the table itself (no index decides which rows are seen). The
// views live until the next row.
Status ForEachRecordedDigestAndCopy(
    CatalogueConnection& db, std::int64_t fromFid, std::int64_t toFid,
    const std::function<void(std::string_view md5, std::string_view backup)>& row);
// The smallest and largest fid of Files; `high` below `low` when the table is empty.
Status ReadFileIdBounds(CatalogueConnection& db, std::int64_t& low, std::int64_t& high);
// Whether some Files row's stored copy matches `pattern` as the engine's LIKE matches it.
Status AnyRecordedCopyLike(CatalogueConnection& db, const std::string& pattern, bool& any);
// The engine's count of changes committed by other connections to the file (PRAGMA data_version).
Status ReadDataVersion(CatalogueConnection& db, std::int64_t& version);

}  // namespace ark
