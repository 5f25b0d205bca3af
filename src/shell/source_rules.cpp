#include "shell/source_rules.h"

#include <filesystem>

namespace ark {
namespace {

namespace fs = std::filesystem;

// The folder's absolute form with links and ".." resolved as far as it exists, so that two names
// of one folder compare equal.
fs::path Resolved(const std::string& path) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec)
        resolved = fs::absolute(path, ec).lexically_normal();
    // "a/b/" and "a/b" are one folder.
    if (!resolved.has_filename() && resolved.has_parent_path() && resolved != resolved.root_path())
        resolved = resolved.parent_path();
    return resolved;
}

// True when `inner` is `outer` or lies below it, compared component by component.
bool IsWithin(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty())
            continue;
        if (i == inner.end() || *i != *o)
            return false;
    }
    return true;
}

}  // namespace

std::string SourceStoreProblem(const std::string& source, const std::string& store) {
    if (source.empty() || store.empty())
        return {};
    const fs::path s = Resolved(source);
    const fs::path b = Resolved(store);
    if (s == b)
        return "'" + source + "' is the backup store itself and cannot be backed up as a source.";
    if (IsWithin(b, s))
        return "'" + source + "' contains the backup store (" + store +
               ") and cannot be backed up as a source. Choose a folder that does not hold the store.";
    if (IsWithin(s, b))
        return "'" + source + "' lies inside the backup store (" + store +
               ") and cannot be backed up as a source.";
    return {};
}

}  // namespace ark
