#include "platform/machine.h"

#include <sched.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

namespace ark {

namespace {

namespace fs = std::filesystem;

// One processor set large enough for any machine Linux runs on.
constexpr int kMaxCpus = 8192;

struct CpuSetDeleter {
    void operator()(cpu_set_t* set) const { CPU_FREE(set); }
};

// The `queue/rotational` flag of a block device folder: 1, 0, or -1 when it has none.
int RotationalFlag(const fs::path& device) {
    std::ifstream in(device / "queue" / "rotational");
    int flag = -1;
    if (!(in >> flag))
        return -1;
    return flag;
}

// Whether the block device whose sysfs folder is `device` seeks; `depth` bounds the walk down
// through stacked devices (a mapped device over a RAID over disks).
bool DeviceSeeks(const fs::path& device, int depth) {
    std::error_code ec;
    fs::path disk = device;
    // A partition has no queue of its own: its disk is the folder above it.
    if (fs::exists(device / "partition", ec))
        disk = device.parent_path();
    // Mapped and RAID devices report a flag of their own that often says 0 whatever lies below, so
    // the disks they are made of decide.
    const fs::path slaves = disk / "slaves";
    if (depth > 0 && fs::is_directory(slaves, ec)) {
        bool any = false;
        bool seeks = false;
        for (const auto& entry : fs::directory_iterator(slaves, ec)) {
            any = true;
            const fs::path below = fs::canonical(entry.path(), ec);
            if (!ec && DeviceSeeks(below, depth - 1))
                seeks = true;
        }
        if (any)
            return seeks;
    }
    return RotationalFlag(disk) == 1;
}

}  // namespace

unsigned UsableProcessorCount() {
    std::unique_ptr<cpu_set_t, CpuSetDeleter> set(CPU_ALLOC(kMaxCpus));
    if (set) {
        const std::size_t size = CPU_ALLOC_SIZE(kMaxCpus);
        CPU_ZERO_S(size, set.get());
        if (::sched_getaffinity(0, size, set.get()) == 0) {
            const int count = CPU_COUNT_S(size, set.get());
            if (count > 0)
                return static_cast<unsigned>(count);
        }
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

std::uint64_t PhysicalMemoryBytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0)
        return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

bool IsRotationalDevice(unsigned major, unsigned minor, const std::string& sysRoot) {
    std::error_code ec;
    const fs::path link =
        fs::path(sysRoot) / "dev" / "block" / (std::to_string(major) + ":" + std::to_string(minor));
    const fs::path device = fs::canonical(link, ec);
    if (ec)
        return false;
    return DeviceSeeks(device, 4);
}

DiskKind DiskKindSetting() {
    const char* text = std::getenv("ARK_DISKS");
    if (text == nullptr)
        return DiskKind::kDetect;
    const std::string value(text);
    if (value == "solid")
        return DiskKind::kSolid;
    if (value == "seeking")
        return DiskKind::kSeeking;
    return DiskKind::kDetect;
}

bool IsRotationalPath(const std::string& path, const std::string& sysRoot) {
    // Virtual disks (virtio, most cloud volumes) report that they rotate whatever backs them, and a
    // person who knows better says so; a setting that says nothing leaves it to the flag.
    if (const DiskKind kind = DiskKindSetting(); kind != DiskKind::kDetect)
        return kind == DiskKind::kSeeking;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return false;
    return IsRotationalDevice(major(st.st_dev), minor(st.st_dev), sysRoot);
}

bool IsRemoteFileSystemType(long type) {
    switch (static_cast<unsigned long>(type) & 0xFFFFFFFFul) {
        case 0x6969:      // NFS
        case 0x517B:      // SMB
        case 0xFF534D42:  // CIFS
        case 0xFE534D42:  // SMB2
        case 0x65735546:  // FUSE (sshfs, ntfs-3g, rclone, gvfs...)
        case 0x01021997:  // 9P (v9fs)
        case 0x5346414F:  // AFS
        case 0x6B414653:  // kAFS
        case 0x00C36400:  // Ceph
        case 0x47504653:  // GPFS
        case 0x0BD00BD0:  // Lustre
        case 0x73757245:  // Coda
        case 0x564C:      // NCP
            return true;
        default:
            return false;
    }
}

bool IsRemoteFileSystem(const std::string& path) {
    struct statfs info {};
    if (::statfs(path.c_str(), &info) != 0)
        return true;
    return IsRemoteFileSystemType(static_cast<long>(info.f_type));
}

Parallelism ChooseParallelism(unsigned processors, bool sourceRotational, bool storeRotational) {
    constexpr unsigned kSeekingDisk = 2;
    const unsigned all = std::max(1u, processors);
    Parallelism choice;
    choice.readers = sourceRotational ? std::min(all, kSeekingDisk) : all;
    // A copy reads the source and writes the store, so either disk seeking limits it.
    choice.writers = (sourceRotational || storeRotational) ? std::min(all, kSeekingDisk) : all;
    return choice;
}

}  // namespace ark
