#include "backup/file_find.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "platform/faults.h"
#include "platform/file_attributes.h"

namespace ark {

namespace {

// 100-ns ticks between 1 January 1601 and 1 January 1970.
constexpr std::int64_t kFileTimeEpochOffset = 116444736000000000LL;

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

bool HasWildcard(const std::string& component) {
    return component.find_first_of("*?") != std::string::npos;
}

// The full path the pattern stands for: relative patterns are taken from the current folder, as
// the system's full-path call does.
std::string FullPath(const std::string& pattern) {
    if (!pattern.empty() && pattern.front() == '/')
        return pattern;
    std::vector<char> cwd(PATH_MAX);
    while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
        if (errno != ERANGE)
            return pattern;
        cwd.resize(cwd.size() * 2);
    }
    std::string base = cwd.data();
    if (base.empty() || base.back() != '/')
        base += '/';
    return base + pattern;
}

// A file time (seconds and nanoseconds of the instant) as 100-ns ticks of the local wall clock
// since 1601; 0 when the instant has no local calendar form.
std::uint64_t LocalFileTime(const timespec& ts) {
    std::tm local{};
    const std::time_t t = ts.tv_sec;
    if (::localtime_r(&t, &local) == nullptr)
        return 0;
    const std::int64_t ticks = (static_cast<std::int64_t>(t) + local.tm_gmtoff) * 10000000LL +
                               ts.tv_nsec / 100 + kFileTimeEpochOffset;
    return ticks < 0 ? 0 : static_cast<std::uint64_t>(ticks);
}

// The stamp a getter asks for; the creation time is the inode change time on POSIX.
timespec StampOf(const struct stat& st, int stamp) {
    switch (stamp) {
        case CFileFind::kWriteStamp:
            return st.st_mtim;
        case CFileFind::kAccessStamp:
            return st.st_atim;
        default:
            return st.st_ctim;
    }
}

std::optional<std::time_t> DateOf(const timespec& ts) {
    std::tm local{};
    const std::time_t t = ts.tv_sec;
    if (::localtime_r(&t, &local) == nullptr)
        return std::nullopt;
    return t;
}

}  // namespace

// An open search and the entry found last. Everything but the name is read lazily from the
// directory entry: the scans only ask for the kind and the name, which the entry's type usually
// answers without a stat.
struct CFileFind::Search {
    std::unique_ptr<DIR, DirCloser> dir;
    int dirFd = -1;  // owned by `dir`, or by this object in single-entry mode
    bool ownsFd = false;
    std::string root;
    std::string shortRoot;
    std::string filter;  // fnmatch pattern; empty: every name
    bool single = false;
    bool singleDone = false;
    int readError = 0;  // errno of a failed read of the listing

    std::string name;
    unsigned char dtype = DT_UNKNOWN;

    // Lazily filled found data.
    bool statDone = false;
    bool statOk = false;
    bool resolved = false;  // the entry (or what its link names) could be examined
    bool link = false;      // the entry itself is a symbolic link
    struct stat st {};
    bool accessDone = false;
    bool readOnly = false;

    ~Search() {
        if (ownsFd && dirFd >= 0)
            ::close(dirFd);
    }

    void Take(const char* entryName, unsigned char type) {
        name = entryName;
        dtype = type;
        statDone = false;
        accessDone = false;
    }

    bool Dots() const { return name == "." || name == ".."; }

    void Stat() {
        if (statDone)
            return;
        statDone = true;
        statOk = ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        resolved = statOk;
        link = statOk && S_ISLNK(st.st_mode);
        if (link) {
            struct stat target {};
            resolved = ::fstatat(dirFd, name.c_str(), &target, 0) == 0;
            // A dangling link keeps its own data; it is neither folder nor file.
            if (resolved)
                st = target;
        }
    }

    // Directory and regular-file tests, from the entry's type where it is certain.
    bool IsDir() {
        if (Dots())
            return true;
        if (dtype == DT_DIR)
            return true;
        if (dtype != DT_LNK && dtype != DT_UNKNOWN)
            return false;
        Stat();
        return resolved && S_ISDIR(st.st_mode);
    }
    bool IsReg() {
        if (Dots())
            return false;
        if (dtype == DT_REG)
            return true;
        if (dtype != DT_LNK && dtype != DT_UNKNOWN)
            return false;
        Stat();
        return resolved && S_ISREG(st.st_mode);
    }

    std::uint32_t Attributes() {
        std::uint32_t attributes = 0;
        const bool directory = IsDir();
        const bool regular = !directory && IsReg();
        if (directory)
            attributes |= kAttrDirectory;
        if (regular)
            attributes |= kAttrArchive;
        if (!directory && !regular)
            attributes |= kAttrSystem;
        if (!Dots() && !name.empty() && name[0] == '.')
            attributes |= kAttrHidden;
        if (!accessDone) {
            accessDone = true;
            // The effective ids decide, as they do for the write that would follow.
            readOnly = ::faccessat(dirFd, name.c_str(), W_OK, AT_EACCESS) != 0;
        }
        if (readOnly)
            attributes |= kAttrReadOnly;
        return attributes;
    }

    // Reads directory entries until one passes the filter.
    bool Next() {
        if (single) {
            if (singleDone)
                return false;
            singleDone = true;
            struct stat probe {};
            if (::fstatat(dirFd, filter.c_str(), &probe, AT_SYMLINK_NOFOLLOW) != 0)
                return false;
            Take(filter.c_str(), S_ISLNK(probe.st_mode) ? DT_LNK : DT_UNKNOWN);
            return true;
        }
        errno = 0;
        while (dirent* entry = ::readdir(dir.get())) {
            if (!filter.empty() && ::fnmatch(filter.c_str(), entry->d_name, 0) != 0)
                continue;
            Take(entry->d_name, entry->d_type);
            return true;
        }
        // The end of a listing and a failed read look alike but for errno: the entries after a
        // failure are unknown, which the scan must not take for a shorter folder.
        readError = errno;
        return false;
    }
};

CFileFind::CFileFind() = default;

CFileFind::~CFileFind() {
    FindClose();
}

bool CFileFind::FindFile(const std::string& pattern) {
    FindClose();
    openError_ = 0;
    std::string full = pattern;
    if (full.empty())
        full = "*.*";
    if (full.back() == '/')
        full += "*.*";
    full = FullPath(full);

    const auto slash = full.rfind('/');
    auto search = std::make_unique<Search>();
    search->root = full.substr(0, slash + 1);
    const std::string last = full.substr(slash + 1);

    if (HasWildcard(last)) {
        // "*.*" is every name on Windows, dotted or not; fnmatch would want a dot.
        if (last != "*.*" && last != "*")
            search->filter = last;
        // Opened through the fault seam, so that a test can refuse a folder without root.
        const int fd = FaultOpen(search->root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            openError_ = errno;
            return false;
        }
        DIR* dir = ::fdopendir(fd);
        if (!dir) {
            openError_ = errno;
            ::close(fd);
            return false;
        }
        search->dir.reset(dir);
        search->dirFd = ::dirfd(dir);
    } else {
        search->single = true;
        search->filter = last;
        search->dirFd = ::open(search->root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (search->dirFd < 0)
            return false;
        search->ownsFd = true;
    }
    // No separate short names on POSIX: the short root is the root.
    search->shortRoot = search->root;
    if (!search->Next()) {
        openError_ = search->readError;
        return false;
    }
    search_ = std::move(search);
    return true;
}

bool CFileFind::FindNextFile() {
    return search_ && search_->Next();
}

void CFileFind::FindClose() {
    search_.reset();
}

int CFileFind::LastError() const {
    return search_ ? search_->readError : openError_;
}

bool CFileFind::IsOpen() const {
    return search_ != nullptr;
}

bool CFileFind::IsLink() const {
    if (!search_ || search_->Dots())
        return false;
    if (search_->dtype != DT_LNK && search_->dtype != DT_UNKNOWN)
        return false;
    search_->Stat();
    return search_->link;
}

std::optional<FileId> CFileFind::GetFileId() const {
    if (!search_)
        return std::nullopt;
    search_->Stat();
    if (!search_->resolved)
        return std::nullopt;
    return FileId{static_cast<std::uint64_t>(search_->st.st_dev),
                  static_cast<std::uint64_t>(search_->st.st_ino)};
}

std::optional<FileId> CFileFind::GetRootId() const {
    struct stat st {};
    if (!search_ || ::fstat(search_->dirFd, &st) != 0)
        return std::nullopt;
    return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::uint32_t CFileFind::GetAttributes() const {
    return search_ ? search_->Attributes() : 0;
}
bool CFileFind::IsArchived() const {
    return MatchesMask(kAttrArchive);
}
bool CFileFind::IsNormal() const {
    return MatchesMask(kAttrNormal);
}
bool CFileFind::IsTemporary() const {
    return MatchesMask(kAttrTemporary);
}
bool CFileFind::IsHidden() const {
    // The name alone decides; no system call needed.
    return search_ && !search_->Dots() && !search_->name.empty() && search_->name[0] == '.';
}
bool CFileFind::IsSystem() const {
    return search_ && !search_->IsDir() && !search_->IsReg();
}
bool CFileFind::IsCompressed() const {
    return MatchesMask(kAttrCompressed);
}
bool CFileFind::IsDirectory() const {
    return search_ && search_->IsDir();
}
bool CFileFind::IsReadOnly() const {
    return MatchesMask(kAttrReadOnly);
}
bool CFileFind::IsDots() const {
    return search_ && search_->Dots();
}

bool CFileFind::MatchesMask(std::uint32_t mask) const {
    return static_cast<std::int32_t>(GetAttributes() & mask) > 0;
}

std::optional<std::time_t> CFileFind::GetLastWriteTime() const {
    return Date(kWriteStamp);
}
std::optional<std::time_t> CFileFind::GetLastAccessTime() const {
    return Date(kAccessStamp);
}
std::optional<std::time_t> CFileFind::GetCreationDate() const {
    return Date(kCreationStamp);
}
std::uint32_t CFileFind::GetLastWriteTimeHigh() const {
    return static_cast<std::uint32_t>(Ticks(kWriteStamp) >> 32);
}
std::uint32_t CFileFind::GetLastWriteTimeLow() const {
    return static_cast<std::uint32_t>(Ticks(kWriteStamp));
}
std::uint32_t CFileFind::GetLastAccessTimeHigh() const {
    return static_cast<std::uint32_t>(Ticks(kAccessStamp) >> 32);
}
std::uint32_t CFileFind::GetLastAccessTimeLow() const {
    return static_cast<std::uint32_t>(Ticks(kAccessStamp));
}
std::uint32_t CFileFind::GetCreationDateHigh() const {
    return static_cast<std::uint32_t>(Ticks(kCreationStamp) >> 32);
}
std::uint32_t CFileFind::GetCreationDateLow() const {
    return static_cast<std::uint32_t>(Ticks(kCreationStamp));
}

std::optional<std::time_t> CFileFind::Date(int stamp) const {
    if (!search_)
        return std::nullopt;
    search_->Stat();
    if (!search_->statOk)
        return std::nullopt;
    return DateOf(StampOf(search_->st, stamp));
}

std::uint64_t CFileFind::Ticks(int stamp) const {
    if (!search_)
        return 0;
    search_->Stat();
    return search_->statOk ? LocalFileTime(StampOf(search_->st, stamp)) : 0;
}

std::string CFileFind::GetRoot() const {
    return search_ ? search_->root : std::string();
}

std::string CFileFind::GetFileURL() const {
    return "file://" + GetRoot() + GetFileName();
}

std::string CFileFind::GetFileTitle() const {
    const std::string& name = GetFileName();
    const auto dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string CFileFind::GetFilePath() const {
    if (!search_)
        return std::string();
    // Reserved whole: a scan keeps one of these per file, and concatenation would grow the copy of
    // the root by doubling, leaving a third of each path's memory unused.
    std::string path;
    path.reserve(search_->root.size() + search_->name.size());
    path += search_->root;
    path += search_->name;
    return path;
}

const std::string& CFileFind::GetFileName() const {
    static const std::string kEmpty;
    return search_ ? search_->name : kEmpty;
}

std::string CFileFind::GetShortPath() const {
    // POSIX file systems keep no separate 8.3 name: the short path is the short root + the long name.
    return search_ ? search_->shortRoot + search_->name : std::string();
}

std::string CFileFind::GetShortName() const {
    return std::string();
}

std::uint64_t CFileFind::GetLength64() const {
    if (!search_ || search_->IsDir())
        return 0;
    search_->Stat();
    return search_->resolved ? static_cast<std::uint64_t>(search_->st.st_size) : 0;
}

std::int32_t CFileFind::GetLength() const {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(GetLength64() & 0xFFFFFFFFu));
}

}  // namespace ark
