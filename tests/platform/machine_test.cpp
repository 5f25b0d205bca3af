#include "platform/machine.h"

#include <sched.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "test_support.h"

namespace ark {
namespace {

namespace fs = std::filesystem;

TEST(Machine, ProcessorCountFollowsTheAffinityMask) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(UsableProcessorCount(), static_cast<unsigned>(CPU_COUNT(&all)));

    // A thread narrowed to one processor (as taskset narrows a process) counts one, whatever the
    // machine has.
    int first = 0;
    while (!CPU_ISSET(first, &all))
        ++first;
    unsigned narrowed = 0;
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        if (sched_setaffinity(0, sizeof one, &one) == 0)
            narrowed = UsableProcessorCount();
    }).join();
    EXPECT_EQ(narrowed, 1u);
}

// A small sysfs: sda (rotating) with partition sda1, nvme0n1 (solid state) with partition
// nvme0n1p1, dm-0 mapped over sda1 and dm-1 over nvme0n1p1 (both report 0 of their own), md0 a
// RAID over nvme0n1p1 and sda1, and a device without a queue.
class FakeSys {
  public:
    FakeSys() {
        Disk("sda", 1);
        Partition("sda", "sda1");
        Disk("nvme0n1", 0);
        Partition("nvme0n1", "nvme0n1p1");
        Disk("dm-0", 0);
        Slave("dm-0", "sda/sda1");
        Disk("dm-1", 0);
        Slave("dm-1", "nvme0n1/nvme0n1p1");
        Disk("md0", 0);
        Slave("md0", "nvme0n1/nvme0n1p1");
        Slave("md0", "sda/sda1");
        fs::create_directories(Block() / "zram0");
        Link("8:0", "sda");
        Link("8:1", "sda/sda1");
        Link("259:0", "nvme0n1");
        Link("259:1", "nvme0n1/nvme0n1p1");
        Link("253:0", "dm-0");
        Link("253:1", "dm-1");
        Link("9:0", "md0");
        Link("252:0", "zram0");
    }
    const std::string& Root() const { return dir_.Path(); }
    void Link(const std::string& numbers, const std::string& device) {
        fs::create_directories(fs::path(dir_.Path()) / "dev/block");
        fs::create_symlink(Block() / device, fs::path(dir_.Path()) / "dev/block" / numbers);
    }

  private:
    fs::path Block() const { return fs::path(dir_.Path()) / "devices/virtual/block"; }
    void Disk(const std::string& name, int rotational) {
        test::WriteFile(Block() / name / "queue/rotational", std::to_string(rotational) + "\n");
    }
    void Partition(const std::string& disk, const std::string& name) {
        test::WriteFile(Block() / disk / name / "partition", "1\n");
    }
    void Slave(const std::string& device, const std::string& below) {
        fs::create_directories(Block() / device / "slaves");
        fs::create_symlink(Block() / below, Block() / device / "slaves" / fs::path(below).filename());
    }
    test::TempDir dir_;
};

TEST(Machine, RotationalDetectionFollowsPartitionsAndStackedDevices) {
    const FakeSys sys;
    const struct {
        unsigned major, minor;
        bool seeks;
    } cases[] = {
        {8, 0, true},     // the rotating disk itself
        {8, 1, true},     // its partition, which has no queue of its own
        {259, 0, false},  // a solid-state disk
        {259, 1, false},  // and its partition
        {253, 0, true},   // a mapped device over the rotating disk's partition
        {253, 1, false},  // a mapped device over the solid-state one
        {9, 0, true},     // a RAID with one rotating member
        {252, 0, false},  // no queue flag: cannot be told
        {7, 3, false},    // no such device
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsRotationalDevice(c.major, c.minor, sys.Root()), c.seeks) << c.major << ":" << c.minor;
    // A path on a device sysfs does not know (the fake has none of the real ones) and a missing path.
    test::TempDir dir;
    EXPECT_FALSE(IsRotationalPath(dir.Path(), sys.Root()));
    EXPECT_FALSE(IsRotationalPath(dir / "missing", "/sys"));
}

// Virtual disks report that they rotate whatever backs them: ARK_DISKS says otherwise, and only a
// value it knows changes the answer.
TEST(Machine, TheDisksSettingAnswersInsteadOfTheFlag) {
    FakeSys sys;
    test::TempDir dir;
    struct stat st {};
    ASSERT_EQ(::stat(dir.Path().c_str(), &st), 0);
    sys.Link(std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)), "sda");
    const struct {
        const char* setting;
        bool seeks;
    } cases[] = {{nullptr, true}, {"solid", false}, {"seeking", true}, {"ssd", true}, {"", true}};
    for (const auto& c : cases) {
        if (c.setting)
            ::setenv("ARK_DISKS", c.setting, 1);
        else
            ::unsetenv("ARK_DISKS");
        EXPECT_EQ(IsRotationalPath(dir.Path(), sys.Root()), c.seeks) << (c.setting ? c.setting : "unset");
    }
    ::unsetenv("ARK_DISKS");
    test::TempDir other;
    ::setenv("ARK_DISKS", "seeking", 1);
    EXPECT_TRUE(IsRotationalPath(other.Path(), "/no/such/sys"));
    ::unsetenv("ARK_DISKS");
}

TEST(Machine, NetworkAndUserSpaceFileSystemsAreRemote) {
    const struct {
        long type;
        bool remote;
    } cases[] = {
        {0x6969, true},                                    // NFS
        {0x517B, true},                                    // SMB
        {static_cast<long>(0xFF534D42u), true},            // CIFS
        {static_cast<long>(0xFE534D42u), true},            // SMB2
        {0x65735546, true},                                // FUSE
        {0x01021997, true},                                // 9P
        {0xEF53, false},                                   // ext2/3/4
        {0x58465342, false},                               // XFS
        {static_cast<long>(0x9123683Eu), false},           // Btrfs
        {0x01021994, false},                               // tmpfs
        {0x794C7630, false},                               // overlayfs
        {static_cast<long>(0xFFFFFFFF00006969ull), true},  // the type sign-extended by a 64-bit field
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsRemoteFileSystemType(c.type), c.remote) << std::hex << c.type;
    test::TempDir dir;
    EXPECT_FALSE(IsRemoteFileSystem(dir.Path()));
    // A path that cannot be asked is treated as remote: nothing is trusted there.
    EXPECT_TRUE(IsRemoteFileSystem(dir / "missing"));
}

TEST(Machine, ParallelismChoice) {
    const struct {
        unsigned processors;
        bool sourceSeeks, storeSeeks;
        Parallelism expected;
    } cases[] = {
        {16, false, false, {16, 16}}, {16, true, false, {2, 2}}, {16, false, true, {16, 2}},
        {16, true, true, {2, 2}},     {2, false, false, {2, 2}}, {1, true, true, {1, 1}},
        {1, false, false, {1, 1}},    {0, false, false, {1, 1}},
    };
    for (const auto& c : cases) {
        const Parallelism got = ChooseParallelism(c.processors, c.sourceSeeks, c.storeSeeks);
        EXPECT_EQ(got, c.expected) << c.processors << " " << c.sourceSeeks << " " << c.storeSeeks << ": "
                                   << got.readers << "/" << got.writers;
    }
}

}  // namespace
}  // namespace ark
