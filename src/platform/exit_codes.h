#pragma once

namespace ark {

// The exit codes of ark's unattended run and of arkctl alike.
enum class ExitCode : int {
    kOk = 0,        // everything asked was done
    kFailed = 1,    // not done: no store, store not ready, catalogue damaged or not writable, ...
    kUsage = 2,     // a usage error (arkctl), an unknown unattended word (ark)
    kProblems = 3,  // done with problems: files not backed up, store full, damaged copies, ...
    kLocked = 4,    // another job holds the store's job lock
};

// The rank of a code when several apply: 1 over 4 over 2 over 3 over 0. arkctl's usage errors end
// before any work; an unknown unattended word of ark ends its run after the known words ran.
constexpr int ExitRank(ExitCode code) {
    switch (code) {
        case ExitCode::kFailed:
            return 4;
        case ExitCode::kLocked:
            return 3;
        case ExitCode::kUsage:
            return 2;
        case ExitCode::kProblems:
            return 1;
        case ExitCode::kOk:
            return 0;
    }
    return 4;
}

// The code that wins when both apply.
constexpr ExitCode CombineExit(ExitCode a, ExitCode b) {
    return ExitRank(a) >= ExitRank(b) ? a : b;
}

constexpr int ToInt(ExitCode code) {
    return static_cast<int>(code);
}

}  // namespace ark
