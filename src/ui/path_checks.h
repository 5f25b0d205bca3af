#pragma once

#include <string>

// The source rule lives in the engine, beside the store it protects; the window reaches it here.
#include "shell/sources.h"

namespace ark {

// Checks the window makes on a folder the user chose, before anything is stored. Each answers
// the empty text when the folder is fine, else one sentence saying why it is refused.

// A backup path must be an existing folder this user can create files in, on a disk that is
// not read-only. The check writes and removes a small probe file, because permission bits do not
// tell the whole truth (a read-only mount, an ACL, a root user).
std::string BackupFolderProblem(const std::string& folder);

}  // namespace ark
