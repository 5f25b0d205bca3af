/*
 * Adapts the catalogue's spool and generation functions to the ChangeSource interface. Numeric
 * generations become decimal text, with an empty string for none, and failures from the calls
 * below are passed on unchanged. The spool calls List and DropThrough do nothing and succeed when
 * there is no store path.
 */
#include "offsite/store_changes.h"

#include <sys/stat.h>

#include "catalogue/changeset.h"

namespace ark::offsite {

Status StoreChanges::List(std::vector<SpooledChange>& changes) {
    changes.clear();
    if (db_.empty())
        return Status::Ok();
    std::vector<SpoolEntry> entries;
    if (Status listed = ListSpool(db_, entries); !listed)
        return listed;
    for (const SpoolEntry& e : entries) {
        SpooledChange c;
        c.seq = e.sequence;
        // Generation 0 is a catalogue that records none: no chain may start or end there.
        c.before = e.before > 0 ? std::to_string(e.before) : std::string();
        c.after = e.after > 0 ? std::to_string(e.after) : std::string();
        c.path = e.path;
        c.whole = e.whole;
        struct stat st {};
        // A file that cannot be examined is still listed, with its size left at the initial value.
        if (::stat(e.path.c_str(), &st) == 0)
            c.size = static_cast<std::uint64_t>(st.st_size);
        changes.push_back(std::move(c));
    }
    return Status::Ok();
}

// Rebuilds just the sequence, path and whole flag of the entry; the generations are not carried
// over.
Status StoreChanges::Read(const SpooledChange& change, std::string& changes) {
    SpoolEntry entry;
    entry.sequence = change.seq;
    entry.whole = change.whole;
    entry.path = change.path;
    return ReadSpoolEntry(entry, changes);
}

Status StoreChanges::DropThrough(std::uint64_t seq) {
    return db_.empty() ? Status::Ok() : DropSpool(db_, seq);
}

Status StoreChanges::Generation(const std::string& dbFile, std::string& generation) {
    generation.clear();
    std::int64_t number = 0;
    if (Status read = ReadGeneration(dbFile, number); !read)
        return read;
    // Success with an empty string means that the file records no generation, which differs from a
    // failed read.
    if (number > 0)
        generation = std::to_string(number);
    return Status::Ok();
}

Status StoreChanges::Apply(const std::string& dbFile, const std::string& changes) {
    return ApplyChangesToFile(dbFile, changes);
}

}  // namespace ark::offsite
