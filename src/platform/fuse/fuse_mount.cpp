#include "platform/fuse/fuse_mount.h"

#define FUSE_USE_VERSION 31
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace ark {
namespace {

// What the callbacks reach through the FUSE context: the tree and the files it opened. The
// callbacks run on several threads; `lock` guards the table of open files.
struct Server {
    MountedTree& tree;
    std::mutex lock;
    std::map<std::uint64_t, std::shared_ptr<MountedFile>> files;
    std::uint64_t nextHandle = 1;
};

Server& Self() {
    return *static_cast<Server*>(fuse_get_context()->private_data);
}

void ToStat(const MountedAttributes& a, struct stat* st) {
    std::memset(st, 0, sizeof *st);
    st->st_mode = static_cast<mode_t>(a.mode);
    st->st_uid = static_cast<uid_t>(a.uid);
    st->st_gid = static_cast<gid_t>(a.gid);
    st->st_size = static_cast<off_t>(a.size);
    st->st_nlink = a.links;
    st->st_rdev = static_cast<dev_t>(a.rdev);
    st->st_blksize = 65536;
    st->st_blocks = static_cast<blkcnt_t>((a.size + 511) / 512);
    st->st_mtim.tv_sec = static_cast<time_t>(a.mtimeNs / 1'000'000'000);
    st->st_mtim.tv_nsec = static_cast<long>(a.mtimeNs % 1'000'000'000);
    st->st_ctim.tv_sec = static_cast<time_t>(a.ctimeNs / 1'000'000'000);
    st->st_ctim.tv_nsec = static_cast<long>(a.ctimeNs % 1'000'000'000);
    // Nothing records when a file was last read: its modification time stands in.
    st->st_atim = st->st_mtim;
}

int GetAttr(const char* path, struct stat* st, fuse_file_info*) {
    MountedAttributes attributes;
    if (const int error = Self().tree.Attributes(path, attributes))
        return -error;
    ToStat(attributes, st);
    return 0;
}

int ReadLink(const char* path, char* buffer, std::size_t size) {
    std::string target;
    if (const int error = Self().tree.LinkTarget(path, target))
        return -error;
    if (size == 0)
        return -EINVAL;
    // FUSE wants the text ended by a NUL, cut to the buffer as readlink(2) cuts it.
    const std::size_t n = std::min(target.size(), size - 1);
    std::memcpy(buffer, target.data(), n);
    buffer[n] = '\0';
    return 0;
}

int Open(const char* path, fuse_file_info* fi) {
    if ((fi->flags & O_ACCMODE) != O_RDONLY)
        return -EROFS;
    Server& self = Self();
    std::unique_ptr<MountedFile> file;
    if (const int error = self.tree.Open(path, file))
        return -error;
    std::lock_guard<std::mutex> guard(self.lock);
    const std::uint64_t handle = self.nextHandle++;
    self.files[handle] = std::move(file);
    fi->fh = handle;
    // A run's files never change: what the kernel cached of one stays right.
    fi->keep_cache = 1;
    return 0;
}

int Read(const char*, char* buffer, std::size_t size, off_t offset, fuse_file_info* fi) {
    Server& self = Self();
    std::shared_ptr<MountedFile> file;
    {
        std::lock_guard<std::mutex> guard(self.lock);
        const auto it = self.files.find(fi->fh);
        if (it == self.files.end())
            return -EBADF;
        file = it->second;
    }
    // Read outside the lock: reads of other files go on meanwhile.
    return static_cast<int>(file->Read(buffer, size, offset));
}

int Release(const char*, fuse_file_info* fi) {
    Server& self = Self();
    std::lock_guard<std::mutex> guard(self.lock);
    self.files.erase(fi->fh);
    return 0;
}

int ReadDir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
            fuse_readdir_flags) {
    std::vector<std::pair<std::string, MountedAttributes>> entries;
    if (const int error = Self().tree.List(path, entries))
        return -error;
    fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    for (const auto& [name, attributes] : entries) {
        struct stat st {};
        ToStat(attributes, &st);
        if (fill(buffer, name.c_str(), &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0)
            return -ENOMEM;
    }
    return 0;
}

void* Init(fuse_conn_info*, fuse_config* config) {
    config->kernel_cache = 1;
    // A recorded entry never changes, so the kernel may keep names and attributes for a while
    // instead of asking again for every file a copy walks. Names not found are never kept, so a
    // new run shows at once; a run deleted meanwhile answers "no such file" when opened.
    config->entry_timeout = 60;
    config->attr_timeout = 60;
    config->negative_timeout = 0;
    return fuse_get_context()->private_data;
}

// Frees what fuse_new and fuse_mount took, in the order libfuse asks for.
struct FuseHandle {
    fuse* f = nullptr;
    bool mounted = false;
    ~FuseHandle() {
        if (!f)
            return;
        if (mounted)
            fuse_unmount(f);
        fuse_destroy(f);
    }
};

struct Args {
    fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    ~Args() { fuse_opt_free_args(&args); }
};

}  // namespace

Status ServeMountedTree(const std::string& mountPoint, MountedTree& tree,
                        const std::function<void()>& mounted) {
    fuse_operations ops{};
    ops.getattr = GetAttr;
    ops.readlink = ReadLink;
    ops.open = Open;
    ops.read = Read;
    ops.release = Release;
    ops.readdir = ReadDir;
    ops.init = Init;

    Server server{tree, {}, {}, 1};
    Args args;
    // Read-only for every program; the kernel leaves permission checks to the tree, which shows
    // the recorded modes without enforcing them against this machine's users.
    for (const char* arg : {"arkctl", "-o", "ro,fsname=hoardwell,subtype=arkctl"})
        if (fuse_opt_add_arg(&args.args, arg) != 0)
            return Status::Error("out of memory");
    FuseHandle handle;
    handle.f = fuse_new(&args.args, &ops, sizeof ops, &server);
    if (!handle.f)
        return Status::Error("FUSE could not be started");
    if (fuse_mount(handle.f, mountPoint.c_str()) != 0)
        return Status::Error("cannot mount on " + mountPoint +
                             " (FUSE needs /dev/fuse and, for a user other than root, fusermount3 from the "
                             "fuse3 package)");
    handle.mounted = true;
    fuse_session* session = fuse_get_session(handle.f);
    if (fuse_set_signal_handlers(session) != 0)
        return Status::Error("cannot take the signals that end the mount");
    struct Handlers {
        fuse_session* session;
        ~Handlers() { fuse_remove_signal_handlers(session); }
    } handlers{session};
    if (mounted)
        mounted();
    // Several threads, so that a file being checked against its digest or read from a slow disk
    // holds up no other request. A signal ends the loop with its number; only a negative answer is
    // a failure.
    const int ended = fuse_loop_mt(handle.f, 0);
    if (ended < 0)
        return Status::Error("the mount on " + mountPoint + " failed: " + std::strerror(-ended));
    return Status::Ok();
}

}  // namespace ark
