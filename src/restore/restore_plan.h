#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "catalogue/stamps.h"
#include "catalogue/statement.h"
#include "platform/status.h"

namespace ark {

// One file a restore will copy, as the catalogue records it.
struct PlannedFile {
    std::string key;  // Files.file, stored form
    std::uint64_t size = 0;
};

// The files of run `run` that `paths` name (stored form: a file's key, or a folder for every file
// below it; empty: every file of the run), each once, in the order asked (a folder's files by path
// and name); the paths that name nothing of the run go to `unknown`.
Status PlanFiles(CatalogueConnection& db, std::int32_t run, const std::vector<std::string>& paths,
                 std::vector<PlannedFile>& files, std::vector<std::string>& unknown);

// The stamps of the run that lie within the stored-form paths `asked` (all of them when it is
// empty), by decoded path; the details of the links, special entries and entries with attributes
// or holes go to `details`.
std::map<std::string, PathStamp> StampsInScope(std::vector<RecordedStamp> stamps,
                                               const std::vector<std::string>& asked,
                                               std::map<std::string, EntryDetail>& details);

}  // namespace ark
