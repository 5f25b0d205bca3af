#pragma once

#include "log/error_handler.h"
#include "log/logger.h"

namespace ark::ctl {

// arkctl from its command line to its exit code: parses the global options and the command's,
// runs the command and prints its results (standard output) and errors (standard error). Every
// command logs to `log` and reports to `errors` (not owned), which it configures for arkctl.
int RunArkctl(int argc, char** argv, CLogger& log, CErrHandler& errors);

}  // namespace ark::ctl
