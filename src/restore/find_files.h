#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/status.h"

namespace ark {

// A search of the catalogue for files by a part of their name, as the Restore tab's search box and
// `arkctl find` ask it.
struct FindQuery {
    // A part of the file's name (the last part of its path), compared without regard to the case of
    // ASCII letters. Not a pattern: every character stands for itself.
    std::string part;
    // Only the runs of this source (empty: every source).
    std::string source;
    // Only this run's versions (0: every run).
    std::int64_t run = 0;
    // At most this many files (each with all its versions); 0: no limit.
    std::size_t maxFiles = 1000;
};

// One file of one run that matched.
struct FoundVersion {
    std::string file;  // stored form (Files.file): the key a restore takes
    std::int64_t run = 0;
    std::string date;    // the run's date, dd/mm/yyyy hh:mm:ss
    std::string source;  // the run's source
    std::string md5;
    std::int64_t size = 0;
    // The content differs from this file's version in the run before that holds it (true for the
    // first run that holds it).
    bool changed = false;
};

struct FindResult {
    Status status;
    // Ordered by file, then run.
    std::vector<FoundVersion> versions;
    // More files matched than maxFiles: the rest are not listed.
    bool truncated = false;
};

// Finds the files of the catalogue at `dbPath` whose name holds `query.part`. Reads only.
FindResult FindFiles(const std::string& dbPath, const FindQuery& query);

}  // namespace ark
