#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "catalogue/stamps.h"

namespace ark {

class CLogger;

// What a restore gives back of an entry beyond its content, and how it makes the entries that have
// no stored copy (empty files, other names of a file, links, FIFOs, sockets, device nodes).

// The owner an entry had before a restore replaced it.
struct Owner {
    uid_t uid = 0;
    gid_t gid = 0;
};
std::optional<Owner> OwnerOf(const struct stat& st);

// Gives restored entries what their stamps recorded beyond their content: owner and group, mode,
// modification time, extended attributes, holes. What it may give is decided once per restore:
// owners only as root; as root from a store that is not root's own (its catalogue could have been
// written by anyone), nothing that grants rights (owners, set-user-id and set-group-id bits,
// device nodes). A failure leaves the content in place, so it is logged, not counted.
class StampApplier {
  public:
    // What it cannot give back is said in `log` (not owned).
    StampApplier(bool root, bool trusted, OwnerNames names, CLogger& log)
        : root_(root), trusted_(trusted), names_(std::move(names)), log_(log) {}

    bool MayMakeDevices() const { return root_ && trusted_; }
    // Notes that a device node was left out by the rule above.
    void DroppedDevice() { privilegedDropped_ = true; }

    // `previous`: the owner of the entry this one replaced, kept when the stamp records none (or
    // may not be trusted). A run made before owners were recorded gives back what it always did:
    // a file's permission bits and a folder's time.
    // `detail`: what the entry's stamp recorded beyond its stat fields (attributes, holes), if any.
    void Apply(const std::string& place, const PathStamp& stamp, const std::optional<Owner>& previous,
               const EntryDetail* detail = nullptr);

    // Run by another user than root: some recorded owner could not be given back.
    bool ownersNotRestored() const { return ownersNotRestored_; }
    // Run as root from a store that is not root's own: something that grants rights was left out.
    bool privilegedDropped() const { return privilegedDropped_; }

  private:
    // Gives the restored file the holes it had: its data extents are written into a new file of
    // its size, which replaces it, so that its content reads the same, its recorded holes take no
    // room and the file system lays it out as it laid out the original (holes punched into a file
    // written whole would keep that file's larger extent tree). Where that fails the holes are
    // punched in place.
    void ApplyHoles(const std::string& place, const PathStamp& stamp, const std::string& packed);
    void ApplyXattrs(const std::string& place, const std::string& packed);
    void ApplyOwner(const std::string& place, const PathStamp& stamp, const std::optional<Owner>& previous);
    // The id this machine gives the name the run recorded for `id`, else `id` itself: the same
    // person may have another number on another machine.
    uid_t UserId(std::int64_t id);
    gid_t GroupId(std::int64_t id);

    bool root_, trusted_;
    OwnerNames names_;
    CLogger& log_;
    bool ownersNotRestored_ = false;
    bool privilegedDropped_ = false;
    char buffer_[16384];
};

// Whether privileged metadata may come from the store of `catalogue`: its catalogue and the folder
// holding it belong to root and nobody else may write them, so no other user can have planted an
// owner or a set-user-id bit in it.
bool StoreIsRootsOwn(const std::string& catalogue);

// Creates the entry a stamp records that is neither file nor folder (a link with its target, a
// FIFO, a socket, a device node) at `temporary`; false with errno set.
bool MakeOtherEntry(const std::string& temporary, const PathStamp& stamp, const EntryDetail& detail);

// Writes an empty file at `destination`: directly when nothing is there, else through a temporary
// file beside it renamed over the old one, so that a link in its place is replaced, never followed.
bool WriteEmptyFile(const std::string& destination, bool replace);

// Makes `destination` another name of the restored file `first`: directly when nothing is there,
// else through a temporary name renamed over what is there, so that a link in its place is
// replaced, never followed. False with errno set.
bool MakeHardLink(const std::string& first, const std::string& destination, bool replace);

// A name beside `destination` for an entry that is made there and then renamed into place: of the
// copies' temporary form, so that it can never be a user's file.
std::string TemporaryBeside(const std::string& destination);

// Says `message` in `log` at the advanced level: what a restore could not give back.
void LogAdvanced(CLogger& log, const std::string& message);

}  // namespace ark
