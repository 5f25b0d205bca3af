/*
 * Reads an entry's extended attributes with the l-variants of the xattr calls, which act on a link
 * itself, and turns a set of them into one byte string and back. ReadXattrs lists the names, keeps
 * those IsRecordedXattr admits, fetches their values and sorts the result. PackXattrs keeps the
 * order it is given, so the sorting is what makes equal sets give equal bytes. UnpackXattrs
 * returns the list, whose items WriteXattr sets one at a time.
 */
#include "platform/xattrs.h"

#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace ark {

namespace {

bool StartsWith(std::string_view text, std::string_view prefix) {
    // substr stops at the end of `text`, so a text shorter than the prefix compares unequal.
    return text.substr(0, prefix.size()) == prefix;
}

// Calls `get(buffer, size)` (a list or get call) until the whole answer fits: the size asked first
// may be outgrown by a writer in between.
template <typename Get>
bool ReadGrowing(std::string& out, Get get) {
    out.clear();
    while (true) {
        // A null buffer of size 0 asks for the length alone. ERANGE from the second call means the
        // answer has grown since, so the length is asked again; other errors leave errno for the
        // caller.
        const ssize_t size = get(nullptr, 0);
        if (size < 0)
            return false;
        out.resize(static_cast<std::size_t>(size));
        if (size == 0)
            return true;
        const ssize_t got = get(out.data(), out.size());
        if (got >= 0) {
            // The answer may also have shrunk in between.
            out.resize(static_cast<std::size_t>(got));
            return true;
        }
        if (errno != ERANGE)
            return false;
    }
}

}  // namespace

bool IsRecordedXattr(std::string_view name) {
    return StartsWith(name, "user.") || StartsWith(name, "trusted.") || StartsWith(name, "security.") ||
           name == "system.posix_acl_access" || name == "system.posix_acl_default";
}

bool IsPrivilegedXattr(std::string_view name) {
    return StartsWith(name, "trusted.") || StartsWith(name, "security.");
}

bool ReadXattrs(const std::string& path, std::vector<Xattr>& out) {
    out.clear();
    std::string names;
    if (!ReadGrowing(names, [&](char* buffer, std::size_t size) {
            return ::llistxattr(path.c_str(), buffer, size);
        })) {
        // A file system that keeps no attributes holds none to lose.
        return errno == ENOTSUP;
    }
    // Each listed name ends with a NUL: "user.a\0user.b\0" moves `at` from 0 to 7 and then to 14,
    // the end.
    for (std::size_t at = 0; at < names.size();) {
        const std::size_t end = names.find('\0', at);
        std::string name = names.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? names.size() : end + 1;
        if (name.empty() || !IsRecordedXattr(name))
            continue;
        Xattr xattr{std::move(name), {}};
        if (!ReadGrowing(xattr.value, [&](char* buffer, std::size_t size) {
                return ::lgetxattr(path.c_str(), xattr.name.c_str(), buffer, size);
            })) {
            // Gone since it was listed: nothing to record.
            if (errno == ENODATA)
                continue;
            return false;
        }
        out.push_back(std::move(xattr));
    }
    std::sort(out.begin(), out.end(), [](const Xattr& a, const Xattr& b) { return a.name < b.name; });
    return true;
}

int WriteXattr(const std::string& path, const Xattr& xattr) {
    // Flags of 0 let the call create the attribute or replace one already there.
    return ::lsetxattr(path.c_str(), xattr.name.c_str(), xattr.value.data(), xattr.value.size(), 0) == 0
               ? 0
               : errno;
}

std::string PackXattrs(const std::vector<Xattr>& xattrs) {
    std::string packed;
    for (const Xattr& x : xattrs) {
        packed += x.name;
        packed += '\0';
        const auto size = static_cast<std::uint32_t>(x.value.size());
        // Lowest byte first, whatever the machine's own order: a length of 300 (0x12C) is written
        // as 2C 01 00 00.
        for (int shift = 0; shift < 32; shift += 8)
            packed += static_cast<char>((size >> shift) & 0xFF);
        packed += x.value;
    }
    return packed;
}

// On false, `out` may still hold the attributes decoded before the damage.
bool UnpackXattrs(std::string_view packed, std::vector<Xattr>& out) {
    out.clear();
    std::size_t at = 0;
    while (at < packed.size()) {
        const std::size_t end = packed.find('\0', at);
        // A name may not be empty and needs its NUL and four length bytes after it. With "user.a"
        // at 0, `end` is 6 and the value starts at 11.
        if (end == std::string_view::npos || end == at || end + 5 > packed.size())
            return false;
        Xattr x;
        x.name = std::string(packed.substr(at, end - at));
        std::uint32_t size = 0;
        // Going through unsigned char keeps a byte of 0x80 or more from being sign-extended over
        // the higher bytes.
        for (int i = 0; i < 4; ++i)
            size |= static_cast<std::uint32_t>(static_cast<unsigned char>(packed[end + 1 + i])) << (8 * i);
        at = end + 5;
        // Comparing with what is left, instead of adding `size` to `at`, cannot overflow; the
        // check above keeps `at` within the input.
        if (size > packed.size() - at)
            return false;
        x.value = std::string(packed.substr(at, size));
        at += size;
        out.push_back(std::move(x));
    }
    return true;
}

}  // namespace ark
