#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace ark::ctl {

// The version of the JSON documents arkctl prints (their "schema" member), raised whenever a
// member changes its name or meaning; the members are described in arkctl(1).
inline constexpr int kJsonSchema = 1;

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool IsValidUtf8(std::string_view text);
// The standard base64 of the bytes, with padding.
std::string Base64(std::string_view bytes);
// A JSON string literal of valid UTF-8 text, quotes included.
std::string JsonString(std::string_view text);
// A JSON member `"name": "text"` for a path or any text taken from the file system: when the
// bytes are not valid UTF-8 the member is `"name_b64": "<base64 of the bytes>"` instead.
std::string JsonPathMember(std::string_view name, std::string_view path);

// A path as shown on a terminal, one line per entry: backslashes and control characters (a
// newline in a name) written as escapes, bytes that are not UTF-8 as \xNN, so that no name can
// break a line or forge another entry.
std::string ShowText(std::string_view text);

// A catalogue date ("dd/mm/yyyy hh:mm:ss", local time) in ISO 8601 with the local offset it had
// then ("2026-12-19T04:00:01+01:00"); empty text when the date has another form.
std::string IsoDate(const std::string& catalogueDate);
// A time in nanoseconds since the epoch (a recorded stamp) in ISO 8601 with the local offset it had
// then, to the second.
std::string IsoTime(std::int64_t ns);
// The JSON value of a catalogue date: its ISO 8601 text, or null when it has another form.
std::string JsonDate(const std::string& catalogueDate);

// "12.3 MB" in the system's megabytes of 1,024,000 bytes.
std::string Megabytes(std::uint64_t bytes);

}  // namespace ark::ctl
