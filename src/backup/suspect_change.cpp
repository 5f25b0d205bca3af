#include "backup/suspect_change.h"

#include <optional>

#include "catalogue/run_checks.h"

namespace ark {

Status JudgeSourceChange(sqlite3* db, const std::string& source, std::int32_t bid,
                         const FileSystemIdentity& now, std::string& reason) {
    reason.clear();
    std::optional<ReferenceRun> reference;
    if (Status found = FindReferenceRun(db, source, bid, reference); !found)
        return found;
    if (!reference)
        return Status::Ok();
    // Until a person accepts the change, each later run is measured against the same good run, and
    // would only find the same change again.
    std::string pending;
    if (Status read = PendingChangeOf(db, source, bid, pending); !read)
        return read;
    if (!pending.empty()) {
        reason = pending + " (found by an earlier backup, not accepted yet)";
        return Status::Ok();
    }
    if (const std::string moved = FileSystemChange(reference->volume, now); !moved.empty()) {
        reason = "it lies on another file system than at its last good backup: " + moved;
        return Status::Ok();
    }
    std::int64_t files = 0, changed = 0;
    if (Status counted = CountChangedFiles(db, reference->bid, bid, files, changed); !counted)
        return counted;
    if (changed >= kSuspectMinFiles && 2 * changed >= files)
        reason = std::to_string(changed) + " of the " + std::to_string(files) +
                 " files of its last good backup are gone, empty or changed";
    return Status::Ok();
}

}  // namespace ark
