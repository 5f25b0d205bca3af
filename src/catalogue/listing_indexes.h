#pragma once

#include <string>

#include "platform/status.h"

namespace ark {

// Creates the indexes of our own that the listings rely on, when missing. Only commands that write
// the catalogue (backup, compact) call it: a listing never changes the catalogue.
//   IDX_Paths_bid_path on Paths (bid, path): the folders below a folder of a run (ls).
// The files of a folder (ls) use the schema's IDX_Files_2 (bid, path); the runs of a file
// (versions) its IDX_Files_1 (file).
Status EnsureListingIndexes(const std::string& dbPath);

}  // namespace ark
