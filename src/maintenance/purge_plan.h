#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "catalogue/setting_keys.h"
#include "platform/status.h"

namespace ark {

class CatalogueConnection;

// Why the purge keeps a run; a run kept for no reason goes. A run may be kept for several.
enum KeepReason : unsigned {
    kKeptByLimit = 1u << 0,        // among the newest `limit` runs of its source
    kKeptHeld = 1u << 1,           // holds the newest stored copy of a file a later run lost (Holds)
    kKeptBesideSuspect = 1u << 2,  // among the newest `limit` runs of its source that are not
                                   // pending suspect, while the source has a pending suspect run
    kKeptByCalendar = 1u << 3,     // the newest run of one of the last D days, W weeks, M months
                                   // or Y years of its source (Retention)
};

// Retention beyond the run count, per store: besides the newest `limit` runs, each source keeps
// the newest run of each of the last `days` days, `weeks` ISO weeks (Monday first), `months`
// months and `years` years that have a run of it, in local time, as the run dates are written.
// Suspect runs neither take such a place nor are kept by one. 0 switches a rule off.
struct Retention {
    int days = 0, weeks = 0, months = 0, years = 0;
};
// The store's rules as its Setup table holds them; a value that is not a whole number counts as 0.
Status ReadRetention(CatalogueConnection& db, Retention& retention);

// One run of a planned source, as the plan judges it.
struct PlannedRun {
    std::int32_t bid = 0;
    std::string source;
    std::string datebk;
    // Recorded while its source looked replaced or ruined, and not accepted since.
    bool suspect = false;
    // KeepReason bits; 0: the purge deletes the run.
    unsigned keptBy = 0;
    bool Kept() const { return keptBy != 0; }
};

// What a purge of some sources would do. When `status` is not ok the catalogue could not be read
// and nothing is known to be free to go: a caller deletes nothing.
struct PurgePlan {
    Status status;
    std::int16_t limit = 0;
    // Every run of the planned sources, per source in the order the sources were given, oldest
    // (smallest bid) first within a source.
    std::vector<PlannedRun> runs;
    // The numbers of the runs that go, ascending.
    std::vector<std::int32_t> Purged() const;
};

// The one judgement of which runs a purge deletes, for the purge itself and for every forecast of
// it: of each source in `sources`, the runs kept by no rule of KeepReason. `limit` (at least 1) is
// the number of runs kept per source; the calendar rules are the store's own (ReadRetention).
// Reads through `db` and changes nothing.
PurgePlan PlanPurge(CatalogueConnection& db, const std::vector<std::string>& sources, std::int16_t limit);

// The plan's words for why a run is kept ("limit", "held", "beside a suspect run", "calendar",
// joined by ", "),
// or "purged" for a run that goes.
std::string KeepReasonText(unsigned keptBy);

}  // namespace ark
