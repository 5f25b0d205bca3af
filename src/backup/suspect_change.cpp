/*
 * Decides whether a run looks suspicious beside the last good run of its source. ReadSourceHistory
 * gathers the earlier side, and JudgeSourceChange weighs it in order: a pending change, a
 * different file system, then the count of changed rows. The first that applies gives the reason,
 * and empty text means none did.
 */
#include "backup/suspect_change.h"

namespace ark {

Status ReadSourceHistory(sqlite3* db, const std::string& source, std::int32_t bid, SourceHistory& history) {
    history = {};
    if (Status found = FindReferenceRun(db, source, bid, history.reference); !found)
        return found;
    if (!history.reference)
        return Status::Ok();
    if (Status read = PendingChangeOf(db, source, bid, history.pending); !read)
        return read;
    // A pending change decides the judgement without the rows.
    if (!history.pending.empty())
        return Status::Ok();
    return ReadRunRowKeys(db, history.reference->bid, history.referenceKeys);
}

std::string JudgeSourceChange(const SourceHistory& history, const std::vector<std::uint64_t>& currentKeys,
                              const FileSystemIdentity& now) {
    if (!history.reference)
        return {};
    // Until a person accepts the change, each later run is measured against the same good run, and
    // would only find the same change again.
    if (!history.pending.empty())
        return history.pending + " (found by an earlier backup, not accepted yet)";
    if (const std::string moved = FileSystemChange(history.reference->volume, now); !moved.empty())
        return "it lies on another file system than at its last good backup: " + moved;
    std::int64_t files = 0, changed = 0;
    CountChangedKeys(history.referenceKeys, currentKeys, files, changed);
    // Both limits must hold: 20 changed of 40 files is suspect, 19 of 19 is too few, and 30 of 100
    // is under half. Doubling the count avoids rounding an odd total, so 20 of 41 does not pass.
    if (changed >= kSuspectMinFiles && 2 * changed >= files)
        return std::to_string(changed) + " of the " + std::to_string(files) +
               " files of its last good backup are gone, empty or changed";
    return {};
}

Status JudgeSourceChange(sqlite3* db, const std::string& source, std::int32_t bid,
                         const FileSystemIdentity& now, std::string& reason) {
    reason.clear();
    SourceHistory history;
    if (Status read = ReadSourceHistory(db, source, bid, history); !read)
        return read;
    std::vector<std::uint64_t> current;
    // The current keys matter only for the row comparison, so they are not read when the judgement
    // ends before it.
    if (history.reference && history.pending.empty())
        if (Status read = ReadRunRowKeys(db, bid, current); !read)
            return read;
    reason = JudgeSourceChange(history, current, now);
    return Status::Ok();
}

}  // namespace ark
