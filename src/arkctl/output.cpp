/*
 * Turns paths, dates, times and byte counts into the pieces that commands print, either JSON
 * values or terminal text. The functions share no state and build on one another: JsonPathMember
 * tests its text with IsValidUtf8 and then goes through JsonString directly or through Base64
 * first, and JsonDate quotes what IsoDate returns. Both date functions work in the process's local
 * time zone and signal failure with empty text, which a caller must test for.
 */
#include "arkctl/output.h"

#include "log/log_text.h"

#include <cstdio>
#include <ctime>

namespace ark::ctl {

// Steps from character to character; a length of 0 from Utf8Length marks an ill-formed sequence at
// that position. Empty text is valid, as the loop never runs.
bool IsValidUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = Utf8Length(text, i);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

std::string Base64(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four characters for each begun group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // The cast to unsigned char keeps a byte above 0x7F from being sign-extended over the
        // other bits of the group.
        std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size())
            v |= static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        // Padding stands in for absent bytes: the single byte 0x4D gives v = 0x4D0000, indexes 19
        // and 16, and so "TQ==".
        out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
    }
    return out;
}

std::string JsonString(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", c);
                    out += esc;
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

std::string JsonPathMember(std::string_view name, std::string_view path) {
    if (IsValidUtf8(path))
        return JsonString(name) + ": " + JsonString(path);
    return JsonString(std::string(name) + "_b64") + ": " + JsonString(Base64(path));
}

std::string ShowText(std::string_view text) {
    return EscapeText(text);
}

std::string Megabytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1024000.0);
    return text;
}

std::string IsoDate(const std::string& catalogueDate) {
    int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0, used = 0;
    // %n stores the number of characters read and does not count towards the 6 results. Comparing
    // it with the size rejects trailing text, and the length of 19 rejects dates written without
    // their leading zeros.
    if (std::sscanf(catalogueDate.c_str(), "%2d/%2d/%4d %2d:%2d:%2d%n", &day, &month, &year, &hour, &minute,
                    &second, &used) != 6 ||
        used != static_cast<int>(catalogueDate.size()) || catalogueDate.size() != 19 || month < 1 ||
        month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return "";
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    local.tm_isdst = -1;  // the zone's rules say whether summer time was on then
    const std::time_t when = std::mktime(&local);
    if (when == static_cast<std::time_t>(-1))
        return "";
    std::tm back{};
    localtime_r(&when, &back);
    const long offset = back.tm_gmtoff;
    // The sign is printed separately, so the division works on a positive number: -12600 seconds
    // becomes "-03:30".
    const long magnitude = offset < 0 ? -offset : offset;
    char text[40];
    // The date as recorded (a time that the zone skipped keeps its recorded figures).
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", year, month, day, hour,
                  minute, second, offset < 0 ? '-' : '+', magnitude / 3600, magnitude % 3600 / 60);
    return text;
}

// Division truncates towards zero, so a negative remainder takes one more second off: -1 ns gives
// second -1, while exactly -1,000,000,000 ns also gives -1 with no correction.
std::string IsoTime(std::int64_t ns) {
    // Whole seconds towards the past, so that a time before 1970 keeps its second.
    const std::time_t seconds =
        static_cast<std::time_t>(ns / 1'000'000'000 - (ns % 1'000'000'000 < 0 ? 1 : 0));
    std::tm local{};
    if (::localtime_r(&seconds, &local) == nullptr)
        return "";
    const long offset = local.tm_gmtoff;
    const long magnitude = offset < 0 ? -offset : offset;
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  offset < 0 ? '-' : '+', magnitude / 3600, magnitude % 3600 / 60);
    return text;
}

std::string JsonDate(const std::string& catalogueDate) {
    const std::string iso = IsoDate(catalogueDate);
    return iso.empty() ? "null" : JsonString(iso);
}

}  // namespace ark::ctl
