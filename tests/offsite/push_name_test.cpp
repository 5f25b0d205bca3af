#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "offsite/offsite.h"

namespace ark::offsite {
namespace {

// The newest push is the one whose name sorts last, so names made in quick succession (two backups
// within one second, as a script or a test makes them) must sort in the order they were made.
TEST(OffsitePushName, NamesMadeInQuickSuccessionSortInTheirOrder) {
    std::vector<std::string> names;
    for (int i = 0; i < 200; ++i)
        names.push_back(NewPushName());
    for (std::size_t i = 1; i < names.size(); ++i)
        ASSERT_LT(names[i - 1], names[i]) << "name " << i;
    // yyyymmddThhmmss.nnnnnnnnnZ-<8 hex digits>
    ASSERT_EQ(names[0].size(), 35u) << names[0];
    EXPECT_EQ(names[0][8], 'T');
    EXPECT_EQ(names[0].substr(15, 1), ".");
    EXPECT_EQ(names[0].substr(25, 2), "Z-");
}

}  // namespace
}  // namespace ark::offsite
