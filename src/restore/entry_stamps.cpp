/*
 * Gives a restored entry the holes, owner, mode, attributes and time its stamp recorded, and makes
 * the entries that need no stored content. StampApplier::Apply takes its steps in a fixed order,
 * because an earlier one can undo or forbid a later one. What had to be left out gathers in two
 * flags that stay set across entries, to be read once the entries are done. Where something is to
 * be replaced, the new entry is made under a temporary name in the same folder and renamed over
 * it, so the destination is not missing in between.
 */
#include "restore/entry_stamps.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <system_error>
#include <vector>

#include "files/file_copy.h"
#include "log/logger.h"
#include "platform/holes.h"
#include "platform/unique_fd.h"
#include "platform/xattrs.h"

namespace ark {

namespace {

timespec TimeOf(std::int64_t ns) {
    timespec t{};
    t.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    t.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    // Division rounds towards zero, but tv_nsec may not be negative: -1 ns first gives 0 s and -1
    // ns, then becomes -1 s and 999,999,999 ns.
    if (t.tv_nsec < 0) {
        t.tv_nsec += 1'000'000'000;
        --t.tv_sec;
    }
    return t;
}

}  // namespace

void LogAdvanced(CLogger& log, const std::string& message) {
    log.Log(kLogAdvanced, message);
}

std::string TemporaryBeside(const std::string& destination) {
    // One generator per thread, seeded on first use, needs no lock.
    thread_local std::mt19937_64 random{std::random_device{}()};
    return (std::filesystem::path(destination).parent_path() /
            TempFileName(TempHostName(), static_cast<long>(::getpid()), random()))
        .string();
}

std::optional<Owner> OwnerOf(const struct stat& st) {
    return Owner{st.st_uid, st.st_gid};
}

void StampApplier::Apply(const std::string& place, const PathStamp& stamp,
                         const std::optional<Owner>& previous, const EntryDetail* detail) {
    // A negative uid marks a stamp without a recorded owner; such a stamp gives a mode to regular
    // files only, and no more than its 0777 bits.
    const bool recorded = stamp.uid >= 0;
    const bool link = S_ISLNK(stamp.mode);
    // First, while the file may still be written to (the mode may forbid it next).
    if (detail && !detail->holes.empty() && S_ISREG(stamp.mode))
        ApplyHoles(place, stamp, detail->holes);
    const std::string* xattrs = detail ? &detail->xattrs : nullptr;
    // Before the mode, because changing the owner can clear the set-user-id and set-group-id bits
    // that chmod then sets.
    if (recorded || previous)
        ApplyOwner(place, stamp, previous);
    // chmod follows links, so on a link it would change the target.
    if (!link && (recorded || S_ISREG(stamp.mode))) {
        // A recorded 04755 stays 04755, but becomes 0755 when root restores from an untrusted
        // store; with no recorded owner it is 0755 from the start.
        mode_t bits = static_cast<mode_t>(stamp.mode & (recorded ? 07777 : 0777));
        if (root_ && !trusted_ && (bits & (S_ISUID | S_ISGID))) {
            bits &= static_cast<mode_t>(~(S_ISUID | S_ISGID));
            privilegedDropped_ = true;
        }
        if (::chmod(place.c_str(), bits) != 0)
            LogAdvanced(log_, "Cannot set the permissions of " + place + ": " + std::strerror(errno));
    }
    // After the mode: an access ACL carries the group class bits the mode would otherwise set.
    if (xattrs && !xattrs->empty())
        ApplyXattrs(place, *xattrs);
    // Last, because making holes changes the modification time. UTIME_OMIT leaves the access time
    // alone, and the flag below stamps a link itself.
    const timespec times[2] = {{0, UTIME_OMIT}, TimeOf(stamp.mtimeNs)};
    if (::utimensat(AT_FDCWD, place.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        LogAdvanced(log_, "Cannot set the modification time of " + place + ": " + std::strerror(errno));
}

void StampApplier::ApplyHoles(const std::string& place, const PathStamp& stamp, const std::string& packed) {
    DataExtents extents;
    if (!UnpackExtents(packed, extents)) {
        LogAdvanced(log_, "The recorded holes of " + place + " are damaged: not restored");
        return;
    }
    UniqueFd in(::open(place.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    // The extents describe a file of the recorded size, so one of another size is left as it is.
    if (in.get() < 0 || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != stamp.size)
        return;
    const std::string temporary = TemporaryBeside(place);
    bool rewritten = false;
    {
        UniqueFd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        // Extending an empty file makes it one hole of the full size; only the extents written
        // below take room.
        rewritten = out.get() >= 0 && ::ftruncate(out.get(), stamp.size) == 0;
        std::vector<char> buffer(1 << 20);
        for (const auto& [offset, length] : extents) {
            for (std::int64_t done = 0; rewritten && done < length;) {
                // Pieces of at most 1 MiB: an extent of 2.5 MiB is copied as 1, 1 and 0.5 MiB.
                const auto want = static_cast<std::size_t>(std::min<std::int64_t>(length - done, 1 << 20));
                const ssize_t n = ::pread(in.get(), buffer.data(), want, offset + done);
                // A short read or write counts as failure and ends the copying for the remaining
                // extents too, which leads to the punching below.
                rewritten = n == static_cast<ssize_t>(want) &&
                            ::pwrite(out.get(), buffer.data(), want, offset + done) == n;
                done += static_cast<std::int64_t>(want);
            }
        }
        // It replaces a file that may be durable already: it must be durable before it does.
        rewritten = rewritten && ::fsync(out.get()) == 0;
    }
    // The rename puts a new file with mode 0600 at `place`, so owner, mode and attributes have to
    // be applied after this step.
    if (rewritten && ::rename(temporary.c_str(), place.c_str()) == 0)
        return;
    ::unlink(temporary.c_str());
    UniqueFd fd(::open(place.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0)
        return;
    if (const int error = PunchHoles(fd.get(), stamp.size, extents))
        LogAdvanced(log_, "Cannot make the holes of " + place + ": " + std::strerror(error));
}

void StampApplier::ApplyXattrs(const std::string& place, const std::string& packed) {
    std::vector<Xattr> list;
    if (!UnpackXattrs(packed, list)) {
        LogAdvanced(log_, "The recorded extended attributes of " + place + " are damaged: not restored");
        return;
    }
    for (const Xattr& x : list) {
        if (IsPrivilegedXattr(x.name)) {
            // Only root can set them; as root, only from a store that no one else can write.
            if (!root_)
                continue;
            if (!trusted_) {
                privilegedDropped_ = true;
                continue;
            }
        }
        // One attribute that cannot be set does not keep the rest from being tried.
        if (const int error = WriteXattr(place, x))
            LogAdvanced(log_,
                        "Cannot set the attribute " + x.name + " of " + place + ": " + std::strerror(error));
    }
}

void StampApplier::ApplyOwner(const std::string& place, const PathStamp& stamp,
                              const std::optional<Owner>& previous) {
    const bool recorded = stamp.uid >= 0 && stamp.gid >= 0;
    if (root_) {
        // The previous owner stands unless a trusted stamp names another. With previous 1000:1000
        // and an untrusted stamp of 33:33, the entry gets 1000:1000 and the omission is noted.
        // With neither, the entry keeps the owner it was made with.
        std::optional<Owner> owner = previous;
        if (recorded && trusted_)
            owner = Owner{UserId(stamp.uid), GroupId(stamp.gid)};
        else if (recorded && (stamp.uid != 0 || stamp.gid != 0))
            privilegedDropped_ = true;
        if (owner && ::lchown(place.c_str(), owner->uid, owner->gid) != 0)
            LogAdvanced(log_, "Cannot set the owner of " + place + ": " + std::strerror(errno));
        return;
    }
    if (!recorded)
        return;
    // Another user may still give a file one of the groups it belongs to.
    if (static_cast<uid_t>(stamp.uid) == ::geteuid())
        (void)::lchown(place.c_str(), static_cast<uid_t>(-1), GroupId(stamp.gid));
    // The outcome is read back instead of taken from lchown, so an entry that already has the
    // right owner and group counts as restored.
    struct stat st {};
    if (::lstat(place.c_str(), &st) != 0 || st.st_uid != UserId(stamp.uid) || st.st_gid != GroupId(stamp.gid))
        ownersNotRestored_ = true;
}

// If 1000 was recorded as "backup" and that name is 1001 here, the result is 1001. The lookup's
// strings lie in buffer_, which GroupId uses too, so one applier must not serve two threads at
// once.
uid_t StampApplier::UserId(std::int64_t id) {
    const auto it = names_.users.find(id);
    if (it != names_.users.end()) {
        passwd entry{}, *found = nullptr;
        if (::getpwnam_r(it->second.c_str(), &entry, buffer_, sizeof buffer_, &found) == 0 && found)
            return found->pw_uid;
    }
    return static_cast<uid_t>(id);
}

gid_t StampApplier::GroupId(std::int64_t id) {
    const auto it = names_.groups.find(id);
    if (it != names_.groups.end()) {
        group entry{}, *found = nullptr;
        if (::getgrnam_r(it->second.c_str(), &entry, buffer_, sizeof buffer_, &found) == 0 && found)
            return found->gr_gid;
    }
    return static_cast<gid_t>(id);
}

bool StoreIsRootsOwn(const std::string& catalogue) {
    // The folder counts as well, since whoever can write it can put another catalogue in place of
    // this one. A path that cannot be examined counts as not root's own.
    for (const std::string& path : {catalogue, std::filesystem::path(catalogue).parent_path().string()}) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            return false;
    }
    return true;
}

bool MakeOtherEntry(const std::string& temporary, const PathStamp& stamp, const EntryDetail& detail) {
    // Set-user-id and set-group-id bits are left out here; Apply's chmod decides on them.
    const mode_t bits = static_cast<mode_t>(stamp.mode & 0777);
    if (S_ISLNK(stamp.mode))
        return ::symlink(detail.target.c_str(), temporary.c_str()) == 0;
    if (S_ISFIFO(stamp.mode))
        return ::mkfifo(temporary.c_str(), bits) == 0;
    if (S_ISSOCK(stamp.mode))
        return ::mknod(temporary.c_str(), S_IFSOCK | bits, 0) == 0;
    if (S_ISCHR(stamp.mode) || S_ISBLK(stamp.mode))
        return ::mknod(temporary.c_str(), (stamp.mode & S_IFMT) | bits, static_cast<dev_t>(detail.rdev)) == 0;
    // No system call has failed for a type not handled above, so the reason is set by hand.
    errno = EINVAL;
    return false;
}

bool WriteEmptyFile(const std::string& destination, bool replace) {
    std::error_code ec;
    // The error is not looked at here: without the folder, creating the file below fails.
    std::filesystem::create_directories(std::filesystem::path(destination).parent_path(), ec);
    if (!replace) {
        // O_EXCL makes this fail if anything, even a link, has appeared at the destination
        // meanwhile.
        const int fd =
            ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        return fd >= 0 && ::close(fd) == 0;
    }
    // The temporary file is one of the copies' own kind, so a restore killed here leaves nothing
    // that the next restore into this folder does not clear.
    std::string temporary;
    // Declared at this level, the lock object lives until the function returns, past the rename.
    TempLock lock;
    const int fd = CreateLockedTemp(destination, 0600, temporary, lock);
    if (fd < 0)
        return false;
    ::close(fd);
    if (::rename(temporary.c_str(), destination.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool MakeHardLink(const std::string& first, const std::string& destination, bool replace) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(destination).parent_path(), ec);
    // link() refuses a name that exists, so replacing needs a temporary one.
    const std::string temporary = replace ? TemporaryBeside(destination) : destination;
    if (::link(first.c_str(), temporary.c_str()) != 0)
        return false;
    if (replace && ::rename(temporary.c_str(), destination.c_str()) != 0) {
        // unlink may overwrite errno, and the caller needs the rename's error.
        const int error = errno;
        ::unlink(temporary.c_str());
        errno = error;
        return false;
    }
    return true;
}

}  // namespace ark
