/*
 * Joins, trims and compares paths, as text except in ResolvedPath, which asks the file system. The
 * containment tests follow no links, so where links matter both paths go through ResolvedPath
 * before IsWithin. IsAtOrBelow trims its folder with WithoutClosingSeparators, then compares
 * characters.
 */
#include "files/paths.h"

#include <system_error>

#include "files/fs_common.h"

namespace ark {

namespace fs = std::filesystem;

std::string JoinPath(const std::string& folder, const std::string& name) {
    if (folder.empty())
        return name;
    const bool folderEnds = folder.back() == kPathSeparator;
    const bool nameStarts = !name.empty() && name.front() == kPathSeparator;
    if (folderEnds && nameStarts)
        return folder + name.substr(1);
    if (folderEnds || nameStarts)
        return folder + name;
    return folder + kPathSeparator + name;
}

std::string WithClosingSeparator(std::string path) {
    if (path.empty() || path.back() != kPathSeparator)
        path += kPathSeparator;
    return path;
}

std::string WithoutClosingSeparators(std::string path) {
    while (path.size() > 1 && path.back() == kPathSeparator)
        path.pop_back();
    return path;
}

fs::path ResolvedPath(const fs::path& path) {
    std::error_code ec;
    fs::path existing = fs::absolute(path, ec).lexically_normal();
    fs::path rest;
    // Climbs to the nearest part that exists and keeps the missing names in `rest`, in order: with
    // /data/link pointing to /mnt and no "new" in it, /data/link/new/x leaves new/x over and gives
    // /mnt/new/x.
    while (!existing.empty() && !fs::exists(existing, ec)) {
        rest = rest.empty() ? existing.filename() : existing.filename() / rest;
        const fs::path parent = existing.parent_path();
        if (parent == existing)
            break;
        existing = parent;
    }
    fs::path real = fs::canonical(existing, ec);
    if (ec)
        real = existing;
    fs::path resolved = rest.empty() ? real : (real / rest).lexically_normal();
    // "a/b/" and "a/b" are one folder.
    while (!resolved.has_filename() && resolved.has_parent_path() && resolved != resolved.root_path())
        resolved = resolved.parent_path();
    return resolved;
}

bool IsWithin(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o) {
        if (o->empty())
            continue;  // a closing separator
        // A closing separator of `inner` is no name.
        while (i != inner.end() && i->empty())
            ++i;
        // `inner` running out of names first means it lies above `outer`, so it is not within it.
        if (i == inner.end() || *i != *o)
            return false;
        ++i;
    }
    return true;
}

bool IsAtOrBelow(const std::string& path, const std::string& folder) {
    const std::string asked = WithoutClosingSeparators(folder);
    // The root keeps its separator, so in "/a" the character after the prefix is "a" and the last
    // test would refuse it.
    if (asked.size() == 1 && asked[0] == kPathSeparator)
        return !path.empty() && path[0] == kPathSeparator;
    if (path.compare(0, asked.size(), asked) != 0)
        return false;
    // The prefix matched, so the next character decides: for /data, index 5 is a separator in
    // /data/a but "2" in /data2.
    return path.size() == asked.size() || path[asked.size()] == kPathSeparator;
}

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".")
           : slash == 0               ? std::string("/")
                                      : path.substr(0, slash);
}

}  // namespace ark
