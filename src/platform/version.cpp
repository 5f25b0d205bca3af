#include "platform/version.h"

#include <filesystem>
#include <system_error>

namespace ark {

std::string ProgramFolder() {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) {
        // Without /proc the current folder is the best guess of where the program runs from.
        std::filesystem::path cwd = std::filesystem::current_path(ec);
        return ec ? std::string(".") : cwd.string();
    }
    std::string folder = exe.parent_path().string();
    return folder.empty() ? std::string("/") : folder;
}

}  // namespace ark
