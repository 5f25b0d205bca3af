#include "restore/confinement.h"

#include <system_error>

#include "files/fs_common.h"

namespace ark {

std::filesystem::path ResolvedPath(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path existing = std::filesystem::absolute(path, ec).lexically_normal();
    std::filesystem::path rest;
    while (!existing.empty() && !std::filesystem::exists(existing, ec)) {
        rest = rest.empty() ? existing.filename() : existing.filename() / rest;
        const auto parent = existing.parent_path();
        if (parent == existing)
            break;
        existing = parent;
    }
    std::filesystem::path real = std::filesystem::canonical(existing, ec);
    if (ec)
        real = existing;
    return rest.empty() ? real : (real / rest).lexically_normal();
}

bool IsWithin(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty())
            continue;  // a closing separator
        if (i == inner.end() || *i != *o)
            return false;
    }
    return true;
}

std::string StripClosingSeparators(std::string path) {
    while (path.size() > 1 && path.back() == kPathSeparator)
        path.pop_back();
    return path;
}

bool IsAtOrBelow(const std::string& path, const std::string& asked) {
    if (path.compare(0, asked.size(), asked) != 0)
        return false;
    return path.size() == asked.size() || path[asked.size()] == kPathSeparator ||
           (!asked.empty() && asked.back() == kPathSeparator);
}

bool Confinement::AdmitsFile(const std::string& place, bool linkThere) {
    if (linkThere)
        return IsWithin(ResolvedPath(place), root_);
    const std::filesystem::path path(place);
    if (path.parent_path().native() != lastParent_) {
        lastParent_ = path.parent_path().native();
        lastParentResolved_ = ResolvedPath(path.parent_path());
    }
    return IsWithin((lastParentResolved_ / path.filename()).lexically_normal(), root_);
}

bool Confinement::AdmitsResolved(const std::string& place) const {
    return IsWithin(ResolvedPath(place), root_);
}

bool Confinement::AdmitsEntry(const std::string& place) const {
    const std::filesystem::path path(place);
    return IsWithin((ResolvedPath(path.parent_path()) / path.filename()).lexically_normal(), root_);
}

}  // namespace ark
