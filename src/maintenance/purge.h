#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/status.h"
#include "shell/engine_context.h"

namespace ark {

// The backup limit and the purge: each source keeps at most `limit` runs, the oldest (smallest
// bid) going first. Each operation opens its own catalogue connection; none reports to its caller.
// Each works on the store of the context (or Store) it is given and logs to its run log.

// Deletes the runs of `source` beyond `limit`, oldest first, passing over every held run (Holds,
// below): the newest `limit` runs and the held ones stay. A limit of -1 uses the stored limit
// (the Setup key MaxBackups through LimitFromText); any other limit below 1 keeps the default 10,
// so a bad number can never delete every run of a source.
void PurgeSource(const EngineContext& ctx, const std::string& source, std::int16_t limit);
// PurgeSource(source, -1) for every row of the Sources table. Runs of sources that are no longer
// listed there are left alone.
void PurgeAllSources(const EngineContext& ctx);
// Deletes the one Backups row with this bid, and the holds on it (its Files and Paths rows stay
// until compaction).
void DeleteBackupRun(const Store& store, std::int32_t bid);
// Deletes each run log of the Logs folder whose day has no run left in the catalogue. Only regular
// files directly in Logs whose names have the run-log form "ARK-" + yyyymmdd + ".LOG" are ever
// deleted; no link is followed (a Logs folder that is a link is left alone) and nothing below Logs
// is looked at. A log is deleted only when the Backups selection succeeded.
void DeleteOldLogs(const EngineContext& ctx);

// Holds: the runs kept beyond the limit because they hold the newest stored copy of a file that a
// later run could not back up. One row per held file: Holds (source, path, bid), a table of our own
// created by the functions that write it (a catalogue without it has no holds).
//
// After each committed run of `source`: the holds of that source whose path is not in `lostPaths`
// end (the file was backed up again, or is gone); for each lost path (a source path as the scan
// gave it), the newest run of that source before its newest run that has a Files row for that path
// is held. At most `limit` distinct runs are held per source (the newest ones; -1: the stored limit,
// below 1: the default 10). All or nothing: on failure the earlier holds stay and the reason is
// returned, and the caller should then skip the purge of that source.
Status UpdateHolds(const EngineContext& ctx, const std::string& source,
                   const std::vector<std::string>& lostPaths, std::int16_t limit);
// Deletes the holds whose run is gone (after a delete of runs or a compaction).
void PruneHolds(const Store& store);

// The limit a limit text stands for: the number rounded to a 16-bit whole number (a half to the
// even neighbour); empty text, text that is no number, 0 or a negative number mean 10.
std::int16_t LimitFromText(const std::string& text);
// True when the text is a number from 1 to 100 (fractions allowed: "2.5"); empty text and text
// that is not a number at all are out of range.
bool IsValidLimitText(const std::string& text);

}  // namespace ark
