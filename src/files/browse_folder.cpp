/*
 * Passes the title straight to the UI port and returns its answer unchanged.
 */
#include "files/browse_folder.h"

#include "platform/ui_ports.h"

namespace ark {

std::string BrowseForFolder(const std::string& title) {
    return Ui().BrowseForFolder(title);
}

}  // namespace ark
