#include "platform/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/safe_open.h"
#include "platform/unique_fd.h"

namespace ark {
namespace {

constexpr const char* kDwordPrefix = "dword:";

// Registry key and value names compare without regard to ASCII case, as on Windows.
bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
        if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

bool HasLineBreak(const std::string& s) {
    return s.find_first_of("\r\n") != std::string::npos;
}

// The whole file, opened as a regular file only: a FIFO or a device named by ARK_REGISTRY would
// otherwise hang the program or feed it without end, and a link is not followed.
bool ReadSettingsFile(const std::string& path, std::string& content, std::string* reason) {
    UniqueFd fd(OpenRegularFile(path, O_RDONLY, 0, reason));
    if (fd.get() < 0)
        return false;
    content.clear();
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            if (reason)
                *reason = path + ": " + std::strerror(errno);
            return false;
        }
        if (n == 0)
            return true;
        content.append(buffer, static_cast<std::size_t>(n));
    }
}

// One line of the file, kept as it stands so that a write can give back every line it does not
// change: an administrator's comments, blank lines and lines of forms this reader does not know.
struct Line {
    enum Kind { kOther, kSection, kValue };
    Kind kind = kOther;
    std::string name;   // the key path of a section, the value's name (as written) otherwise
    std::string value;  // the rest of a value line after the first '='
    std::string raw;    // the line's text without its end
    std::string end;    // "\n", "\r\n", or empty for a last line without one
};

// Reads every line of the file. A missing file has none; a file that exists but cannot be read
// gives nothing, so that a write cannot replace values it never saw.
std::optional<std::vector<Line>> ParseFile(const std::string& path) {
    std::vector<Line> lines;
    std::string content;
    if (!ReadSettingsFile(path, content, nullptr)) {
        struct stat st {};
        const bool missing = ::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
        return missing ? std::optional(lines) : std::nullopt;
    }

    bool inSection = false;
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        Line line;
        line.raw = content.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? content.size() : end + 1;
        line.end = end == std::string::npos ? "" : "\n";
        if (!line.raw.empty() && line.raw.back() == '\r') {
            line.raw.pop_back();  // a file edited on Windows
            line.end.insert(0, "\r");
        }
        // The byte-order mark stays in the first line's text, only the reading looks past it.
        std::string text = line.raw;
        if (lines.empty() && text.rfind("\xEF\xBB\xBF", 0) == 0)
            text.erase(0, 3);
        if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
            line.kind = Line::kSection;
            line.name = text.substr(1, text.size() - 2);
            inSection = true;
        } else if (std::size_t eq = text.find('='); eq != std::string::npos && inSection) {
            // Values before any section belong to no key: they stay other lines.
            line.kind = Line::kValue;
            line.name = text.substr(0, eq);
            line.value = text.substr(eq + 1);
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

std::optional<std::uint32_t> ParseDword(const std::string& text) {
    const std::size_t prefix = std::char_traits<char>::length(kDwordPrefix);
    if (text.size() != prefix + 8 || text.compare(0, prefix, kDwordPrefix) != 0)
        return std::nullopt;
    std::uint32_t number = 0;
    for (std::size_t i = prefix; i < text.size(); ++i) {
        const char c = text[i];
        std::uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        number = number * 16 + digit;
    }
    return number;
}

// Writes `content` to a temporary file beside `path` and renames it over `path`, so readers see
// the old file or the new one, never a part.
bool ReplaceFile(const std::string& path, const std::string& content) {
    // The new file keeps the mode of the one it replaces (mkostemp creates 0600).
    mode_t mode = 0644;
    if (struct stat st{}; ::stat(path.c_str(), &st) == 0)
        mode = st.st_mode & 07777;
    std::string temp = path + ".tmp-XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = true;
    for (std::size_t done = 0; ok && done < content.size();) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<std::size_t>(n);
    }
    ok = ok && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (ok)
        ok = std::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok)
        ::unlink(temp.c_str());
    return ok;
}

}  // namespace

RegistryFile::RegistryFile(std::string path) : path_(std::move(path)) {}

Status RegistryFile::Readable() const {
    struct stat st {};
    if (::lstat(path_.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
        return Status::Ok();
    std::string content, reason;
    if (!ReadSettingsFile(path_, content, &reason))
        return Status::Error("The settings file cannot be read: " + reason);
    return Status::Ok();
}

std::optional<RegValue> RegistryFile::Read(const std::string& key, const std::string& name) const {
    const auto lines = ParseFile(path_);
    if (!lines)
        return std::nullopt;
    bool inKey = false;
    for (const Line& line : *lines) {
        if (line.kind == Line::kSection) {
            inKey = SameName(line.name, key);
        } else if (line.kind == Line::kValue && inKey && SameName(line.name, name)) {
            RegValue value;
            if (auto number = ParseDword(line.value)) {
                value.type = RegType::Dword;
                value.dword = *number;
            } else {
                value.type = RegType::Sz;
                value.text = line.value;
                value.text.push_back('\0');
            }
            return value;
        }
    }
    return std::nullopt;
}

bool RegistryFile::Write(const std::string& key, const std::string& name, const RegValue& value) {
    std::string stored;
    switch (value.type) {
        case RegType::Sz:
            stored = value.text;
            if (!stored.empty() && stored.back() == '\0')
                stored.pop_back();
            break;
        case RegType::Dword: {
            char text[16];
            std::snprintf(text, sizeof text, "%s%08x", kDwordPrefix, static_cast<unsigned>(value.dword));
            stored = text;
            break;
        }
        default:
            return false;
    }
    // The file's syntax cannot hold these: a line break would split the line, '=' would move the
    // end of the name, ']' would end the section header early, and a text in the number form
    // would come back as a number.
    if ((value.type == RegType::Sz && ParseDword(stored)) || HasLineBreak(stored) || HasLineBreak(name) ||
        name.find('=') != std::string::npos || HasLineBreak(key) || key.find(']') != std::string::npos)
        return false;

    auto lines = ParseFile(path_);
    if (!lines)
        return false;
    // Only the value's own line changes, or one line (and at most a section) is added; every other
    // line goes back byte for byte, later duplicates of the name included (reads take the first).
    std::string eol = "\n";  // new lines end as the file's lines do
    for (const Line& line : *lines) {
        if (!line.end.empty()) {
            eol = line.end;
            break;
        }
    }
    bool inKey = false, placed = false;
    int keySections = 0;
    // Where a new value goes: after the last value (or the header) of the key's first section.
    std::size_t keyEnd = 0;
    for (std::size_t i = 0; i < lines->size() && !placed; ++i) {
        Line& line = (*lines)[i];
        if (line.kind == Line::kSection) {
            inKey = SameName(line.name, key);
            if (inKey && ++keySections == 1)
                keyEnd = i + 1;
        } else if (line.kind == Line::kValue && inKey) {
            if (SameName(line.name, name)) {
                line.raw = line.name + "=" + stored;
                placed = true;
            } else if (keySections == 1) {
                keyEnd = i + 1;
            }
        }
    }
    if (!placed) {
        std::vector<Line> added;
        if (keySections == 0) {
            // A new section at the end, set off from the one before by a blank line.
            keyEnd = lines->size();
            if (!lines->empty() && !lines->back().raw.empty())
                added.push_back({Line::kOther, {}, {}, {}, eol});
            added.push_back({Line::kSection, key, {}, "[" + key + "]", eol});
        }
        added.push_back({Line::kValue, name, stored, name + "=" + stored, eol});
        // A last line without its end gets one, so that the new line does not join it.
        if (keyEnd > 0 && (*lines)[keyEnd - 1].end.empty())
            (*lines)[keyEnd - 1].end = eol;
        lines->insert(lines->begin() + static_cast<std::ptrdiff_t>(keyEnd), added.begin(), added.end());
    }

    std::string content;
    for (const Line& line : *lines)
        content += line.raw + line.end;

    std::error_code ec;
    std::filesystem::path parent = std::filesystem::path(path_).parent_path();
    if (!parent.empty())
        std::filesystem::create_directories(parent, ec);
    return ReplaceFile(path_, content);
}

}  // namespace ark
