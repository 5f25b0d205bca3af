/*
 * Tests a backup folder by trying it: climbs to the nearest path that exists, creates and removes
 * a file there, and turns the first failure into a sentence.
 */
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

namespace fs = std::filesystem;

std::string BackupFolderProblem(const std::string& folder) {
    const std::string prefix = "The backup path cannot be " + folder + ": ";
    if (folder.empty())
        return prefix + "no folder was given.";
    // A folder not made yet is created with the store: its nearest existing folder must take it.
    fs::path existing = fs::absolute(folder).lexically_normal();
    struct stat st {};
    // With /a/b/c where only /a exists, two ENOENT answers move `existing` up to /a. Any other
    // error ends the climb, as does the root, whose parent is itself.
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
    // mkstemp replaces the X's in place, so it needs a writable, NUL-terminated copy; unlink then
    // uses the name it made.
    std::vector<char> name(probe.begin(), probe.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
        // Saved first, because building the answer may change errno.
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

}  // namespace ark
