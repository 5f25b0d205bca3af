#include "backup/drive_map.h"

#include <algorithm>

#include "catalogue/database.h"
#include "files/fs_common.h"
#include "log/logger.h"
#include "platform/events.h"

namespace ark {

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
    idx_ = 1;
    queueHead_ = 0;
    backupId_ = 0;
    hidden_ = false;
    system_ = false;
    excludeFiles_ = false;
    excludeDirsOn_ = false;
    limit_ = false;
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
    RunLog().Log(kLogTrace, "FindFiles " + sourcePath_);
    SearchFolder(sourcePath_);
    while (queueHead_ < folders_.size()) {
        DoEvents();
        // A copy: appending to the list while this folder is searched may move its strings.
        const std::string folder = folders_[queueHead_];
        SearchFolder(folder);
        ++queueHead_;
    }
    if (limit_)
        RunLog().Log(kLogBasic, "Max file/folder limit exceeded in " + sourcePath_);

    if (backupId_ > 0 && database_) {
        // The same joining rule as the scan's pattern, so a source given with its closing
        // separator ("/") is not recorded with two.
        std::string source = sourcePath_;
        if (source.empty() || source.back() != kPathSeparator)
            source += kPathSeparator;
        database_->AddPath(backupId_, source);
        for (const std::string& folder : folders_)
            database_->AddPath(backupId_, folder + kPathSeparator);
    }
}

void CDriveMap::SearchFolder(const std::string& folder) {
    if (finder_.FindFile(FSBuildPath(folder, "*.*"))) {
        do {
            Examine();
            DoEvents();
        } while (finder_.FindNextFile());
    }
    finder_.FindClose();
}

void CDriveMap::Examine() {
    if (finder_.IsDots())
        return;
    if (finder_.IsDirectory()) {
        if (ExcludedFolder(FSGetNamePart(finder_.GetFileName())))
            return;
        std::string path = finder_.GetFilePath();
        if (path == sourcePath_)
            return;
        if (folders_.size() >= capacity_) {
            limit_ = true;
            return;
        }
        folders_.push_back(std::move(path));
        return;
    }
    if (!hidden_ && finder_.IsHidden())
        return;
    if (!system_ && finder_.IsSystem())
        return;
    if (ExcludedFile(finder_.GetFileName()))
        return;
    if (files_.size() >= capacity_) {
        limit_ = true;
        return;
    }
    files_.push_back(finder_.GetFilePath());
}

bool CDriveMap::ExcludedFolder(const std::string& name) const {
    if (!excludeDirsOn_)
        return false;
    const std::string lower = Lower(name);
    return std::find(excludeDirs_.begin(), excludeDirs_.end(), lower) != excludeDirs_.end();
}

bool CDriveMap::ExcludedFile(const std::string& name) const {
    if (!excludeFiles_)
        return false;
    const std::string extension = LowerExtension(name);
    for (const std::string& masked : excludeExtensions_) {
        if (masked == extension)
            return true;
        DoEvents();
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
