#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "restore/entry_stamps.h"
#include "restore/restore.h"
#include "restore/restore_plan.h"

namespace ark {

// One planned file from its admission (the part before the copy) to its report (the part after).
struct InFlight {
    // kHardLink: another name of a file restored earlier in this job (`linkOf`, its path).
    enum class Kind { kCopy, kRefused, kSkipped, kHardLink };
    // kReady: nothing left to do before the report. Guarded by the pool's mutex once submitted.
    enum class State { kReady, kQueued, kRunning, kDropped };

    const PlannedFile* file = nullptr;
    std::string path;         // decoded source path
    std::string destination;  // where it goes (empty for a refusal that has no place)
    Kind kind = Kind::kCopy;
    std::string refusedPlace;       // the place named in the report of a refusal
    std::string why;                // why it was skipped
    std::string linkOf;             // kHardLink: the decoded path of the group's first file
    bool exists = false;            // something is at the destination now
    std::optional<Owner> previous;  // the owner of what is at the destination now
    PreparedRestore prepared;
    State state = State::kReady;
};

// Helper threads that make the copies of prepared files, taking them in the order submitted. They
// touch nothing but the files and the entries they are given: no error handler, run log, message
// loop or catalogue. The threads are joined when the pool is destroyed.
class CopyPool {
  public:
    // Starts `threads` helpers; throws std::system_error when not one thread can be had.
    CopyPool(const RestoreSession& session, unsigned threads);
    ~CopyPool();
    CopyPool(const CopyPool&) = delete;
    CopyPool& operator=(const CopyPool&) = delete;

    void Submit(InFlight& entry);
    // Waits until `entry` is copied (true) or was dropped before it started (false), letting the
    // message loop run meanwhile so that the window stays live.
    bool Await(InFlight& entry);
    // No queued copy starts after this; those under way finish.
    void DropQueued();

  private:
    void Work();
    void Shutdown();

    const RestoreSession& session_;
    std::mutex mutex_;
    std::condition_variable work_, done_;
    std::deque<InFlight*> queue_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace ark
