#pragma once

#include <functional>

namespace ark {

// A point inside long engine work where the caller may look or act before the work goes on: after
// each whole block a copy or a digest moves, each entry a scan examines, each step of a file's
// backup. The engine never waits for a person or runs a message loop there; what calls it is the
// caller's own code on the working thread (a test that rewrites a file in the middle of its copy or
// pulls the disk after the third file, as happens to real runs). Empty: nothing is called.
using Checkpoint = std::function<void()>;

inline void Reach(const Checkpoint& point) {
    if (point)
        point();
}

}  // namespace ark
