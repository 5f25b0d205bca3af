#pragma once

#include <string>

namespace ark {

// Checks the window makes on a folder the user chose, before anything is stored. Each answers
// the empty text when the folder is fine, else one sentence saying why it is refused.

// A backup path must be an existing folder this user can create files in, on a disk that is
// not read-only. The check writes and removes a small probe file, because permission bits do not
// tell the whole truth (a read-only mount, an ACL, a root user).
std::string BackupFolderProblem(const std::string& folder);

// A source must not be the store, hold it, or lie inside it: the catalogue and log would be
// backed up while they are written, and every stored copy would become part of the run.
std::string SourceStoreProblem(const std::string& source, const std::string& store);

}  // namespace ark
