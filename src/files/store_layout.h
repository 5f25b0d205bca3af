#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace ark {

// The one home of the store's on-disk names: what a stored copy is called, where it lives now and
// where the older flat layout kept it, and the parse back from a file's name. Backup, restore,
// compaction and the store check all go through these, so a layout change is made here once.

// The stored file name of a digest: digest + ".ARK".
std::string StoredFileName(const std::string& md5);
// <Files>/<md5[0..1]>/<md5[2..3]>/<md5>.ARK: where every new copy is written.
std::string CurrentStoredPlace(const std::string& filesFolder, const std::string& md5);
// <Files>/<md5>.ARK: where the older flat layout kept a copy.
std::string LegacyStoredPlace(const std::string& filesFolder, const std::string& md5);
// Both places a copy of `md5` may lie in, the current one first. Whoever asks whether a copy is
// stored asks of both through this, so that a store written before the nested layout keeps counting.
std::array<std::string, 2> StoredPlaces(const std::string& filesFolder, const std::string& md5);
// Whether `exists` holds for either place of `md5` (current first).
template <typename Exists>
bool AnyStoredPlace(const std::string& filesFolder, const std::string& md5, Exists&& exists) {
    for (const std::string& place : StoredPlaces(filesFolder, md5))
        if (exists(place))
            return true;
    return false;
}
// The stored copy `name` below `filesFolder`, as a restore looks it up: directly in it (the older
// flat layout), else in the sub-folders named by the name's characters 1-2 and 3-4; empty text
// when it is in neither place. Whatever is found there but a folder is answered, a link included:
// what it is, the restore's copy and the store check judge (StoredCopyProblem), so that a planted
// link is a damaged copy, not a missing one.
std::string FindStoredFile(const std::string& filesFolder, const std::string& name);
// The digest a stored file's name stands for: 32 lower-case hexadecimal digits followed by ".ARK"
// (letter case of the suffix ignored); nothing for any other name (temporary files, ".damaged").
std::optional<std::string> DigestFromStoredName(const std::string& fileName);
// The digest compaction and the store's forecast judge a file under Files by: the parse of a stored
// name, else the name less its extension and the dot before it (an odd name is judged by its stem).
std::string DigestCandidateOfName(const std::string& fileName);
// True when `text` is 32 lower-case hexadecimal digits.
bool IsDigestText(const std::string& text);

// What is wrong with the entry `st` (from lstat) found at a stored copy's place, for a copy
// recorded with `expectedSize` bytes (-1: not known): empty when it is a regular file of that
// size; else "a link, not a stored copy", "not a regular file" or "size N, recorded M". Restore
// and the store check judge a copy by this one rule.
std::string StoredCopyProblem(const struct stat& st, std::int64_t expectedSize);
// StoredCopyProblem of what `path` names now, links not followed; "missing" when nothing is there.
std::string InspectStoredCopy(const std::string& path, std::int64_t expectedSize);
// A recorded size (Files.size) as a number; -1 when the text is no decimal number.
std::int64_t RecordedSize(const std::string& text);

// The suffix given to a stored copy found not to hold its name's content, so that no lookup
// finds it again while its bytes stay available to a person.
inline constexpr const char* kDamagedSuffix = ".damaged";

}  // namespace ark
