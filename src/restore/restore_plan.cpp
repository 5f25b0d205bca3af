#include "restore/restore_plan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "catalogue/text_rules.h"
#include "files/fs_common.h"
#include "restore/confinement.h"

namespace ark {

namespace {

std::uint64_t SizeValue(const std::string& text) {
    return std::strtoull(text.c_str(), nullptr, 10);
}

}  // namespace

Status PlanFiles(CatalogueConnection& db, std::int32_t run, const std::vector<std::string>& paths,
                 std::vector<PlannedFile>& files, std::vector<std::string>& unknown) {
    std::set<std::string> seen;
    auto add = [&](Statement& stmt) {
        std::size_t found = 0;
        while (stmt.Step()) {
            ++found;
            std::string key = stmt.Text(0);
            if (seen.insert(key).second)
                files.push_back({std::move(key), SizeValue(stmt.Text(1))});
        }
        return found;
    };
    if (paths.empty()) {
        Statement all(db, "SELECT file, size FROM Files WHERE bid = ?1 ORDER BY path, file");
        all.Bind(1, std::int64_t{run});
        add(all);
        return all.status();
    }
    Statement file(db, "SELECT file, size FROM Files WHERE +bid = ?1 AND file = ?2 ORDER BY fid");
    // Every file whose folder is the folder or lies below it: the folder's key and everything after
    // it up to (not including) the key with its closing separator raised by one.
    Statement folder(db,
                     "SELECT file, size FROM Files WHERE bid = ?1 AND path >= ?2 AND path < ?3 "
                     "ORDER BY path, file");
    for (const std::string& asked : paths) {
        const std::string path = WithoutClosingSeparators(asked);
        file.Reset();
        file.Bind(1, std::int64_t{run}).Bind(2, path);
        std::size_t found = add(file);
        if (!file.ok())
            return file.status();
        if (found == 0) {
            std::string key = path;
            if (key.empty() || key.back() != kPathSeparator)
                key += kPathSeparator;
            std::string upper = key;
            upper.back() = static_cast<char>(kPathSeparator + 1);
            folder.Reset();
            folder.Bind(1, std::int64_t{run}).Bind(2, key).Bind(3, upper);
            found = add(folder);
            if (!folder.ok())
                return folder.status();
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
            if (IsOtherEntry(row.stamp.mode) || !row.detail.xattrs.empty() || !row.detail.holes.empty())
                details.emplace(row.path, std::move(row.detail));
            scope.emplace(std::move(row.path), row.stamp);
        }
    }
    return scope;
}

}  // namespace ark
