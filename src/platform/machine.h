#pragma once

#include <cstdint>
#include <string>

namespace ark {

// How many processors this process may run on (its affinity mask, which taskset and cgroups
// narrow), never fewer than one.
unsigned UsableProcessorCount();

// The machine's memory in bytes; 0 when it cannot be told.
std::uint64_t PhysicalMemoryBytes();

// What the environment variable ARK_DISKS says of the disks: "solid" (none seeks), "seeking" (all
// do) or anything else, unset included: ask each disk's own flag.
enum class DiskKind { kDetect, kSolid, kSeeking };
DiskKind DiskKindSetting();

// Whether the disk holding `path` seeks (a rotating disk): the `queue/rotational` flag of its
// block device, followed from a partition to its disk and from a mapped or RAID device to the
// disks below it (rotational when any of them is). False when it cannot be told (tmpfs, overlay,
// a path that does not exist). `sysRoot` is where sysfs is mounted; tests pass a tree of their own.
// ARK_DISKS, when it says "solid" or "seeking", answers instead of the flag.
bool IsRotationalPath(const std::string& path, const std::string& sysRoot = "/sys");
// As IsRotationalPath, for the block device numbers of a file's `st_dev`.
bool IsRotationalDevice(unsigned major, unsigned minor, const std::string& sysRoot = "/sys");

// Whether a file system of that `statfs` type is reached over the network or served by a
// program in user space (NFS, SMB/CIFS, FUSE and the other network file systems): there a file's
// size and times are not a trustworthy sign that its content is unchanged.
bool IsRemoteFileSystemType(long type);
// IsRemoteFileSystemType of the file system holding `path`; true when it cannot be asked, as
// trusting a stamp there is the risky choice.
bool IsRemoteFileSystem(const std::string& path);

// How many helper threads a backup or restore uses: `readers` read source files (digests computed
// ahead), `writers` make copies. Every processor on solid-state disks; a disk that seeks gets two,
// since sixteen readers only make its heads jump between files.
struct Parallelism {
    unsigned readers = 1;
    unsigned writers = 1;
    bool operator==(const Parallelism&) const = default;
};
Parallelism ChooseParallelism(unsigned processors, bool sourceRotational, bool storeRotational);

}  // namespace ark
