#include "platform/events.h"

#include <gtest/gtest.h>

#include <memory>

namespace ark {
namespace {

TEST(Events, DoEventsRunsTheInstalledPumpAndNothingWithoutOne) {
    DoEvents();  // the headless default: nothing to run, nothing to fail

    int first = 0, second = 0;
    auto previous = SetEventPump([&] { ++first; });
    EXPECT_FALSE(previous);
    DoEvents();
    DoEvents();
    EXPECT_EQ(first, 2);

    auto replaced = SetEventPump([&] { ++second; });
    ASSERT_TRUE(replaced);
    DoEvents();
    EXPECT_EQ(first, 2);
    EXPECT_EQ(second, 1);
    replaced();  // the returned pump is the one that was installed
    EXPECT_EQ(first, 3);

    SetEventPump({});
    DoEvents();
    EXPECT_EQ(second, 1);
}

TEST(Events, APumpMayUninstallItselfWhileRunning) {
    int calls = 0;
    auto counter = std::make_shared<int>(0);
    SetEventPump([&calls, counter] {
        SetEventPump({});
        // The captures must still be alive after the replacement (checked by the sanitizers).
        ++*counter;
        ++calls;
    });
    DoEvents();
    DoEvents();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(*counter, 1);
}

}  // namespace
}  // namespace ark
