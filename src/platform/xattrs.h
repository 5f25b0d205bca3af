#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ark {

// One extended attribute of a file: its full name ("user.comment", "system.posix_acl_access")
// and its value as the kernel hands it over (an ACL in its binary form).
struct Xattr {
    std::string name;
    std::string value;
    bool operator==(const Xattr&) const = default;
};

// The namespaces this program records and restores: user, trusted and security attributes, and
// the two POSIX ACLs. Others (system.nfs4_acl, ...) belong to one file system and are left alone.
bool IsRecordedXattr(std::string_view name);
// Whether an attribute grants rights or belongs to the system's security policy (file
// capabilities, SELinux labels, trusted.*): restored only as root from a store of root's own.
bool IsPrivilegedXattr(std::string_view name);

// The recorded attributes of the entry `path` itself (a link is not followed), sorted by name, into
// `out`. True with none on a file system without attributes; false with errno set when they
// cannot be read.
bool ReadXattrs(const std::string& path, std::vector<Xattr>& out);
// Sets one attribute on the entry `path` itself; 0, or the errno of the failure.
int WriteXattr(const std::string& path, const Xattr& xattr);

// A set of attributes as one value for the catalogue (name, NUL, 4-byte little-endian length,
// value, for each in turn), so that files with the same attributes share one stored value; empty
// for none. Unpack is false for a value not of that form.
std::string PackXattrs(const std::vector<Xattr>& xattrs);
bool UnpackXattrs(std::string_view packed, std::vector<Xattr>& out);

}  // namespace ark
