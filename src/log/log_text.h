#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ark {

// The length of the well-formed UTF-8 sequence at `i` of `s`, 0 when none starts there.
std::size_t Utf8Length(std::string_view s, std::size_t i);

// True when `text` holds a control byte or a byte that is not part of well-formed UTF-8: text that,
// written as it is, could end a line early, forge another one or not display at all.
bool NeedsEscape(std::string_view text);

// `text` with every such byte visible and the form reversible: "\\" for a backslash, "\n", "\t",
// and "\xHH" for any other control byte and for each byte of invalid UTF-8. The one scheme of the
// run log and the command-line companion.
std::string EscapeText(std::string_view text);

}  // namespace ark
