/*
 * Formats numbers for display in two styles: grouped whole numbers and rounded decimals without
 * trailing zeros. Both get their digits from FixedText, so the locale influences only the grouping
 * separator, which a pinned override replaces.
 */
#include "platform/number_format.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <optional>
#include <system_error>

namespace ark {
namespace {

// Having a value is what counts: a pinned empty string switches grouping off instead of falling
// back to the locale.
std::optional<std::string> g_pinnedSeparator;

// Fixed notation with `decimals` places, correctly rounded (exact ties to even) and independent
// of LC_NUMERIC, which the GUI toolkit sets from the user's environment.
std::string FixedText(double value, int decimals) {
    char buffer[700];  // 309 integer digits, the point and 300 decimals fit
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    if (ec != std::errc())
        return {};
    return std::string(buffer, end);
}

}  // namespace

std::string ThousandsSeparator() {
    if (g_pinnedSeparator)
        return *g_pinnedSeparator;
    const std::lconv* conv = std::localeconv();
    return conv && conv->thousands_sep ? conv->thousands_sep : "";
}

void SetThousandsSeparator(const std::string& separator) {
    g_pinnedSeparator = separator;
}

void UseLocaleThousandsSeparator() {
    g_pinnedSeparator.reset();
}

std::string FormatThousands(double value) {
    if (!std::isfinite(value))
        return {};
    // -0.4 rounds to -0, which equals 0 and so also gives empty text.
    const double whole = std::round(value);  // halves away from zero
    if (whole == 0)
        return {};
    std::string digits = FixedText(std::fabs(whole), 0);
    const std::string separator = ThousandsSeparator();
    std::string text = whole < 0 ? "-" : "";
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // For "1234567" the separator goes in before i = 1 (6 digits left) and i = 4 (3 left):
        // 1,234,567.
        if (i > 0 && (digits.size() - i) % 3 == 0)
            text += separator;
        text += digits[i];
    }
    return text;
}

std::string FormatRounded(double value, int decimals) {
    if (!std::isfinite(value))
        return {};
    if (decimals < 0)
        decimals = 0;
    // Keeps the result within FixedText's buffer.
    if (decimals > 300)
        decimals = 300;
    std::string text = FixedText(value, decimals);
    // Without a point the zeros are significant: "100" must stay, while "2.00" shrinks to "2".
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0')
            text.pop_back();
        if (text.back() == '.')
            text.pop_back();
    }
    // -0.04 at one place prints as "-0.0" and is trimmed to "-0".
    if (text == "-0")
        text = "0";
    return text;
}

}  // namespace ark
