#pragma once

#include <filesystem>
#include <string>

// Containment (ResolvedPath, IsWithin, IsAtOrBelow) is the engine's one rule for it.
#include "files/paths.h"

namespace ark {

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
