#pragma once

#include <string>

namespace ark {

// The "###,###" number format: the value rounded to a whole number (halves away from zero),
// grouped by threes with the locale's thousands separator, no decimals, empty text for zero.
std::string FormatThousands(double value);

// The separator used by FormatThousands: the C library's current LC_NUMERIC thousands separator
// (empty in the "C" locale). Tests pin it with SetThousandsSeparator; an empty optional override
// returns to the locale's.
std::string ThousandsSeparator();
void SetThousandsSeparator(const std::string& separator);
void UseLocaleThousandsSeparator();

// `value` rounded to `decimals` places (halves to even, as the classic Round does) and printed in
// its shortest form: no trailing zeros and no trailing point ("1.5", "2", "0.07"). "." is the
// decimal point.
std::string FormatRounded(double value, int decimals);

}  // namespace ark
