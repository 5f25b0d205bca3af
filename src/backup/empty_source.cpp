/*
 * Splices the earlier file count, in plain decimal, into fixed wording.
 */
#include "backup/empty_source.h"

namespace ark {

std::string EmptySourceReason(std::int64_t previousFiles) {
    return "empty, but its last backup held " + std::to_string(previousFiles) + " files";
}

}  // namespace ark
