#include "platform/filesystem_identity.h"

#include <blkid/blkid.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>

namespace ark {

namespace {

// Magic numbers of file systems whose f_fsid the kernel builds from the device number.
constexpr unsigned long kMsdosMagic = 0x4d44;
constexpr unsigned long kExfatMagic = 0x2011BAB0;

// The device number as the kernel encodes it into f_fsid where it has nothing better
// (huge_encode_dev): minor's low byte, then the major, then the rest of the minor.
std::uint64_t KernelDeviceEncoding(dev_t device) {
    const std::uint64_t maj = major(device), min = minor(device);
    return (min & 0xffu) | (maj << 8) | ((min & ~std::uint64_t{0xffu}) << 12);
}

// The UUID of block device `device` from the links udev keeps in /dev/disk/by-uuid.
std::string UuidFromLinks(dev_t device) {
    constexpr const char* kFolder = "/dev/disk/by-uuid";
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(kFolder), ::closedir);
    if (!dir)
        return {};
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat target {};
        if (::stat((std::string(kFolder) + "/" + name).c_str(), &target) == 0 && S_ISBLK(target.st_mode) &&
            target.st_rdev == device)
            return name;
    }
    return {};
}

struct ProbeFree {
    void operator()(blkid_probe probe) const { blkid_free_probe(probe); }
};

// The UUID in the superblock of block device `device`; needs the right to read the device, and
// works without udev (containers, rescue systems).
std::string UuidFromSuperblock(dev_t device) {
    std::unique_ptr<char, decltype(&std::free)> name(blkid_devno_to_devname(device), &std::free);
    if (!name)
        return {};
    std::unique_ptr<std::remove_pointer_t<blkid_probe>, ProbeFree> probe(
        blkid_new_probe_from_filename(name.get()));
    if (!probe)
        return {};
    blkid_probe_enable_superblocks(probe.get(), 1);
    blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_UUID);
    const char* uuid = nullptr;
    std::size_t length = 0;
    if (blkid_do_safeprobe(probe.get()) != 0 ||
        blkid_probe_lookup_value(probe.get(), "UUID", &uuid, &length) != 0 || !uuid)
        return {};
    return std::string(uuid);
}

}  // namespace

FileSystemIdentity FileSystemIdentityOf(const std::string& path) {
    FileSystemIdentity identity;
    struct stat st {};
    struct statfs fs {};
    if (::stat(path.c_str(), &st) != 0 || ::statfs(path.c_str(), &fs) != 0)
        return identity;
    // Devices with major 0 are the kernel's anonymous ones (btrfs subvolumes, overlays, tmpfs):
    // no block device, no superblock to read.
    if (major(st.st_dev) != 0) {
        identity.uuid = UuidFromLinks(st.st_dev);
        if (identity.uuid.empty())
            identity.uuid = UuidFromSuperblock(st.st_dev);
    }
    std::uint32_t words[2];
    static_assert(sizeof(words) == sizeof(fs.f_fsid));
    std::memcpy(words, &fs.f_fsid, sizeof(words));
    const std::uint64_t fsid = std::uint64_t{words[1]} << 32 | words[0];
    // An fsid made of the device number changes when the same disk comes back at another node.
    const auto magic = static_cast<unsigned long>(fs.f_type);
    if (fsid != 0 && fsid != KernelDeviceEncoding(st.st_dev) && magic != kMsdosMagic &&
        magic != kExfatMagic) {
        char text[17];
        std::snprintf(text, sizeof(text), "%08x%08x", words[0], words[1]);
        identity.fsid = text;
    }
    return identity;
}

std::string FileSystemChange(const FileSystemIdentity& before, const FileSystemIdentity& now) {
    if (!before.uuid.empty() && !now.uuid.empty())
        return before.uuid == now.uuid ? std::string() : "UUID " + now.uuid + " (was " + before.uuid + ")";
    if (!before.fsid.empty() && !now.fsid.empty())
        return before.fsid == now.fsid ? std::string()
                                       : "file system id " + now.fsid + " (was " + before.fsid + ")";
    return {};
}

}  // namespace ark
