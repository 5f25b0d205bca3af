#include "platform/media_folders.h"

#include <sys/stat.h>

namespace ark {

std::vector<std::string> RemovableMediaFolders(const std::string& user, const std::string& root) {
    std::vector<std::string> folders;
    // A name that could climb out of the mount folders names none of them.
    if (user.empty() || user.find('/') != std::string::npos || user == "." || user == "..")
        return folders;
    for (const char* base : {"/media/", "/run/media/"}) {
        const std::string folder = root + base + user;
        struct stat st {};
        if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            folders.push_back(folder);
    }
    return folders;
}

}  // namespace ark
