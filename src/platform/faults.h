#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace ark {

// Fault injection for tests: the engine's file I/O goes through the wrappers below, and a test can
// make the Nth open, read, write, fsync or rename of a path fail with an errno of its choice, or make
// a volume report a chosen amount of free space, without root and without a small file system.
//
// Off by default. While no rule is installed every wrapper is the plain system call after one
// relaxed atomic load, so release builds pay nothing measurable.
//
// Use (typically in a test):
//
//     FaultScope faults;                                    // clears every rule on the way out
//     faults.Fail({FaultOp::kRead, "/src/mailbox", 2, 0, EIO});  // 2nd read and every later one
//     faults.Fail({FaultOp::kOpen, "secret", 1, 1, EACCES});      // the first open only
//     faults.SetFreeBytes("/store", 1000);                 // statvfs of the store says 1,000 bytes
//     ... run the code ...
//     EXPECT_GT(faults.Fired(), 0);
//
// Matching: a rule applies to a call when `pathContains` is empty or a substring of the call's path.
// For calls on a descriptor (read, write, fsync) the path is the one the descriptor names now
// (/proc/self/fd), so a temporary file renamed into place is matched under its new name. A rename
// matches on either its source or its destination. Each rule counts the calls it matches; call
// number `nth` (1-based) fails, and so do the `count - 1` matching calls after it (`count` 0: every
// matching call from the nth on). A failing call does nothing and returns -1 with `error` in errno.
// The counters are shared by all threads (helpers that read ahead count too: tests that need an
// exact count switch those off).
//
// copy_file_range and sendfile count as one read of the source and one write of the destination.
// A rule whose error is kFaultKillProcess ends the process at once with SIGKILL instead of failing
// the call: a crash at that exact point, for tests that run the code in a child process.
//
// statvfs-based free space (VolumeFreeBytes) reports the fake figure of the first SetFreeBytes
// whose text is a substring of the path asked about.
enum class FaultOp { kOpen, kRead, kWrite, kFsync, kRename };

inline constexpr int kFaultKillProcess = -9;

struct FaultRule {
    FaultOp op = FaultOp::kRead;
    std::string pathContains;
    int nth = 1;
    int count = 1;
    int error = EIO;
};

// Installs a rule (rules are checked in the order installed; the first that fires decides).
void InjectFault(const FaultRule& rule);
// Reports free bytes for every path containing `pathContains` (negative: the volume cannot be asked).
void FakeFreeBytes(const std::string& pathContains, std::int64_t bytes);
// Removes every rule and fake figure and resets the counters.
void ClearFaults();
// How many calls have failed through a rule since the last ClearFaults.
int FaultsFired();

// Installs rules for the lifetime of a scope (the usual form in tests).
class FaultScope {
  public:
    FaultScope() = default;
    ~FaultScope() { ClearFaults(); }
    FaultScope(const FaultScope&) = delete;
    FaultScope& operator=(const FaultScope&) = delete;
    void Fail(const FaultRule& rule) { InjectFault(rule); }
    void SetFreeBytes(const std::string& pathContains, std::int64_t bytes) {
        FakeFreeBytes(pathContains, bytes);
    }
    int Fired() const { return FaultsFired(); }
};

// The wrappers the engine calls in place of the system calls of the same names.
int FaultOpen(const char* path, int flags, mode_t mode = 0);
ssize_t FaultRead(int fd, void* data, std::size_t size);
ssize_t FaultWrite(int fd, const void* data, std::size_t size);
ssize_t FaultPwrite(int fd, const void* data, std::size_t size, off_t offset);
int FaultFsync(int fd);
int FaultSyncfs(int fd);
int FaultRename(const char* from, const char* to);
// renameat2(AT_FDCWD, from, AT_FDCWD, to, flags).
int FaultRenameat2(const char* from, const char* to, unsigned flags);
ssize_t FaultCopyFileRange(int in, int out, std::size_t size);
ssize_t FaultSendfile(int out, int in, std::size_t size);
// For I/O that does not go through the wrappers (the database engine's own writes, through its file
// layer): the errno a call of `op` on `path` is to fail with, or 0 to let it run. Only rules that
// name a path count, so that a rule meant for every file of a copy does not fail the catalogue.
// A kFaultKillProcess rule ends the process here.
int FaultCheckNamed(FaultOp op, const std::string& path);
// The fake free space for `path` when a figure is set for it.
std::optional<std::int64_t> FaultFreeBytes(const std::string& path);

}  // namespace ark
