#pragma once

#include <cstdint>

namespace ark {

// Whether a file's content is in memory (the page cache) now: a read of it then costs no disk
// time, and on a disk that seeks it need not wait for its turn.
enum class Residency { kInMemory, kNotInMemory, kUnknown };

// The residency of every page of the open regular file `fd`, whose size is `size`, asked without
// reading it: a read that finds a page missing would start the disk (RWF_NOWAIT reads do: they fail
// with EAGAIN but leave a read-ahead behind), so the kernel's page counts are asked instead
// (cachestat, else mincore on a mapping). kUnknown where the kernel cannot tell or will not tell
// this process (a file it neither owns nor may write).
Residency ResidencyOf(int fd, std::int64_t size);

// For tests of what callers decide: every ResidencyOf answers `answer` while this lives, whatever
// the kernel would say. Scopes do not nest.
class ResidencyAnswerScope {
  public:
    explicit ResidencyAnswerScope(Residency answer);
    ~ResidencyAnswerScope();
    ResidencyAnswerScope(const ResidencyAnswerScope&) = delete;
    ResidencyAnswerScope& operator=(const ResidencyAnswerScope&) = delete;
};

}  // namespace ark
