/*
 * Turns a digest into the places its stored copy can have, parses a file name back into a digest,
 * and judges a copy found on disk by its type and size without reading its content. FindStoredFile
 * parses the name first and then tries the flat place before the nested one, while StoredPlaces
 * lists the nested one first. InspectStoredCopy takes the entry's lstat and leaves the verdict to
 * StoredCopyProblem.
 */
#include "files/store_layout.h"

#include <algorithm>

#include "files/fs_common.h"
#include "files/paths.h"

namespace ark {

namespace {

// Something that is no folder has the name `path` (a link to a folder counts as a folder, as the
// lookup has always followed it for that question).
bool IsStoredEntry(const std::string& path) {
    // lstat comes first so that a link whose target is gone still counts as an entry; only then
    // does stat follow the link to rule out a folder.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return false;
    return !(::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

}  // namespace

std::array<std::string, 2> StoredPlaces(const std::string& filesFolder, const std::string& md5) {
    return {CurrentStoredPlace(filesFolder, md5), LegacyStoredPlace(filesFolder, md5)};
}

std::string FindStoredFile(const std::string& filesFolder, const std::string& name) {
    if (name.empty())
        return {};
    // A digest's name has its places in the store layout; any other name is looked up by the same
    // rule on its own characters.
    const auto digest = DigestFromStoredName(name);
    // The parse ignores the suffix's case but the layout writes ".ARK", so a name ending in ".ark"
    // is looked up by its own characters.
    const bool layoutName = digest && StoredFileName(*digest) == name;
    const std::string flat =
        layoutName ? LegacyStoredPlace(filesFolder, *digest) : JoinPath(filesFolder, name);
    if (IsStoredEntry(flat))
        return flat;
    // "abcdef.txt" gives "ab/cd"; a name of one or two characters gives an empty second part, and
    // JoinPath does not double the separator left at the end.
    const std::string sub = name.substr(0, 2) + kPathSeparator + (name.size() > 2 ? name.substr(2, 2) : "");
    const std::string nested =
        layoutName ? CurrentStoredPlace(filesFolder, *digest) : JoinPath(JoinPath(filesFolder, sub), name);
    if (IsStoredEntry(nested))
        return nested;
    return {};
}

std::string StoredCopyProblem(const struct stat& st, std::int64_t expectedSize) {
    // Only an lstat result can show a link here; one from stat would describe the target instead.
    if (S_ISLNK(st.st_mode))
        return "a link, not a stored copy";
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    if (expectedSize >= 0 && static_cast<std::int64_t>(st.st_size) != expectedSize)
        return "size " + std::to_string(st.st_size) + ", recorded " + std::to_string(expectedSize);
    return {};
}

std::string InspectStoredCopy(const std::string& path, std::int64_t expectedSize) {
    struct stat st {};
    if (path.empty() || ::lstat(path.c_str(), &st) != 0)
        return "missing";
    return StoredCopyProblem(st, expectedSize);
}

std::int64_t RecordedSize(const std::string& text) {
    // Eighteen digits always fit in 64 bits, so stoll cannot overflow; signs and spaces are
    // refused too. The -1 answer makes StoredCopyProblem skip its size test.
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::stoll(text);
}

std::string StoredFileName(const std::string& md5) {
    return md5 + ".ARK";
}

std::string CurrentStoredPlace(const std::string& filesFolder, const std::string& md5) {
    // The min keeps substr from throwing when the text is shorter than two characters.
    const std::string sub =
        md5.substr(0, 2) + kPathSeparator + md5.substr(std::min<std::size_t>(2, md5.size()), 2);
    return JoinPath(JoinPath(filesFolder, sub), StoredFileName(md5));
}

std::string LegacyStoredPlace(const std::string& filesFolder, const std::string& md5) {
    return JoinPath(filesFolder, StoredFileName(md5));
}

bool IsDigestText(const std::string& text) {
    return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::optional<std::string> DigestFromStoredName(const std::string& fileName) {
    // 32 digits and the 4 characters of the suffix; this length also keeps both substr calls below
    // in range.
    if (fileName.size() != 36)
        return std::nullopt;
    std::string suffix = fileName.substr(32);
    std::transform(suffix.begin(), suffix.end(), suffix.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    std::string digest = fileName.substr(0, 32);
    if (suffix != ".ARK" || !IsDigestText(digest))
        return std::nullopt;
    return digest;
}

std::string DigestCandidateOfName(const std::string& fileName) {
    if (auto digest = DigestFromStoredName(fileName))
        return *digest;
    // The stem need not be a digest: "a.b.c" gives "a.b".
    const std::size_t dot = fileName.rfind('.');
    return dot == std::string::npos ? fileName : fileName.substr(0, dot);
}

}  // namespace ark
