/*
 * Turns the paths asked of a restore into the file rows to copy and the recorded stamps to
 * reapply. PlanFiles tries each path first as a file's own key and, only when no row matches, as a
 * folder, through one selection on the run. StampsInScope filters stamps already in memory,
 * comparing decoded paths where PlanFiles compares stored ones.
 */
#include "restore/restore_plan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "catalogue/restore_rows.h"
#include "catalogue/text_rules.h"
#include "files/fs_common.h"
#include "restore/confinement.h"

namespace ark {

namespace {

// Text with no leading number gives 0, and one too large for 64 bits gives the largest value.
std::uint64_t SizeValue(const std::string& text) {
    return std::strtoull(text.c_str(), nullptr, 10);
}

}  // namespace

Status PlanFiles(CatalogueConnection& db, std::int32_t run, const std::vector<std::string>& paths,
                 std::vector<PlannedFile>& files, std::vector<std::string>& unknown) {
    std::set<std::string> seen;
    RunFileSelection select(db, run);
    std::vector<PlannedRow> rows;
    auto add = [&]() {
        for (PlannedRow& row : rows)
            if (seen.insert(row.file).second)
                files.push_back({std::move(row.file), SizeValue(row.size)});
        // Counts the rows read, not those added: after "/src/Sub", asking for "/src/Sub/a" adds
        // nothing, yet the path is not unknown.
        const std::size_t found = rows.size();
        rows.clear();
        return found;
    };
    if (paths.empty()) {
        const Status read = select.All(rows);
        add();
        return read;
    }
    for (const std::string& asked : paths) {
        const std::string path = WithoutClosingSeparators(asked);
        if (Status read = select.Named(path, rows); !read)
            return read;
        std::size_t found = add();
        if (found == 0) {
            // Every file whose folder is the folder or lies below it: the folder's key and
            // everything after it up to (not including) the key with its closing separator raised
            // by one.
            std::string key = path;
            if (key.empty() || key.back() != kPathSeparator)
                key += kPathSeparator;
            // With '/' as separator, "/src/Sub" selects from "/src/Sub/" up to "/src/Sub0", which
            // leaves out "/src/Sub2/a" and "/src/Sub.txt".
            std::string upper = key;
            upper.back() = static_cast<char>(kPathSeparator + 1);
            if (Status read = select.Below(key, upper, rows); !read)
                return read;
            found = add();
        }
        if (found == 0)
            unknown.push_back(asked);
    }
    return Status::Ok();
}

std::map<std::string, PathStamp> StampsInScope(std::vector<RecordedStamp> stamps,
                                               const std::vector<std::string>& asked,
                                               std::map<std::string, EntryDetail>& details) {
    std::vector<std::string> roots;
    for (const std::string& path : asked)
        roots.push_back(DecodeStoredPath(WithoutClosingSeparators(path)));
    std::map<std::string, PathStamp> scope;
    for (RecordedStamp& row : stamps) {
        if (roots.empty() || std::any_of(roots.begin(), roots.end(), [&](const std::string& root) {
                return IsAtOrBelow(row.path, root);
            })) {
            // Must come before the scope entry, which moves row.path away; here the path is still
            // copied.
            if (IsOtherEntry(row.stamp.mode) || !row.detail.xattrs.empty() || !row.detail.holes.empty())
                details.emplace(row.path, std::move(row.detail));
            scope.emplace(std::move(row.path), row.stamp);
        }
    }
    return scope;
}

}  // namespace ark
