#pragma once

#include <filesystem>
#include <string>

namespace ark {

// The one home of path containment and joining. Whether a folder lies inside another decides what
// may be a source and where a restore may write, so every layer asks these instead of comparing
// text of its own: a prefix test on text takes "/data2" for a part of "/data".

// `folder` and `name` joined by exactly one separator (a closing one of `folder` or a leading one of
// `name` is not doubled); `name` alone when `folder` is empty.
std::string JoinPath(const std::string& folder, const std::string& name);
// `path` with one closing separator: the form of a folder that the catalogue's folder rows and
// key ranges use.
std::string WithClosingSeparator(std::string path);
// `path` without closing separators; the root itself stays "/".
std::string WithoutClosingSeparators(std::string path);

// The absolute form of `path` with links and ".." resolved as far as it exists, followed by what
// does not exist yet, without a closing separator: two names of one folder give one path, and a
// link on the way is followed before anything is judged by it.
std::filesystem::path ResolvedPath(const std::filesystem::path& path);
// True when `inner` is `outer` or lies below it, compared name by name (both as given: resolve
// them first where links matter).
bool IsWithin(const std::filesystem::path& inner, const std::filesystem::path& outer);
// The same test on text paths as the catalogue records them: `path` is `folder` or lies below it.
// A closing separator of `folder` is ignored.
bool IsAtOrBelow(const std::string& path, const std::string& folder);
// The folder holding `path`: "." for a bare name, "/" for an entry of the root.
std::string FolderOf(const std::string& path);

}  // namespace ark
