#include "platform/page_cache.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <vector>

namespace ark {

namespace {

// The answer tests installed; kUnset asks the kernel. Read once per file by helper threads.
constexpr int kUnset = -1;
std::atomic<int> g_answer{kUnset};

// cachestat(2), Linux 6.5; older C library headers do not name it.
#ifndef __NR_cachestat
#if defined(__x86_64__) || defined(__aarch64__) || defined(__i386__) || defined(__arm__)
#define __NR_cachestat 451
#endif
#endif

struct CachestatRange {
    std::uint64_t off;
    std::uint64_t len;
};
struct Cachestat {
    std::uint64_t nrCache;
    std::uint64_t nrDirty;
    std::uint64_t nrWriteback;
    std::uint64_t nrEvicted;
    std::uint64_t nrRecentlyEvicted;
};

std::uint64_t PagesOf(std::int64_t size, long pageSize) {
    const auto page = static_cast<std::uint64_t>(pageSize);
    return (static_cast<std::uint64_t>(size) + page - 1) / page;
}

// The kernel's page count of the whole file; kUnknown where it has no cachestat or refuses.
Residency AskCachestat(int fd, std::int64_t size, long pageSize, bool& unsupported) {
    unsupported = true;
#ifdef __NR_cachestat
    CachestatRange range{0, 0};  // a length of 0: up to the end of the file
    Cachestat stat{};
    if (::syscall(__NR_cachestat, fd, &range, &stat, 0) == 0) {
        unsupported = false;
        return stat.nrCache >= PagesOf(size, pageSize) ? Residency::kInMemory : Residency::kNotInMemory;
    }
    unsupported = errno == ENOSYS;
#else
    (void)fd;
    (void)size;
    (void)pageSize;
#endif
    return Residency::kUnknown;
}

// mincore on a read-only mapping of the file. The kernel reports every page of a file the caller
// neither owns nor may write as present, so only those it owns (or a privileged caller) are asked.
Residency AskMincore(int fd, std::int64_t size, long pageSize) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || (st.st_uid != ::geteuid() && ::geteuid() != 0))
        return Residency::kUnknown;
    const auto length = static_cast<std::size_t>(size);
    void* map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED)
        return Residency::kUnknown;
    std::vector<unsigned char> pages(PagesOf(size, pageSize));
    Residency answer = Residency::kUnknown;
    if (::mincore(map, length, pages.data()) == 0) {
        answer = Residency::kInMemory;
        for (const unsigned char page : pages) {
            if ((page & 1) == 0) {
                answer = Residency::kNotInMemory;
                break;
            }
        }
    }
    ::munmap(map, length);
    return answer;
}

}  // namespace

Residency ResidencyOf(int fd, std::int64_t size) {
    if (const int answer = g_answer.load(std::memory_order_relaxed); answer != kUnset)
        return static_cast<Residency>(answer);
    // Nothing to read is nothing to wait for.
    if (size <= 0)
        return Residency::kInMemory;
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pageSize <= 0)
        return Residency::kUnknown;
    bool unsupported = false;
    const Residency answer = AskCachestat(fd, size, pageSize, unsupported);
    if (!unsupported)
        return answer;
    return AskMincore(fd, size, pageSize);
}

ResidencyAnswerScope::ResidencyAnswerScope(Residency answer) {
    g_answer.store(static_cast<int>(answer));
}

ResidencyAnswerScope::~ResidencyAnswerScope() {
    g_answer.store(kUnset);
}

}  // namespace ark
