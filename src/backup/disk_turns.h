#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

namespace ark {

// Turns at reading a disk that seeks: at most `slots` helpers read from it at once, and a freed turn
// goes to the waiting helper with the lowest list position, so that the reads which must go to the
// disk stay few and follow the list while helpers whose files are in memory read at full speed.
class DiskTurns {
  public:
    explicit DiskTurns(unsigned slots);
    DiskTurns(const DiskTurns&) = delete;
    DiskTurns& operator=(const DiskTurns&) = delete;

    // Waits for a turn for list position `idx`; false (no turn) once Stop was called.
    bool Take(std::int32_t idx);
    // Ends a turn Take gave.
    void Give();
    // Every waiting and later Take returns false.
    void Stop();

    // Positions waiting for a turn now, and the turns given so far (for tests and measuring).
    std::size_t Waiting() const;
    std::int64_t Given() const;

    // A turn held for a scope; held() is false when none was given.
    class Turn {
      public:
        Turn() = default;
        Turn(DiskTurns& turns, std::int32_t idx) : turns_(turns.Take(idx) ? &turns : nullptr) {}
        ~Turn() {
            if (turns_)
                turns_->Give();
        }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        bool held() const { return turns_ != nullptr; }

      private:
        DiskTurns* turns_ = nullptr;
    };

  private:
    const unsigned slots_;
    mutable std::mutex mutex_;
    std::condition_variable freed_;
    std::set<std::int32_t> waiting_;
    unsigned busy_ = 0;
    std::int64_t given_ = 0;
    bool stop_ = false;
};

}  // namespace ark
