#pragma once

#include <string>
#include <vector>

namespace ark {

// The folders where this system mounts a user's removable disks, as far as they exist:
// /media/USER (Debian's udisks) and /run/media/USER (other distributions), below `root` (empty:
// the real root; tests give a folder of their own). A folder chooser offers them beside home.
std::vector<std::string> RemovableMediaFolders(const std::string& user,
                                               const std::string& root = std::string());

}  // namespace ark
