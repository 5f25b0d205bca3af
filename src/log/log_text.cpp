/*
 * Decides whether text can be written as it stands and, if not, gives it a visible form. Both
 * loops rely on Utf8Length, whose 0 makes NeedsEscape answer true and EscapeText write that byte
 * in hex.
 */
#include "log/log_text.h"

#include <cstdio>

namespace ark {

std::size_t Utf8Length(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    // Read without a bounds check, so `i` must be below the size of `s`.
    const unsigned char c = b(i);
    if (c < 0x80)
        return 1;
    std::size_t n;
    // Bounds for the second byte only, narrowed below to refuse overlong forms, surrogates and
    // values above U+10FFFF: ED A0 80 gives 0 because A0 exceeds 9F.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0)
            lo = 0xA0;
        if (c == 0xED)
            hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0)
            lo = 0x90;
        if (c == 0xF4)
            hi = 0x8F;
    } else {
        return 0;
    }
    // Tested before the later bytes are read, so a sequence cut short gives 0.
    if (i + n > s.size())
        return 0;
    if (b(i + 1) < lo || b(i + 1) > hi)
        return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (b(i + k) < 0x80 || b(i + k) > 0xBF)
            return 0;
    return n;
}

bool NeedsEscape(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7F)
                return true;
            ++i;
            continue;
        }
        const std::size_t n = Utf8Length(text, i);
        if (n == 0)
            return true;
        i += n;
    }
    return false;
}

std::string EscapeText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t n = Utf8Length(text, i);
        char esc[8];
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (n == 0 || c < 0x20 || c == 0x7F) {
            // Uses up one byte, so the next is judged afresh: C3 41 becomes \xc3 followed by A.
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        } else {
            out.append(text.substr(i, n));
            i += n;
            continue;
        }
        ++i;
    }
    return out;
}

}  // namespace ark
