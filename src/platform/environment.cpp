/*
 * Works out the per-user paths of the registry file and the error report. A specific variable wins
 * outright, then the XDG folder, then a folder under the home directory; a variable set to nothing
 * counts as unset. Nothing is created or checked on disk.
 */
#include "platform/environment.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace ark {
namespace {

// A variable that is set and not empty, or nullptr.
const char* NonEmptyEnv(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

std::string HomeFolder() {
    if (const char* home = NonEmptyEnv("HOME"))
        return home;
    // Without HOME, the password database entry of the real user ID decides.
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir)
        return pw->pw_dir;
    return "/";
}

// ${VAR:-~/fallback} as the XDG base-directory rules define it.
std::string XdgFolder(const char* variable, const char* homeRelative) {
    if (const char* value = NonEmptyEnv(variable))
        return value;
    return HomeFolder() + "/" + homeRelative;
}

}  // namespace

std::string RegistryFilePath() {
    if (const char* path = NonEmptyEnv("ARK_REGISTRY"))
        return path;
    return XdgFolder("XDG_CONFIG_HOME", ".config") + "/Corvan/ARK/registry.ini";
}

std::string ErrorReportPath() {
    if (const char* path = NonEmptyEnv("ARK_ERROR_REPORT"))
        return path;
    return XdgFolder("XDG_STATE_HOME", ".local/state") + "/Corvan/ARK/ARKERR.LOG";
}

}  // namespace ark
