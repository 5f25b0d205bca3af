#pragma once

#include <cstdint>
#include <string>

#include "platform/status.h"

namespace ark {

// How a vacuum of the catalogue went.
struct VacuumResult {
    enum class Kind {
        kIncremental,  // free pages given back a budget at a time
        kWhole,        // rewritten whole, and set to give free pages back incrementally from now on
        kSkipped,      // a whole rewrite was needed and the disk has no room for it
    };
    Kind kind = Kind::kSkipped;
    std::int64_t bytesBefore = 0;
    std::int64_t bytesAfter = 0;
    std::int64_t bytesNeeded = 0;  // the free space a whole rewrite needs
};

// Gives the catalogue's free pages back to its disk without needing as much free space again as the
// catalogue's size. A catalogue set to incremental vacuum gives them back in steps whose journal
// stays within a budget (a quarter of `freeBytes`, at most 64 MiB); any other catalogue is rewritten
// once by a whole VACUUM, which also sets it to incremental vacuum, when the disk has room for its
// journal (`freeBytes` at least its size and a margin), and left as it is otherwise.
Status VacuumWithinBudget(const std::string& dbPath, std::int64_t freeBytes, VacuumResult& result);

// The setting that makes a new catalogue give its free pages back incrementally; run before its
// first table is created.
inline constexpr const char* kIncrementalVacuumPragma = "PRAGMA auto_vacuum = INCREMENTAL;";

}  // namespace ark
