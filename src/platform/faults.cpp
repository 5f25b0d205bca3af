/*
 * Decides, before each file system call, whether an installed rule should make it fail, and
 * otherwise passes the call straight to the kernel. The wrappers first test one atomic flag; only
 * when it is set do they find the path, take the lock and count the call against the rules. A
 * nonzero result becomes errno and a return of -1, or the end of the process. Rules, counters and
 * fake free-space figures live in one process-wide object, filled and emptied under its mutex.
 */
#include "platform/faults.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

namespace ark {

namespace {

struct Installed {
    FaultRule rule;
    int seen = 0;
};

// Everything the seam holds; the flag is read without the lock so that the normal path costs one
// relaxed load.
struct Faults {
    std::atomic<bool> active{false};
    std::mutex mutex;
    std::vector<Installed> rules;
    std::vector<std::pair<std::string, std::int64_t>> freeBytes;
    int fired = 0;
};

// A local static is built on first use, so a wrapper called during static initialisation of
// another file still finds it ready.
Faults& State() {
    static Faults faults;
    return faults;
}

// Relaxed order is enough because the flag guards no data: the lists are read only under the
// mutex. A thread that still sees true after a clear finds no rules and goes on to the real call.
bool Active() {
    return State().active.load(std::memory_order_relaxed);
}

// readlink adds no NUL, so the length comes from its result. On failure the path is empty, and
// only rules without a path text can match.
std::string PathOfFd(int fd) {
    char buffer[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

bool Matches(const FaultRule& rule, const std::string& path) {
    return rule.pathContains.empty() || path.find(rule.pathContains) != std::string::npos;
}

// The errno a call of `op` on these paths is to fail with; 0 to let it run. Every matching rule
// counts the call, so counts do not depend on which rule fires.
int Check(FaultOp op, const std::string& path, const std::string& other = std::string(), bool named = false) {
    Faults& faults = State();
    std::lock_guard lock(faults.mutex);
    int error = 0;
    for (Installed& installed : faults.rules) {
        const FaultRule& rule = installed.rule;
        if (rule.op != op || (named && rule.pathContains.empty()) ||
            !(Matches(rule, path) || (!other.empty() && Matches(rule, other))))
            continue;
        // Counted before the range test, so with nth 2 and count 3 the calls numbered 2, 3 and 4
        // fail, and number 5 runs because 5 < 2 + 3 is false.
        const int number = ++installed.seen;
        const bool inRange = number >= rule.nth && (rule.count <= 0 || number < rule.nth + rule.count);
        // No early exit here: later rules must still count this call, though the earliest firing
        // rule has set the error.
        if (inRange && error == 0)
            error = rule.error;
    }
    if (error != 0)
        ++faults.fired;
    return error;
}

int CheckFd(FaultOp op, int fd) {
    return Check(op, PathOfFd(fd));
}

template <class T>
T Fail(int error) {
    if (error == kFaultKillProcess)
        ::kill(::getpid(), SIGKILL);
    errno = error;
    return static_cast<T>(-1);
}

}  // namespace

void InjectFault(const FaultRule& rule) {
    Faults& faults = State();
    std::lock_guard lock(faults.mutex);
    faults.rules.push_back({rule, 0});
    faults.active.store(true, std::memory_order_relaxed);
}

// Sets the same flag as a rule does, so the I/O wrappers also take the slow path, where they match
// nothing.
void FakeFreeBytes(const std::string& pathContains, std::int64_t bytes) {
    Faults& faults = State();
    std::lock_guard lock(faults.mutex);
    faults.freeBytes.emplace_back(pathContains, bytes);
    faults.active.store(true, std::memory_order_relaxed);
}

void ClearFaults() {
    Faults& faults = State();
    std::lock_guard lock(faults.mutex);
    faults.rules.clear();
    faults.freeBytes.clear();
    faults.fired = 0;
    faults.active.store(false, std::memory_order_relaxed);
}

int FaultsFired() {
    Faults& faults = State();
    std::lock_guard lock(faults.mutex);
    return faults.fired;
}

// The path is matched as the caller wrote it, so a relative one lacks the leading folders that
// descriptor calls see through /proc.
int FaultOpen(const char* path, int flags, mode_t mode) {
    if (Active())
        if (const int error = Check(FaultOp::kOpen, path))
            return Fail<int>(error);
    return ::open(path, flags, mode);
}

ssize_t FaultRead(int fd, void* data, std::size_t size) {
    if (Active())
        if (const int error = CheckFd(FaultOp::kRead, fd))
            return Fail<ssize_t>(error);
    return ::read(fd, data, size);
}

ssize_t FaultWrite(int fd, const void* data, std::size_t size) {
    if (Active())
        if (const int error = CheckFd(FaultOp::kWrite, fd))
            return Fail<ssize_t>(error);
    return ::write(fd, data, size);
}

// Shares kWrite with FaultWrite, so both advance the same counters.
ssize_t FaultPwrite(int fd, const void* data, std::size_t size, off_t offset) {
    if (Active())
        if (const int error = CheckFd(FaultOp::kWrite, fd))
            return Fail<ssize_t>(error);
    return ::pwrite(fd, data, size, offset);
}

int FaultFsync(int fd) {
    if (Active())
        if (const int error = CheckFd(FaultOp::kFsync, fd))
            return Fail<int>(error);
    return ::fsync(fd);
}

int FaultSyncfs(int fd) {
    if (Active())
        if (const int error = CheckFd(FaultOp::kFsync, fd))
            return Fail<int>(error);
    return ::syncfs(fd);
}

// Both names go into one check, so a rule that matches source and destination still counts one
// call.
int FaultRename(const char* from, const char* to) {
    if (Active())
        if (const int error = Check(FaultOp::kRename, from, to))
            return Fail<int>(error);
    return ::rename(from, to);
}

int FaultRenameat2(const char* from, const char* to, unsigned flags) {
    if (Active())
        if (const int error = Check(FaultOp::kRename, from, to))
            return Fail<int>(error);
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, flags);
}

// The source is checked first; if that fails, write rules do not count the call.
ssize_t FaultCopyFileRange(int in, int out, std::size_t size) {
    if (Active()) {
        if (const int error = CheckFd(FaultOp::kRead, in))
            return Fail<ssize_t>(error);
        if (const int error = CheckFd(FaultOp::kWrite, out))
            return Fail<ssize_t>(error);
    }
    // Null offsets make the kernel use and advance both descriptors' own positions.
    return ::copy_file_range(in, nullptr, out, nullptr, size, 0);
}

ssize_t FaultSendfile(int out, int in, std::size_t size) {
    if (Active()) {
        if (const int error = CheckFd(FaultOp::kRead, in))
            return Fail<ssize_t>(error);
        if (const int error = CheckFd(FaultOp::kWrite, out))
            return Fail<ssize_t>(error);
    }
    return ::sendfile(out, in, nullptr, size);
}

// Returns the error without touching errno, so it cannot go through Fail and must handle the kill
// value itself.
int FaultCheckNamed(FaultOp op, const std::string& path) {
    if (!Active())
        return 0;
    const int error = Check(op, path, std::string(), true);
    if (error == kFaultKillProcess)
        ::kill(::getpid(), SIGKILL);
    return error;
}

// Figures are searched in the order they were added, and a lookup does not raise the fired count.
std::optional<std::int64_t> FaultFreeBytes(const std::string& path) {
    if (!Active())
        return std::nullopt;
    Faults& faults = State();
    std::lock_guard lock(faults.mutex);
    for (const auto& [text, bytes] : faults.freeBytes)
        if (path.find(text) != std::string::npos)
            return bytes;
    return std::nullopt;
}

}  // namespace ark
