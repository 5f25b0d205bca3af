#pragma once

#include <string>

namespace ark {

// The folder browser through the installed UI port: the chosen folder, or empty text on cancel.
std::string BrowseForFolder(const std::string& title);

}  // namespace ark
