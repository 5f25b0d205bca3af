#include "platform/page_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/unique_fd.h"
#include "test_support.h"

namespace ark {
namespace {

// The kernel's own answer: a file just written is in memory; once its pages are dropped it is not,
// and reading it whole brings it back.
TEST(PageCache, TellsAFileInMemoryFromOneThatMustComeFromTheDisk) {
    test::TempDir dir;
    const std::string path = dir / "file";
    const std::int64_t size = 1 << 20;
    test::WriteFile(path, std::string(static_cast<std::size_t>(size), 'x'));
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    const Residency fresh = ResidencyOf(fd.get(), size);
    if (fresh == Residency::kUnknown)
        GTEST_SKIP() << "this kernel cannot tell which pages are in memory";
    EXPECT_EQ(fresh, Residency::kInMemory);

    ASSERT_EQ(::fdatasync(fd.get()), 0);
    ASSERT_EQ(::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED), 0);
    if (ResidencyOf(fd.get(), size) == Residency::kInMemory)
        GTEST_SKIP() << "this file system keeps its pages in memory (tmpfs)";
    EXPECT_EQ(ResidencyOf(fd.get(), size), Residency::kNotInMemory);

    EXPECT_EQ(test::ReadFile(path).size(), static_cast<std::size_t>(size));
    EXPECT_EQ(ResidencyOf(fd.get(), size), Residency::kInMemory);
}

}  // namespace
}  // namespace ark
