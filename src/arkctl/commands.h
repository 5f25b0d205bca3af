#pragma once

namespace ark::ctl {

// arkctl from its command line to its exit code: parses the global options and the command's,
// runs the command and prints its results (standard output) and errors (standard error).
int RunArkctl(int argc, char** argv);

}  // namespace ark::ctl
