#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "catalogue/statement.h"
#include "platform/status.h"

namespace ark {

// The statements on the tables that keep the last backup command's result (LastBackup, one row;
// LastBackupSources, one row per source; LastBackupLost, the files each source did not back up),
// so that a later look at the store can say how the last night went. Numbers are stored whole.
struct LastBackupSourceRow {
    std::string source, state, detail;
    std::int64_t files = 0, bytes = 0, unchanged = 0, recorded = 0, notBackedUp = 0, seconds = 0;
    // Path and reason of each file kept (the writer keeps as many as it is given).
    std::vector<std::pair<std::string, std::string>> lost;
};
struct LastBackupRecord {
    std::string started, closing;
    std::int64_t exit = 0, seconds = 0;
    std::vector<LastBackupSourceRow> sources;
};

// Replaces what the tables hold by `record`, in one transaction of its own (creating the tables
// on a store that lacks them).
Status WriteLastBackup(CatalogueConnection& db, const LastBackupRecord& record);
// The record kept; nullopt in `record` when none is (also on a store from before the tables).
Status ReadLastBackup(CatalogueConnection& db, std::optional<LastBackupRecord>& record);

}  // namespace ark
