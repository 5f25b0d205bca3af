#include "ui/path_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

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

std::string BackupFolderProblem(const std::string& folder) {
    const std::string prefix = "The backup path cannot be " + folder + ": ";
    if (folder.empty())
        return prefix + "no folder was given.";
    // A folder not made yet is created with the store: its nearest existing folder must take it.
    fs::path existing = fs::absolute(folder).lexically_normal();
    struct stat st {};
    while (::stat(existing.c_str(), &st) != 0) {
        if (errno != ENOENT || !existing.has_relative_path())
            return prefix + std::strerror(errno) + ".";
        existing = existing.parent_path();
    }
    if (!S_ISDIR(st.st_mode))
        return prefix + (existing == fs::absolute(folder).lexically_normal()
                             ? "it is a file, not a folder."
                             : existing.string() + " is a file, not a folder.");
    std::string probe = (existing / ".ark-write-test-XXXXXX").string();
    std::vector<char> name(probe.begin(), probe.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
        const int error = errno;
        if (error == EROFS)
            return prefix + "it is on a read-only disk.";
        if (error == EACCES || error == EPERM)
            return prefix + "you are not allowed to write in this folder.";
        return prefix + "nothing can be written there (" + std::strerror(error) + ").";
    }
    ::close(fd);
    ::unlink(name.data());
    return {};
}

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
