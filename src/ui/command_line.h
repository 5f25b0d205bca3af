#pragma once

#include <optional>
#include <string>

namespace ark {

// `ark --help` and `ark --version`: when either word is on the command line, prints its text to
// standard output and answers the exit status (0), before any store, lock or window is touched.
// nullopt for every other command line, which keeps its meaning (no word: the window; the words
// backup and compact: an unattended run).
std::optional<int> HandleInfoOptions(int argc, char** argv);

// The texts printed.
const char* HelpText();
std::string VersionText();

}  // namespace ark
