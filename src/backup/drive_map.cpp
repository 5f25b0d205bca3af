#include "backup/drive_map.h"

#include <fnmatch.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "catalogue/database.h"
#include "files/fs_common.h"
#include "log/logger.h"
#include "platform/volume.h"

namespace ark {

void CDriveMap::Note(int level, const std::string& message) const {
    if (log_)
        log_->Log(level, message);
}

namespace {

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return text;
}

// The text after the last '.', lower-cased; empty when there is none.
std::string LowerExtension(const std::string& name) {
    const auto dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : Lower(name.substr(dot + 1));
}

// Splits at every single blank: two blanks in a row give an empty item, as the classic Split does.
// An item that begins with a double quote runs to the next quote that ends the text or stands
// before a blank and is taken without its quotes, so that a name with blanks ("My Music") is one
// item. A quote with no such partner is an ordinary character: a list without quoted items keeps
// the meaning it always had.
std::vector<std::string> SplitAtBlanks(const std::string& text) {
    std::vector<std::string> items;
    std::size_t start = 0;
    while (true) {
        if (start < text.size() && text[start] == '"') {
            auto close = text.find('"', start + 1);
            while (close != std::string::npos && close + 1 < text.size() && text[close + 1] != ' ')
                close = text.find('"', close + 1);
            if (close != std::string::npos) {
                items.push_back(text.substr(start + 1, close - start - 1));
                if (close + 1 == text.size())
                    return items;
                start = close + 2;
                continue;
            }
        }
        const auto blank = text.find(' ', start);
        items.push_back(text.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
        if (blank == std::string::npos)
            return items;
        start = blank + 1;
    }
}

}  // namespace

CDriveMap::CDriveMap() {
    Reset();
}

void CDriveMap::Reset() {
    // The lists' contents stay, as the counts alone say how much of them is in use; here the counts
    // are the vectors' sizes, so clearing them is what resets the counts.
    files_.clear();
    folders_.clear();
    others_.clear();
    filtered_ = {};
    folderLinked_.clear();
    unreadable_.clear();
    idx_ = 1;
    queueHead_ = 0;
    backupId_ = 0;
    hidden_ = false;
    system_ = false;
    excludeFiles_ = false;
    excludeDirsOn_ = false;
    excludePatterns_.clear();
    limit_ = false;
    recordFailed_ = false;
    recordStatus_ = Status::Ok();
}

void CDriveMap::SetExcludeFiles(const std::string& masks) {
    if (masks.empty())
        return;
    excludeExtensions_.clear();
    // Only a mask's extension ever takes part in the comparison, so it is worked out once here.
    for (const std::string& mask : SplitAtBlanks(masks))
        excludeExtensions_.push_back(LowerExtension(mask));
    excludeFiles_ = true;
}

void CDriveMap::SetExcludeDirs(const std::string& names) {
    if (names.empty())
        return;
    excludeDirs_.clear();
    for (const std::string& name : SplitAtBlanks(names))
        excludeDirs_.push_back(Lower(name));
    excludeDirsOn_ = true;
}

void CDriveMap::SetCapacityForTest(std::int32_t capacity) {
    capacity_ = static_cast<std::size_t>(std::clamp(capacity, std::int32_t{1}, kMaxEntries));
}

void CDriveMap::Exec() {
    Note(kLogTrace, "FindFiles " + sourcePath_);
    entered_.clear();
    storeLogged_ = false;
    recordFailed_ = false;
    recordStatus_ = Status::Ok();
    storeId_ = storeFolder_.empty() ? std::nullopt : FileIdOf(storeFolder_);

    if (storeId_ && SourceInStore()) {
        SkipStore(sourcePath_);
    } else if (IsPseudoFileSystem(sourcePath_)) {
        Note(kLogBasic, "Skipping system file system: " + sourcePath_);
    } else {
        if (const auto id = FileIdOf(sourcePath_))
            entered_.emplace(*id, true);
        SearchFolder(sourcePath_, false);
    }
    while (queueHead_ < folders_.size()) {
        Reach(checkpoint_);
        // A copy: a test or a caller may look at the list while the search appends to it.
        const std::string folder = folders_[queueHead_];
        SearchFolder(folder, folderLinked_[queueHead_]);
        ++queueHead_;
    }
    if (limit_)
        Note(kLogBasic, "Max file/folder limit exceeded in " + sourcePath_);

    if (backupId_ > 0 && database_)
        RecordFolders();
}

void CDriveMap::RecordFolders() {
    // Every row is checked: a failure part-way must fail the run, not only one at the end. The
    // first failure stops the recording and leaves its error in the access object for the caller.
    const auto record = [this](const std::string& path) {
        if (Status added = database_->AddPath(backupId_, path); !added) {
            recordFailed_ = true;
            recordStatus_ = std::move(added);
        }
        return !recordFailed_;
    };
    // The same joining rule as the scan's pattern, so a source given with its closing separator
    // ("/") is not recorded with two.
    std::string source = sourcePath_;
    if (source.empty() || source.back() != kPathSeparator)
        source += kPathSeparator;
    if (!record(source))
        return;
    for (const std::string& folder : folders_)
        if (!record(folder + kPathSeparator))
            return;
}

bool CDriveMap::SourceInStore() const {
    // The source's real place and each folder above it, compared by identity, so that another
    // spelling of the path (a link, "..", a bind mount of the same folder) is recognised too.
    std::error_code ec;
    std::filesystem::path place = std::filesystem::canonical(sourcePath_, ec);
    if (ec)
        return false;
    while (true) {
        if (FileIdOf(place.string()) == storeId_)
            return true;
        const std::filesystem::path parent = place.parent_path();
        if (parent == place || parent.empty())
            return false;
        place = parent;
    }
}

void CDriveMap::SkipStore(const std::string& path) {
    if (storeLogged_)
        return;
    storeLogged_ = true;
    Note(kLogBasic, "Skipping the backup store: " + path);
}

void CDriveMap::SearchFolder(const std::string& folder, bool linked) {
    if (finder_.FindFile(FSBuildPath(folder, "*.*"))) {
        const auto root = finder_.GetRootId();
        haveDevice_ = root.has_value();
        currentDevice_ = root ? root->device : 0;
        do {
            Examine(linked);
            Reach(checkpoint_);
        } while (finder_.FindNextFile());
    }
    const int error = finder_.LastError();
    finder_.FindClose();
    // A folder that went away since it was listed held nothing to lose; one that is there but
    // cannot be read hides files that the run would otherwise drop without a word.
    if (error != 0 && error != ENOENT && error != ENOTDIR)
        unreadable_.push_back({folder, error});
}

bool CDriveMap::MayEnter(const std::string& path, bool linked) {
    const auto id = finder_.GetFileId();
    // A folder that cannot be examined cannot be searched either; it is queued as before and
    // contributes nothing.
    if (!id)
        return true;
    if (storeId_ && *id == *storeId_) {
        SkipStore(path);
        return false;
    }
    const auto seen = entered_.find(*id);
    if (seen != entered_.end() && (linked || seen->second)) {
        Note(kLogAdvanced, "Skipping a folder already scanned: " + path);
        return false;
    }
    // Only a mount point can lead onto another file system, so only there is the type asked.
    if ((!haveDevice_ || id->device != currentDevice_) && IsPseudoFileSystem(path)) {
        Note(kLogBasic, "Skipping system file system: " + path);
        return false;
    }
    return true;
}

void CDriveMap::Examine(bool linked) {
    if (finder_.IsDots())
        return;
    // A link is recorded as what it is, never followed: followed, a link to a folder outside the
    // source pulls in a tree the user never chose, and one to a file would come back as a copy.
    const bool link = finder_.IsLink();
    if (!link && finder_.IsDirectory()) {
        if (ExcludedFolder(FSGetNamePart(finder_.GetFileName()))) {
            ++filtered_.folder;
            return;
        }
        std::string path = finder_.GetFilePath();
        if (path == sourcePath_)
            return;
        if (ExcludedByPattern(path)) {
            ++filtered_.pattern;
            return;
        }
        const bool viaLink = linked;
        if (!MayEnter(path, viaLink))
            return;
        if (folders_.size() >= capacity_) {
            limit_ = true;
            return;
        }
        if (const auto id = finder_.GetFileId())
            entered_[*id] = entered_[*id] || !viaLink;
        folders_.push_back(std::move(path));
        folderLinked_.push_back(viaLink);
        return;
    }
    if (!hidden_ && finder_.IsHidden()) {
        ++filtered_.hidden;
        return;
    }
    const bool special = !link && finder_.IsSystem();
    if (!system_ && special) {
        ++filtered_.system;
        return;
    }
    if (ExcludedFile(finder_.GetFileName())) {
        ++filtered_.extension;
        return;
    }
    if (!excludePatterns_.empty() && ExcludedByPattern(finder_.GetFilePath())) {
        ++filtered_.pattern;
        return;
    }
    std::deque<std::string>& list = (link || special) ? others_ : files_;
    if (list.size() >= capacity_) {
        limit_ = true;
        return;
    }
    list.push_back(finder_.GetFilePath());
}

bool CDriveMap::ExcludedFolder(const std::string& name) const {
    if (!excludeDirsOn_)
        return false;
    const std::string lower = Lower(name);
    return std::find(excludeDirs_.begin(), excludeDirs_.end(), lower) != excludeDirs_.end();
}

void CDriveMap::AddExcludeDirNames(const std::vector<std::string>& names) {
    // Names of an earlier scan's filters, switched off by Reset, do not come back with these.
    if (!excludeDirsOn_)
        excludeDirs_.clear();
    for (const std::string& name : names) {
        excludeDirs_.push_back(Lower(name));
        excludeDirsOn_ = true;
    }
}

bool CDriveMap::ExcludedByPattern(const std::string& path) const {
    if (excludePatterns_.empty())
        return false;
    // The path below the source folder, as a person names it relative to the source.
    std::string relative = path;
    if (relative.size() > sourcePath_.size() && relative.compare(0, sourcePath_.size(), sourcePath_) == 0) {
        relative.erase(0, sourcePath_.size());
        while (!relative.empty() && relative.front() == kPathSeparator)
            relative.erase(0, 1);
    }
    for (const std::string& pattern : excludePatterns_)
        if (::fnmatch(pattern.c_str(), relative.c_str(), 0) == 0)
            return true;
    return false;
}

bool CDriveMap::ExcludedFile(const std::string& name) const {
    if (!excludeFiles_)
        return false;
    const std::string extension = LowerExtension(name);
    for (const std::string& masked : excludeExtensions_) {
        if (masked == extension)
            return true;
        Reach(checkpoint_);
    }
    return false;
}

bool CDriveMap::Eof() {
    if (idx_ > FileCount()) {
        idx_ = FileCount();
        return true;
    }
    return false;
}

const std::string& CDriveMap::FilePathAt(std::int32_t position) const {
    static const std::string kEmpty;
    if (position < 1 || position > FileCount())
        return kEmpty;
    return files_[static_cast<std::size_t>(position - 1)];
}

}  // namespace ark
