/*
 * Checks two number formatters against tables of inputs and exact texts: one groups whole numbers
 * by thousands, the other rounds to a given number of decimals. They treat ties differently, so
 * 2.5 gives 3 in the first and 2 in the second. The separator is shared state, so tests pin it
 * through a guard that hands it back to the locale when its scope ends.
 */
#include "platform/number_format.h"

#include <gtest/gtest.h>

#include <clocale>

namespace ark {
namespace {

// Pins the separator for a test and returns to the locale's afterwards.
struct PinnedSeparator {
    explicit PinnedSeparator(const std::string& s) { SetThousandsSeparator(s); }
    ~PinnedSeparator() { UseLocaleThousandsSeparator(); }
};

TEST(NumberFormat, ThousandsRoundsHalvesAwayFromZeroAndGroupsByThree) {
    PinnedSeparator comma(",");
    struct Case {
        double value;
        const char* text;
    };
    // Rounding comes before grouping: 999.5 becomes 1000 and only then gains its separator. 0.4
    // and -0.4 round to zero and give the same text as 0, without a sign.
    const Case cases[] = {
        {0, ""},
        {0.4, ""},
        {-0.4, ""},
        {0.5, "1"},
        {1.5, "2"},
        {2.5, "3"},
        {-2.5, "-3"},
        {999, "999"},
        {999.5, "1,000"},
        {1000, "1,000"},
        {123456, "123,456"},
        {1234567, "1,234,567"},
        {-1234.5, "-1,235"},
        {1e15, "1,000,000,000,000,000"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FormatThousands(c.value), c.text) << c.value;
}

TEST(NumberFormat, ThousandsSeparatorPinnedOrFromLocale) {
    {
        PinnedSeparator dot(".");
        EXPECT_EQ(ThousandsSeparator(), ".");
        EXPECT_EQ(FormatThousands(7654321), "7.654.321");
    }
    // The guard's scope has ended by here, so the pinned dot is gone and the locale decides again.
    ASSERT_NE(std::setlocale(LC_NUMERIC, "C"), nullptr);
    EXPECT_EQ(ThousandsSeparator(), "");  // the C locale has none
    EXPECT_EQ(FormatThousands(7654321), "7654321");
}

TEST(NumberFormat, RoundedHalvesToEvenInShortestForm) {
    struct Case {
        double value;
        int decimals;
        const char* text;
    };
    // 0.125 and 0.375 are exact in binary, so they are real ties and go to the even digit, 0.12
    // and 0.38. Trailing zeros are dropped afterwards: 1.999 rounds to 2.00 and prints as 2.
    const Case cases[] = {
        {1.5, 1, "1.5"},    {2, 2, "2"},
        {0.07, 2, "0.07"},  {0, 2, "0"},
        {2.5, 0, "2"},      {3.5, 0, "4"},
        {0.125, 2, "0.12"}, {0.375, 2, "0.38"},
        {1.25, 1, "1.2"},   {12.3456, 2, "12.35"},
        {1.999, 2, "2"},    {-0.001, 2, "0"},
        {-1.55, 1, "-1.6"}, {1024000, 2, "1024000"},
        {3.14159, 0, "3"},  {10.50, 2, "10.5"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FormatRounded(c.value, c.decimals), c.text) << c.value << " @" << c.decimals;
}

}  // namespace
}  // namespace ark
