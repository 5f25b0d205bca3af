#include "backup/disk_turns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace ark {
namespace {

// Waits (at most two seconds) until `count` positions wait for a turn.
bool WaitForWaiters(const DiskTurns& turns, std::size_t count) {
    for (int i = 0; i < 400 && turns.Waiting() < count; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return turns.Waiting() == count;
}

// Positions that asked in a scrambled order while the disk was busy get their turns lowest first,
// and never more of them at once than the disk has slots.
TEST(DiskTurns, FreedTurnsGoToTheLowestWaitingPositionAndNeverMoreThanTheSlots) {
    for (const unsigned slots : {1u, 2u}) {
        SCOPED_TRACE(slots);
        DiskTurns turns(slots);
        // The disk is busy: every slot is taken before anyone else asks.
        std::vector<std::int32_t> held;
        for (unsigned i = 0; i < slots; ++i) {
            ASSERT_TRUE(turns.Take(0));
        }
        const std::vector<std::int32_t> asked = {9, 3, 7, 1, 5, 2};
        std::mutex mutex;
        std::vector<std::int32_t> order;
        std::atomic<int> inside{0}, most{0};
        std::vector<std::thread> helpers;
        for (const std::int32_t idx : asked) {
            helpers.emplace_back([&, idx] {
                DiskTurns::Turn turn(turns, idx);
                ASSERT_TRUE(turn.held());
                const int now = ++inside;
                int seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                {
                    std::lock_guard lock(mutex);
                    order.push_back(idx);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                --inside;
            });
            // Each asks only once the one before waits, so that all of them wait before a turn is freed.
            ASSERT_TRUE(WaitForWaiters(turns, helpers.size()));
        }
        for (unsigned i = 0; i < slots; ++i)
            turns.Give();
        for (std::thread& helper : helpers)
            helper.join();
        EXPECT_LE(most.load(), static_cast<int>(slots));
        EXPECT_EQ(turns.Given(), static_cast<std::int64_t>(slots + asked.size()));
        if (slots == 1) {
            std::vector<std::int32_t> lowestFirst = asked;
            std::sort(lowestFirst.begin(), lowestFirst.end());
            EXPECT_EQ(order, lowestFirst);
        }
    }
}

// A stop lets every waiting helper go without a turn, so that a run that ends early never waits
// for the disk.
TEST(DiskTurns, AStopReleasesTheWaitingWithoutATurn) {
    DiskTurns turns(1);
    ASSERT_TRUE(turns.Take(1));
    bool gotTurn = true;
    std::thread waiter([&] { gotTurn = turns.Take(2); });
    ASSERT_TRUE(WaitForWaiters(turns, 1));
    turns.Stop();
    waiter.join();
    EXPECT_FALSE(gotTurn);
    EXPECT_FALSE(turns.Take(3));
    turns.Give();
}

}  // namespace
}  // namespace ark
