#pragma once

#include "log/error_handler.h"
#include "log/logger.h"
#include "shell/store.h"

namespace ark {

// What an engine job, and every engine function it calls, works with besides its own options and
// listener: the store, the run log and the error sink. A front end (the window, the unattended
// words, arkctl) builds it once and passes it down, so that no layer below it reads the registry
// stand-in, a process-wide store path or a global log, and a test builds one of its own in place
// of swapping globals. The logger and the error sink are not owned and outlive the jobs.
struct EngineContext {
    Store store;
    CLogger& log;
    CErrHandler& errors;
};

// The context of this process as its front end configured it: the store named by the registry
// stand-in (or by --store/ARK_STORE through the override), the program's run log and error
// handler. Front ends only; engine code takes the context it is given.
inline EngineContext ProcessContext() {
    return EngineContext{Store::FromSettings(), RunLog(), ErrHandler()};
}

}  // namespace ark
