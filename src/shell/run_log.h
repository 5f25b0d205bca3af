#pragma once

namespace ark {

// Points the global run log at the store's Logs/ARK-yyyymmdd.LOG (today's date), sets level 1,
// starts it and writes a blank line and "ARK 1.1.3 Started". A missing Logs folder leaves the log
// closed until the next start; a log that cannot be opened in an existing Logs folder is said on
// standard error.
void StartRunLog();

}  // namespace ark
