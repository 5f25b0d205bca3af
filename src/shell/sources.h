#pragma once

#include <string>
#include <vector>

#include "platform/status.h"

namespace ark {

// The store's source folders: the list, and the rules both front ends apply when one is added or
// removed. The window and arkctl call these and decide only what the user sees.

// A source must not be the store, hold it, or lie inside it: the catalogue and log would be
// backed up while they are written, and every stored copy would become part of the run. Answers
// the empty text when `source` is fine, else one sentence saying why it is refused. Both are
// compared with links and ".." resolved as far as they exist.
std::string SourceStoreProblem(const std::string& source, const std::string& store);

// Every listed source of the catalogue at `catalogue`, ordered by its text. A missing catalogue
// fails with "DB not found", the words the window has always shown for it.
Status ReadSources(const std::string& catalogue, std::vector<std::string>& sources);

enum class SourceChange {
    kDone,           // added, or removed
    kAlreadyListed,  // add: the folder has a row already; nothing written
    kNotListed,      // remove: the folder had no row; nothing written
    kRefused,        // add: SourceStoreProblem refused it; `message` says why
    kFailed,         // the catalogue could not be read or written; `message` says why
};
struct SourceChangeResult {
    SourceChange change = SourceChange::kFailed;
    std::string message;
};

// Lists `folder` (exactly as given) as a source of the store at `store`, whose catalogue is
// `catalogue`, unless the store rule refuses it or it is listed already.
SourceChangeResult AddSource(const std::string& catalogue, const std::string& store,
                             const std::string& folder);
// Removes every row of `source` (exactly as given); its runs stay until they are deleted.
SourceChangeResult RemoveSource(const std::string& catalogue, const std::string& source);

}  // namespace ark
