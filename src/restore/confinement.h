#pragma once

#include <filesystem>
#include <string>

namespace ark {

// The canonical form of the nearest existing folder of `path` followed by what does not exist yet,
// so that a link on the way is followed before a destination is judged.
std::filesystem::path ResolvedPath(const std::filesystem::path& path);

// True when `inner` is `outer` or lies below it (both resolved).
bool IsWithin(const std::filesystem::path& inner, const std::filesystem::path& outer);

// `path` without the separators it ends in (a lone separator stays).
std::string StripClosingSeparators(std::string path);

// Whether the decoded path `path` is `asked` (decoded, without closing separators) or lies below it.
bool IsAtOrBelow(const std::string& path, const std::string& asked);

// The one folder a restore may write below: the destination folder, or the run's source folder for
// a restore to the recorded places. A place is judged after the links on its way are followed, so a
// row of a damaged or hostile catalogue that names a place outside, or a link that replaced one of
// its folders since the run, leads nowhere.
class Confinement {
  public:
    Confinement() = default;
    explicit Confinement(std::filesystem::path root) : root_(std::move(root)) {}

    const std::filesystem::path& root() const { return root_; }

    // A planned file's place: its own resolved form when a link stands there now, else its
    // folder's followed by its name. The folder judged last is remembered, as a run's files come
    // folder by folder and resolving asks the file system about every component.
    bool AdmitsFile(const std::string& place, bool linkThere);
    // A place whose folders and itself are followed (empty files and folders of the stamps).
    bool AdmitsResolved(const std::string& place) const;
    // A place judged by its folder, links followed; the entry itself is never followed (links and
    // special entries, which replace what stands there).
    bool AdmitsEntry(const std::string& place) const;

  private:
    std::filesystem::path root_;
    std::string lastParent_;
    std::filesystem::path lastParentResolved_;
};

}  // namespace ark
