/*
 * Answers the two information options and holds their texts. The whole command line is scanned
 * before anything is printed, so an option counts wherever it stands among other words.
 */
#include "ui/command_line.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/version.h"

namespace ark {

// The text is a string literal that lives as long as the program, so callers must not free it.
const char* HelpText() {
    return "Usage: ark [WORD...]\n"
           "       ark --help | --version\n"
           "\n"
           "ARK backs up the listed source folders into a backup store, where each distinct\n"
           "content is kept once.\n"
           "\n"
           "Without a word ARK opens its window. With words it runs unattended, without\n"
           "asking anything, and writes the run log in the store's Logs folder:\n"
           "  backup     back up every source, then remove the runs over the limit\n"
           "  compact    remove stored copies no run refers to any more\n"
           "\n"
           "  --help     print this text and exit\n"
           "  --version  print the version and exit\n"
           "\n"
           "Exit status of an unattended run: 0 done, 1 not done (no store, store not\n"
           "ready or damaged, unexpected error), 2 an unknown word (the others still\n"
           "run), 3 done with problems (see the log), 4 another ARK job holds the store.\n"
           "\n"
           "Scheduled runs: systemctl --user enable --now ark-backup.timer\n"
           "See ark(1), arkctl(1) and the ARK Manual.\n";
}

// Numbers 1, 2 and 3 give "ark 1.2.3" and a newline.
std::string VersionText() {
    return "ark " + std::to_string(AppVersion::kMajor) + "." + std::to_string(AppVersion::kMinor) + "." +
           std::to_string(AppVersion::kRevision) + "\n";
}

std::optional<int> HandleInfoOptions(int argc, char** argv) {
    bool help = false, version = false;
    // Starts at 1 to pass over the program's own name; with no words the loop does not run and the
    // answer is nullopt.
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        help = help || word == "--help";
        version = version || word == "--version";
    }
    if (!help && !version)
        return std::nullopt;
    // Help wins when both are given. The temporary version string lives until the end of this
    // statement, so its pointer stays valid while fputs reads it.
    std::fputs(help ? HelpText() : VersionText().c_str(), stdout);
    std::fflush(stdout);
    return 0;
}

}  // namespace ark
