#pragma once

#include <string>

namespace ark {

// The rule on source folders that both front ends apply before a source is listed.

// A source must not be the store, hold it, or lie inside it: the catalogue and log would be
// backed up while they are written, and every stored copy would become part of the run. Answers
// the empty text when `source` is fine, else one sentence saying why it is refused. Both are
// compared with links and ".." resolved as far as they exist.
std::string SourceStoreProblem(const std::string& source, const std::string& store);

}  // namespace ark
