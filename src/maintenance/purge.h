#pragma once

#include <cstdint>
#include <string>

namespace ark {

// The backup limit and the purge: each source keeps at most `limit` runs, the oldest (smallest
// bid) going first. Each operation opens its own catalogue connection; none reports to its caller.

// Deletes the runs of `source` beyond `limit`, oldest first. A limit of -1 uses the stored limit
// (the Setup key MaxBackups through LimitFromText); any other limit below 1 keeps the default 10,
// so a bad number can never delete every run of a source.
void PurgeSource(const std::string& source, std::int16_t limit);
// PurgeSource(source, -1) for every row of the Sources table. Runs of sources that are no longer
// listed there are left alone.
void PurgeAllSources();
// Deletes the one Backups row with this bid (its Files and Paths rows stay until compaction).
void DeleteBackupRun(std::int32_t bid);
// Deletes each run log of the Logs folder whose day has no run left in the catalogue. A log is
// deleted only when the Backups selection succeeded: without a readable catalogue nothing goes.
void DeleteOldLogs();

// The limit a limit text stands for: the number rounded to a 16-bit whole number (a half to the
// even neighbour); empty text, text that is no number, 0 or a negative number mean 10.
std::int16_t LimitFromText(const std::string& text);
// True when the text is a number from 1 to 100 (fractions allowed: "2.5"); empty text and text
// that is not a number at all are out of range.
bool IsValidLimitText(const std::string& text);

}  // namespace ark
