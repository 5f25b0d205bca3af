#pragma once

#include <string>

namespace ark {

// The program's own version data: what the error report and the window captions show.
struct AppVersion {
    static constexpr const char* kTitle = "ARK";
    static constexpr const char* kCompanyName = "Corvan";
    static constexpr const char* kProductName = "ARK";
    static constexpr int kMajor = 1;
    static constexpr int kMinor = 1;
    static constexpr int kRevision = 3;
};

// Folder holding the running executable, without a trailing separator.
std::string ProgramFolder();

}  // namespace ark
