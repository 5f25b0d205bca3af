/*
 * Rations disk reads by list position: Take blocks until its position is the lowest waiting and a
 * slot is free, and Give frees that slot.
 */
#include "backup/disk_turns.h"

#include <algorithm>

namespace ark {

// Zero slots would block every Take until Stop.
DiskTurns::DiskTurns(unsigned slots) : slots_(std::max(1u, slots)) {}

bool DiskTurns::Take(std::int32_t idx) {
    std::unique_lock lock(mutex_);
    waiting_.insert(idx);
    freed_.wait(lock, [&] { return stop_ || (busy_ < slots_ && *waiting_.begin() == idx); });
    waiting_.erase(idx);
    if (stop_) {
        freed_.notify_all();
        return false;
    }
    ++busy_;
    ++given_;
    // Another slot may be free for the next lowest position.
    if (busy_ < slots_ && !waiting_.empty())
        freed_.notify_all();
    return true;
}

void DiskTurns::Give() {
    {
        std::lock_guard lock(mutex_);
        --busy_;
    }
    // Only the lowest position may proceed, so notify_one could wake the wrong waiter and leave
    // the slot idle.
    freed_.notify_all();
}

void DiskTurns::Stop() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    freed_.notify_all();
}

std::size_t DiskTurns::Waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

std::int64_t DiskTurns::Given() const {
    std::lock_guard lock(mutex_);
    return given_;
}

}  // namespace ark
