#include "restore/mounted_runs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <vector>

#include "catalogue/stamps.h"
#include "catalogue/text_rules.h"
#include "files/crypt.h"
#include "files/file_copy.h"
#include "files/fs_common.h"
#include "files/store_layout.h"
#include "platform/unique_fd.h"
#include "restore/restore.h"
#include "shell/last_run.h"

namespace ark {
namespace {

// How long a read run list is trusted before a request reads it again.
constexpr std::int64_t kRunListAgeNs = 2'000'000'000;
// How many runs' trees are kept: a tree costs about 0.8 KB a file (a run of 22,000 files took
// 17 MiB), and two let a run be compared with another without reading either again.
constexpr std::size_t kTreesKept = 2;
constexpr std::size_t kReadChunk = 1 << 20;
// How many checked copies are remembered (about 100 bytes each).
constexpr std::size_t kVerifiedKept = 200'000;

std::int64_t MonotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::int64_t RunTimeNs(const std::string& datebk) {
    const std::optional<std::time_t> when = ParseRunDateText(datebk);
    return when ? static_cast<std::int64_t>(*when) * 1'000'000'000 : 0;
}

// The names of an absolute path; nullopt when one of them is "." or "..": a catalogue is outside
// input, and such a row would show a folder no path can reach.
std::optional<std::vector<std::string>> SplitPath(const std::string& path) {
    std::vector<std::string> names;
    std::size_t at = 0;
    while (at < path.size()) {
        const std::size_t end = path.find(kPathSeparator, at);
        const std::string name = path.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (name == "." || name == "..")
            return std::nullopt;
        if (!name.empty())
            names.push_back(name);
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return names;
}

// A stored copy read through its descriptor, within the size the run recorded.
class StoredFile : public MountedFile {
  public:
    // Takes over the descriptor `fd`.
    StoredFile(int fd, std::int64_t size) : fd_(fd), size_(size) {}
    int fd() const { return fd_.get(); }
    long Read(char* data, std::size_t size, std::int64_t offset) override {
        if (offset < 0)
            return -EINVAL;
        if (offset >= size_)
            return 0;
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(size), size_ - offset));
        std::size_t done = 0;
        while (done < want) {
            const ssize_t n = ::pread(fd_.get(), data + done, want - done, offset + static_cast<off_t>(done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return -EIO;
            // The copy was shortened after it was opened: what is missing is not the file's.
            if (n == 0)
                return -EIO;
            done += static_cast<std::size_t>(n);
        }
        return static_cast<long>(want);
    }

  private:
    UniqueFd fd_;
    std::int64_t size_;
};

// A file the run recorded as empty: it has no stored copy.
class EmptyFile : public MountedFile {
  public:
    long Read(char*, std::size_t, std::int64_t) override { return 0; }
};

// Whether the whole stored copy open on `fd` holds the content named `md5`.
bool HoldsDigest(int fd, const std::string& md5) {
    std::vector<char> buffer(kReadChunk);
    Md5 digest;
    off_t offset = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        digest.Update(buffer.data(), static_cast<std::size_t>(n));
        offset += n;
    }
    return digest.HexDigest() == md5;
}

}  // namespace

std::string RunFolderName(std::int64_t bid, const std::string& datebk) {
    int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0, consumed = 0;
    if (std::sscanf(datebk.c_str(), "%2d/%2d/%4d %2d:%2d:%2d%n", &day, &month, &year, &hour, &minute, &second,
                    &consumed) != 6 ||
        static_cast<std::size_t>(consumed) != datebk.size())
        return std::to_string(bid);
    char text[64];
    std::snprintf(text, sizeof text, "%lld-%04d-%02d-%02d_%02d%02d%02d", static_cast<long long>(bid), year,
                  month, day, hour, minute, second);
    return text;
}

MountedRuns::MountedRuns(Options options) : options_(std::move(options)) {}
MountedRuns::~MountedRuns() = default;

Status MountedRuns::Start() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (Status opened = db_.Open(options_.catalogue, CatalogueConnection::Mode::kReadOnly); !opened)
        return opened;
    if (Status read = RefreshRuns(true); !read)
        return read;
    if (options_.run) {
        for (const auto& [name, run] : runs_)
            if (run.bid == *options_.run)
                return Status::Ok();
        return Status::Error("there is no run " + std::to_string(*options_.run));
    }
    return Status::Ok();
}

Status MountedRuns::RefreshRuns(bool force) {
    const std::int64_t now = MonotonicNs();
    if (!force && now - runsReadAt_ < kRunListAgeNs)
        return Status::Ok();
    std::vector<RunRow> runs;
    if (Status read = ReadRuns(db_, runs); !read)
        return read;
    runsReadAt_ = now;
    runs_.clear();
    for (RunRow& run : runs)
        runs_[RunFolderName(run.bid, run.datebk)] = std::move(run);
    // A run that is gone (purged, deleted) takes its tree with it.
    trees_.remove_if([this](const std::unique_ptr<RunTree>& tree) {
        for (const auto& [name, run] : runs_)
            if (run.bid == tree->bid)
                return false;
        return true;
    });
    return Status::Ok();
}

MountedAttributes MountedRuns::RootAttributes() const {
    MountedAttributes a;
    a.mode = S_IFDIR | 0555;
    a.uid = options_.uid;
    a.gid = options_.gid;
    a.links = 2;
    for (const auto& [name, run] : runs_)
        a.mtimeNs = std::max(a.mtimeNs, RunTimeNs(run.datebk));
    a.ctimeNs = a.mtimeNs;
    return a;
}

class MountedRuns::TreeBuilder {
  public:
    TreeBuilder(const RunRow& run, const Options& options, RunTree& tree)
        : options_(options), runTime_(RunTimeNs(run.datebk)), tree_(tree) {
        tree_.bid = run.bid;
        tree_.nodes.clear();
        tree_.nodes.push_back(Folder());
    }

    // A folder the rows imply, with the run's time and the mount's owner.
    Node Folder() const {
        Node node;
        node.attributes.mode = S_IFDIR | 0555;
        node.attributes.uid = options_.uid;
        node.attributes.gid = options_.gid;
        node.attributes.links = 2;
        node.attributes.mtimeNs = node.attributes.ctimeNs = runTime_;
        return node;
    }

    // The node of the first `count` of `names` (made as a plain folder where missing, each name
    // below the last); with `create` false, nullopt where a name is missing or a file stands in the way.
    std::optional<std::size_t> Walk(const std::vector<std::string>& names, std::size_t count, bool create) {
        std::size_t at = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (!S_ISDIR(tree_.nodes[at].attributes.mode))
                return std::nullopt;
            const auto it = tree_.nodes[at].children.find(names[i]);
            if (it != tree_.nodes[at].children.end()) {
                at = it->second;
                continue;
            }
            if (!create)
                return std::nullopt;
            tree_.nodes.push_back(Folder());
            const std::size_t made = tree_.nodes.size() - 1;
            tree_.nodes[at].children.emplace(names[i], made);
            at = made;
        }
        return at;
    }
    void WalkPath(const std::string& path) {
        if (const auto names = SplitPath(path))
            Walk(*names, names->size(), true);
    }

    // Adds `node` under the name that ends `path`; nothing when something is there already.
    std::optional<std::size_t> Add(const std::string& path, Node node) {
        const auto names = SplitPath(path);
        if (!names || names->empty())
            return std::nullopt;
        const auto parent = Walk(*names, names->size() - 1, true);
        if (!parent || !S_ISDIR(tree_.nodes[*parent].attributes.mode) ||
            tree_.nodes[*parent].children.count(names->back()))
            return std::nullopt;
        tree_.nodes.push_back(std::move(node));
        const std::size_t made = tree_.nodes.size() - 1;
        tree_.nodes[*parent].children.emplace(names->back(), made);
        return made;
    }

    // A file row as a read-only file of the run's time; a row without a size or a digest cannot
    // be shown truthfully (the copy could not be judged) and is left out.
    void AddFile(const RunFileRow& row) {
        const std::int64_t size = RecordedSize(row.size);
        if (size < 0 || !IsDigestText(row.md5))
            return;
        Node node;
        node.attributes.mode = S_IFREG | 0444;
        node.attributes.uid = options_.uid;
        node.attributes.gid = options_.gid;
        node.attributes.size = size;
        node.attributes.mtimeNs = node.attributes.ctimeNs = runTime_;
        node.md5 = row.md5;
        Add(DecodeStoredPath(row.file), std::move(node));
    }

    // What a recorded stamp adds: a folder's or file's own mode, owner and times, an empty file,
    // a link or special entry.
    void ApplyStamp(const RecordedStamp& recorded) {
        const auto names = SplitPath(recorded.path);
        if (!names)
            return;
        const std::uint32_t mode = recorded.stamp.mode;
        if (S_ISDIR(mode)) {
            if (const auto at = Walk(*names, names->size(), true);
                at && S_ISDIR(tree_.nodes[*at].attributes.mode))
                Apply(tree_.nodes[*at].attributes, recorded.stamp, false);
        } else if (S_ISREG(mode)) {
            if (const auto at = Walk(*names, names->size(), false)) {
                if (S_ISREG(tree_.nodes[*at].attributes.mode))
                    Apply(tree_.nodes[*at].attributes, recorded.stamp, false);
            } else if (recorded.stamp.size == 0) {
                // Empty files are recorded by their stamps alone.
                Node node;
                Apply(node.attributes, recorded.stamp, true);
                Add(recorded.path, std::move(node));
            }
            // A file with content but no row was not backed up: it is not in the run.
        } else if (IsOtherEntry(mode)) {
            Node node;
            Apply(node.attributes, recorded.stamp, false);
            node.attributes.rdev = static_cast<std::uint64_t>(recorded.detail.rdev);
            node.target = recorded.detail.target;
            node.attributes.size = S_ISLNK(mode) ? static_cast<std::int64_t>(node.target.size()) : 0;
            Add(recorded.path, std::move(node));
        }
    }

  private:
    static void Apply(MountedAttributes& a, const PathStamp& stamp, bool withSize) {
        a.mode = stamp.mode;
        if (stamp.uid >= 0)
            a.uid = stamp.uid;
        if (stamp.gid >= 0)
            a.gid = stamp.gid;
        a.mtimeNs = stamp.mtimeNs;
        a.ctimeNs = stamp.ctimeNs;
        if (withSize)
            a.size = stamp.size;
    }

    const Options& options_;
    const std::int64_t runTime_;
    RunTree& tree_;
};

Status MountedRuns::LoadTree(const RunRow& run, RunTree& tree) {
    TreeBuilder builder(run, options_, tree);
    builder.WalkPath(DecodeStoredPath(run.source));
    std::vector<std::string> folders;
    if (Status read = ReadRunFolders(db_, run.bid, folders); !read)
        return read;
    for (const std::string& row : folders)
        builder.WalkPath(DecodeStoredPath(row));
    std::vector<RunFileRow> files;
    if (Status read = ReadRunFiles(db_, run.bid, files); !read)
        return read;
    for (const RunFileRow& row : files)
        builder.AddFile(row);
    std::vector<RecordedStamp> stamps;
    if (!LoadRunStamps(db_.Handle(), static_cast<std::int32_t>(run.bid), stamps))
        return Status::Error("the catalogue cannot be read: " + db_.LastError());
    for (const RecordedStamp& recorded : stamps)
        builder.ApplyStamp(recorded);
    return Status::Ok();
}

int MountedRuns::TreeOf(const RunRow& run, RunTree*& found) {
    for (auto it = trees_.begin(); it != trees_.end(); ++it) {
        if ((*it)->bid == run.bid) {
            trees_.splice(trees_.begin(), trees_, it);
            found = trees_.front().get();
            return 0;
        }
    }
    auto tree = std::make_unique<RunTree>();
    if (!LoadTree(run, *tree))
        return EIO;
    trees_.push_front(std::move(tree));
    if (trees_.size() > kTreesKept)
        trees_.pop_back();
    found = trees_.front().get();
    return 0;
}

int MountedRuns::Resolve(const std::string& path, Found& found) {
    const auto names = SplitPath(path);
    if (!names)
        return ENOENT;
    std::size_t first = 0;
    const RunRow* run = nullptr;
    // A catalogue busy with a backup's commit keeps the list it had; the next request asks again.
    static_cast<void>(RefreshRuns());
    if (options_.run) {
        for (const auto& [name, row] : runs_)
            if (row.bid == *options_.run)
                run = &row;
        // Deleted while mounted: an empty root rather than a mount that fails every request.
        if (!run) {
            if (!names->empty())
                return ENOENT;
            found.root = true;
            return 0;
        }
    } else {
        if (names->empty()) {
            found.root = true;
            return 0;
        }
        const auto it = runs_.find((*names)[0]);
        if (it == runs_.end())
            return ENOENT;
        run = &it->second;
        first = 1;
    }
    RunTree* tree = nullptr;
    if (const int error = TreeOf(*run, tree))
        return error;
    std::size_t at = 0;
    for (std::size_t i = first; i < names->size(); ++i) {
        const Node& node = tree->nodes[at];
        if (!S_ISDIR(node.attributes.mode))
            return ENOTDIR;
        const auto child = node.children.find((*names)[i]);
        if (child == node.children.end())
            return ENOENT;
        at = child->second;
    }
    found.tree = tree;
    found.node = &tree->nodes[at];
    return 0;
}

int MountedRuns::Attributes(const std::string& path, MountedAttributes& attributes) {
    std::lock_guard<std::mutex> guard(mutex_);
    Found found;
    if (const int error = Resolve(path, found))
        return error;
    attributes = found.root ? RootAttributes() : found.node->attributes;
    return 0;
}

int MountedRuns::List(const std::string& path,
                      std::vector<std::pair<std::string, MountedAttributes>>& entries) {
    entries.clear();
    std::lock_guard<std::mutex> guard(mutex_);
    Found found;
    if (const int error = Resolve(path, found))
        return error;
    if (found.root) {
        if (options_.run)
            return 0;
        MountedAttributes a = RootAttributes();
        for (const auto& [name, run] : runs_) {
            a.mtimeNs = a.ctimeNs = RunTimeNs(run.datebk);
            entries.emplace_back(name, a);
        }
        return 0;
    }
    if (!S_ISDIR(found.node->attributes.mode))
        return ENOTDIR;
    // The nodes stay put while this request runs: nothing below loads another tree.
    for (const auto& [name, index] : found.node->children)
        entries.emplace_back(name, found.tree->nodes[index].attributes);
    return 0;
}

int MountedRuns::LinkTarget(const std::string& path, std::string& target) {
    std::lock_guard<std::mutex> guard(mutex_);
    Found found;
    if (const int error = Resolve(path, found))
        return error;
    if (found.root || !S_ISLNK(found.node->attributes.mode))
        return EINVAL;
    target = found.node->target;
    return 0;
}

int MountedRuns::Open(const std::string& path, std::unique_ptr<MountedFile>& file) {
    std::int64_t size = 0;
    std::string md5;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        Found found;
        if (const int error = Resolve(path, found))
            return error;
        if (found.root || S_ISDIR(found.node->attributes.mode))
            return EISDIR;
        if (!S_ISREG(found.node->attributes.mode))
            return EINVAL;
        size = found.node->attributes.size;
        md5 = found.node->md5;
    }
    if (md5.empty()) {
        file = std::make_unique<EmptyFile>();
        return 0;
    }
    // The content is gone from the store (compacted away, or the copy lost): the entry is real,
    // its bytes are not to be had.
    const std::string stored = FindStoredFile(options_.filesFolder, StoredFileName(md5));
    if (stored.empty())
        return EIO;
    CopyCheck check;
    check.storedCopy = true;
    check.expectedSize = size;
    const int fd = OpenStoredCopy(stored, check);
    if (fd < 0)
        return check.damaged || errno == ENOENT || errno == ELOOP ? EIO : errno;
    auto opened = std::make_unique<StoredFile>(fd, size);
    // A copy of the right size may still hold other bytes (a disk that decayed): it is read through
    // once against its digest before any of it is shown, and only again when it has changed.
    FileStamp stamp;
    if (!StampOfFd(opened->fd(), stamp))
        return EIO;
    const std::string key = md5 + ":" + std::to_string(stamp.device) + ":" + std::to_string(stamp.inode) +
                            ":" + std::to_string(stamp.size) + ":" + std::to_string(stamp.mtimeNs) + ":" +
                            std::to_string(stamp.ctimeNs);
    bool checked = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        checked = verified_.count(key) > 0;
    }
    if (!checked) {
        if (!HoldsDigest(opened->fd(), md5))
            return EIO;
        std::lock_guard<std::mutex> guard(mutex_);
        // A bound on what is remembered: a copy forgotten is only checked again.
        if (verified_.size() >= kVerifiedKept)
            verified_.clear();
        verified_.insert(key);
    }
    file = std::move(opened);
    return 0;
}

}  // namespace ark
