#pragma once

#include <string>

namespace ark {

// Where the registry stand-in lives: $ARK_REGISTRY, else
// ${XDG_CONFIG_HOME:-~/.config}/Corvan/ARK/registry.ini.
std::string RegistryFilePath();

// Where the error report goes: $ARK_ERROR_REPORT, else
// ${XDG_STATE_HOME:-~/.local/state}/Corvan/ARK/ARKERR.LOG. The folder is created on demand by whoever writes
// the report.
std::string ErrorReportPath();

}  // namespace ark
