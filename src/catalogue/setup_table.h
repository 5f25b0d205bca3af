#pragma once

#include <map>
#include <optional>
#include <string>

#include "catalogue/statement.h"
#include "platform/status.h"

namespace ark {

// The statements on the Setup table (the store's options, key and value as text), so that every
// layer reads and writes an option the same way. The keys are in setting_keys.h.

// The value of the first row of `key` (the oldest), or nullopt in `value` when the key has none.
Status ReadSetupValue(CatalogueConnection& db, const std::string& key, std::optional<std::string>& value);
// The value of the newest row of `key` (the one written last where a key has several rows), or
// nullopt in `value` when it has none.
Status ReadNewestSetupValue(CatalogueConnection& db, const std::string& key,
                            std::optional<std::string>& value);
// Every key with the value of its first row.
Status ReadSetupValues(CatalogueConnection& db, std::map<std::string, std::string>& values);
// Replaces every row of `key` by one row holding `value`. Meant for a transaction of the caller's
// when the two statements must not be seen apart.
Status WriteSetupValue(CatalogueConnection& db, const std::string& key, const std::string& value);

}  // namespace ark
