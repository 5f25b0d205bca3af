#include "platform/file_attributes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ark {

std::uint32_t FileAttributes(const std::string& path, const std::string& name) {
    // Only the entry's metadata is read: opening a FIFO or device to look at it could block.
    struct stat own {};
    if (::lstat(path.c_str(), &own) != 0)
        return 0;
    struct stat target = own;
    bool resolved = true;
    if (S_ISLNK(own.st_mode))
        resolved = ::stat(path.c_str(), &target) == 0;

    const bool dotsEntry = name == "." || name == "..";
    const bool directory = dotsEntry || (resolved && S_ISDIR(target.st_mode));
    const bool regular = !dotsEntry && resolved && S_ISREG(target.st_mode);

    std::uint32_t attributes = 0;
    if (directory)
        attributes |= kAttrDirectory;
    if (regular)
        attributes |= kAttrArchive;
    if (!directory && !regular)
        attributes |= kAttrSystem;
    if (!dotsEntry && !name.empty() && name[0] == '.')
        attributes |= kAttrHidden;
    // The effective ids decide, as they do for the write that would follow.
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
        attributes |= kAttrReadOnly;
    return attributes;
}

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace ark
