/*
 * Opens a read-write connection of its own for the one statement, which changes nothing once the
 * index exists.
 */
#include "catalogue/listing_indexes.h"

#include "catalogue/statement.h"

namespace ark {

Status EnsureListingIndexes(const std::string& dbPath) {
    CatalogueConnection db;
    if (Status opened = db.Open(dbPath, CatalogueConnection::Mode::kReadWrite); !opened)
        return opened;
    return db.Exec("CREATE INDEX IF NOT EXISTS IDX_Paths_bid_path ON Paths (bid, path);");
}

}  // namespace ark
