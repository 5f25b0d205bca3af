#pragma once

#include <sys/types.h>

#include <string>

namespace ark {

// Opens `path` as a regular file and nothing else: a final link is never followed, and a FIFO or a
// device is refused without blocking on it, so that a name planted in a folder the program writes
// (a log, the error report, the settings file) can neither redirect its writes nor hang it.
// `flags` are open(2) flags (O_RDONLY, O_WRONLY | O_APPEND | O_CREAT, ...); O_TRUNC is applied only
// once the file is known to be regular. Answers the descriptor (blocking mode, close-on-exec), or
// -1 with the reason in `reason` when given.
int OpenRegularFile(const std::string& path, int flags, mode_t mode = 0644, std::string* reason = nullptr);

}  // namespace ark
