/*
 * Judges whether a place lies within the root by resolving links before asking IsWithin; the
 * checks differ in whether the last name is resolved as well.
 */
#include "restore/confinement.h"

namespace ark {

bool Confinement::AdmitsFile(const std::string& place, bool linkThere) {
    if (linkThere)
        return IsWithin(ResolvedPath(place), root_);
    const std::filesystem::path path(place);
    // Only a change of folder resolves again: after /r/a/x, /r/a/y reuses the resolved /r/a.
    if (path.parent_path().native() != lastParent_) {
        lastParent_ = path.parent_path().native();
        lastParentResolved_ = ResolvedPath(path.parent_path());
    }
    // Normalising makes a last name of ".." count as the folder above.
    return IsWithin((lastParentResolved_ / path.filename()).lexically_normal(), root_);
}

bool Confinement::AdmitsResolved(const std::string& place) const {
    return IsWithin(ResolvedPath(place), root_);
}

bool Confinement::AdmitsEntry(const std::string& place) const {
    const std::filesystem::path path(place);
    return IsWithin((ResolvedPath(path.parent_path()) / path.filename()).lexically_normal(), root_);
}

}  // namespace ark
