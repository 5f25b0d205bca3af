#pragma once

// Compares two folder trees entry by entry as a restore must give one back: every entry's kind,
// permission bits, owner and group, modification time, link target, content digest, extended
// attributes and ACLs, hard-link group and allocated blocks, all read with lstat (no link is
// followed). Used by the end-to-end restore test and the restore benchmark.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "files/crypt.h"
#include "platform/xattrs.h"

namespace ark::test {

// What is compared of one entry.
struct TreeEntry {
    mode_t mode = 0;  // kind and all 07777 bits
    uid_t uid = 0;
    gid_t gid = 0;
    std::int64_t mtimeNs = 0;
    dev_t rdev = 0;
    std::string target;     // a link's text
    std::string digest;     // a regular file's MD5
    std::string xattrs;     // PackXattrs of the recorded namespaces
    std::string linkGroup;  // the first path (in walk order) with the same inode; empty when alone
    blkcnt_t blocks = 0;    // a regular file's allocated 512-byte blocks
};

struct TreeCompareOptions {
    bool owners = true;      // compare owners and groups (a restore by another user cannot give them)
    bool blocks = true;      // compare allocated blocks of regular files
    bool rootTimes = false;  // the root folder's own time (a restore below a folder keeps that one's)
};

namespace detail {

inline std::string DigestOfFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return "<unreadable>";
    Md5 md5;
    std::vector<char> buffer(1 << 20);
    ssize_t n;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0)
        md5.Update(buffer.data(), static_cast<std::size_t>(n));
    ::close(fd);
    return n < 0 ? "<read error>" : md5.HexDigest();
}

// Walks `root` depth-first in name order, filling `entries` by path relative to it ("" the root).
inline void Walk(const std::string& root, const std::string& relative,
                 std::map<std::string, TreeEntry>& entries,
                 std::map<std::pair<dev_t, ino_t>, std::string>& inodes, std::vector<std::string>& errors) {
    const std::string path = relative.empty() ? root : root + "/" + relative;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        errors.push_back("cannot examine " + path);
        return;
    }
    TreeEntry entry;
    entry.mode = st.st_mode;
    entry.uid = st.st_uid;
    entry.gid = st.st_gid;
    entry.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        entry.rdev = st.st_rdev;
    std::vector<Xattr> xattrs;
    if (ReadXattrs(path, xattrs))
        entry.xattrs = PackXattrs(xattrs);
    if (S_ISLNK(st.st_mode)) {
        std::vector<char> buffer(static_cast<std::size_t>(st.st_size) + 4096);
        const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
        entry.target = n < 0 ? "<unreadable>" : std::string(buffer.data(), static_cast<std::size_t>(n));
    } else if (S_ISREG(st.st_mode)) {
        entry.digest = DigestOfFile(path);
        entry.blocks = st.st_blocks;
        if (st.st_nlink > 1) {
            const auto [it, first] = inodes.try_emplace({st.st_dev, st.st_ino}, relative);
            entry.linkGroup = it->second;
        }
    }
    entries[relative] = entry;
    if (!S_ISDIR(st.st_mode))
        return;
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(path.c_str())) {
        while (const dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(dir);
    } else {
        errors.push_back("cannot list " + path);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
        Walk(root, relative.empty() ? name : relative + "/" + name, entries, inodes, errors);
}

inline std::string Octal(mode_t mode) {
    char text[16];
    std::snprintf(text, sizeof text, "%06o", static_cast<unsigned>(mode));
    return text;
}

}  // namespace detail

// Every difference between the trees at `expected` and `actual`, one line each ("path: what");
// empty when they are the same.
inline std::vector<std::string> CompareTrees(const std::string& expected, const std::string& actual,
                                             const TreeCompareOptions& options = {}) {
    std::map<std::string, TreeEntry> a, b;
    std::map<std::pair<dev_t, ino_t>, std::string> inodesA, inodesB;
    std::vector<std::string> differences;
    detail::Walk(expected, "", a, inodesA, differences);
    detail::Walk(actual, "", b, inodesB, differences);
    for (const auto& [path, x] : a) {
        const std::string shown = path.empty() ? "." : path;
        const auto it = b.find(path);
        if (it == b.end()) {
            differences.push_back(shown + ": missing");
            continue;
        }
        const TreeEntry& y = it->second;
        const auto differ = [&](const std::string& what, const std::string& left, const std::string& right) {
            if (left != right)
                differences.push_back(shown + ": " + what + " " + left + " != " + right);
        };
        differ("mode", detail::Octal(x.mode), detail::Octal(y.mode));
        if (options.owners) {
            differ("owner", std::to_string(x.uid), std::to_string(y.uid));
            differ("group", std::to_string(x.gid), std::to_string(y.gid));
        }
        if (!path.empty() || options.rootTimes)
            differ("mtime", std::to_string(x.mtimeNs), std::to_string(y.mtimeNs));
        differ("device", std::to_string(x.rdev), std::to_string(y.rdev));
        differ("link target", x.target, y.target);
        differ("digest", x.digest, y.digest);
        if (x.xattrs != y.xattrs)
            differences.push_back(shown + ": extended attributes or ACLs differ");
        differ("hard-link group", x.linkGroup, y.linkGroup);
        if (options.blocks)
            differ("allocated blocks", std::to_string(x.blocks), std::to_string(y.blocks));
    }
    for (const auto& [path, y] : b)
        if (!a.count(path))
            differences.push_back((path.empty() ? "." : path) + ": not in the original");
    return differences;
}

}  // namespace ark::test
