// The session interface of the engine is declared only with these two switches; Debian's library
// is built with both, so the symbols are there.
#ifndef SQLITE_ENABLE_SESSION
#define SQLITE_ENABLE_SESSION 1
#endif
#ifndef SQLITE_ENABLE_PREUPDATE_HOOK
// The engine's header settles its declarations when it is first read, so both switches have to
// stand before the includes below.
#define SQLITE_ENABLE_PREUPDATE_HOOK 1
#endif
#include "catalogue/changeset.h"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "catalogue/change_tracker.h"
#include "catalogue/setting_keys.h"
#include "files/fs_common.h"
#include "files/paths.h"
#include "platform/unique_fd.h"

namespace ark {

namespace {

// The rows of one table a connection changed, by rowid, as runs of consecutive rowids: a job's
// inserts come in rising rowid order and a prune deletes whole runs of them, so a few runs stand
// for millions of rows.
struct RowidRuns {
    // Runs neither overlap nor touch, because Add extends or joins a neighbour before it makes a
    // new run. After 5, 6 and 8 the map holds 5->6 and 8->8; adding 7 leaves the single run 5->8.
    std::map<std::int64_t, std::int64_t> runs;  // first rowid -> last rowid of each run
    // The run Add worked on last, or end() at first, so that rising rowids need no search. Map
    // iterators survive changes to other elements, and Add sets this anew when it erases the run
    // it may point to. A copy of the struct would carry an iterator into the other map, so a log
    // stays where it was made.
    std::map<std::int64_t, std::int64_t>::iterator last = runs.end();

    bool Has(std::int64_t rowid) const {
        // The run before the first one that starts after `rowid` is the only one that can hold it.
        // When that first one is begin(), no run starts at or below `rowid`.
        auto after = runs.upper_bound(rowid);
        return after != runs.begin() && rowid <= std::prev(after)->second;
    }
    // Adds `rowid`; says whether that made a new run.
    bool Add(std::int64_t rowid) {
        if (last != runs.end() && rowid >= last->first && rowid <= last->second)
            return false;
        // The usual case, a rowid right after the last one. The longer run may now reach its
        // neighbour: with 1->4 and 6->9, adding 5 first gives 1->5, and JoinNext makes that 1->9.
        if (last != runs.end() && rowid == last->second + 1) {
            last->second = rowid;
            JoinNext();
            return false;
        }
        if (Has(rowid))
            return false;
        // From here on `rowid` is in no run. It is put at the end of the run before it, else at
        // the start of the run after it, and only then becomes a run of its own.
        auto next = runs.upper_bound(rowid);
        if (next != runs.begin() && std::prev(next)->second + 1 == rowid) {
            last = std::prev(next);
            last->second = rowid;
            JoinNext();
            return false;
        }
        if (next != runs.end() && next->first == rowid + 1) {
            // A map's key cannot be changed in place, so the run is taken out and put back with
            // the lower start. The run before was ruled out above, so nothing is left to join on
            // that side.
            const std::int64_t end = next->second;
            runs.erase(next);
            last = runs.emplace(rowid, end).first;
            return false;
        }
        // The one place that answers true: the caller counts runs made, and a later join does not
        // lower that count.
        last = runs.emplace(rowid, rowid).first;
        return true;
    }
    // Needs `last` to point at a run whose end was just raised by one. One look ahead is enough,
    // since runs were kept apart before that step.
    void JoinNext() {
        auto next = std::next(last);
        if (next != runs.end() && next->first == last->second + 1) {
            last->second = next->second;
            runs.erase(next);
        }
    }
};
// `born` holds the rowids whose first change in the job was an insert (they were not there when
// the job began), `touched` those first updated or deleted (they were).
struct RowidLog {
    // The two sets of one log share no rowid. Inserting 7 and then deleting it leaves 7 in `born`;
    // deleting an existing 7 and inserting it again leaves it in `touched`.
    RowidRuns born;
    RowidRuns touched;
};

// One recorded connection: its session, and the rows it changed by rowid (seen through the update
// hook, which also sees the tables the session cannot record).
struct Attached {
    sqlite3* db = nullptr;
    sqlite3_session* session = nullptr;
    std::uint64_t fileSerial = 0;
    // Keyed by table name, for the main schema alone. The hook is not filtered, so tables the
    // session records get a log here too; Collect decides which logs it uses.
    std::map<std::string, RowidLog> logs;
    const char* lastTable = nullptr;  // the name the hook saw last (the engine's own, stable)
    RowidLog* lastLog = nullptr;      // its log (nullptr: not of the main schema)
    std::set<std::string> carried;    // tables carried by rowid instead of through the session
    // The name SessionTakes was asked about last, compared by address, and the answer it gave.
    const char* lastFiltered = nullptr;
    int lastFilterAnswer = 1;
    std::uint64_t changes = 0;
    std::uint64_t runCount = 0;  // rowid runs held, for the memory limit
    std::int64_t memoryLimit = 0;
    bool overflow = false;  // recording stopped: it held more than memoryLimit
};

// Called by the engine for each row change it reports on this connection, while the statement is
// still running. It must not run SQL on that connection; it just notes the rowid and leaves the
// row's values to be read in Collect.
void OnUpdate(void* arg, int op, const char* schema, const char* table, sqlite3_int64 rowid) {
    auto* attached = static_cast<Attached*>(arg);
    // After an overflow the log has gaps. Detach turns the flag into the reason why nothing can be
    // collected, so further rows need no noting.
    if (attached->overflow)
        return;
    // The engine keeps each changed row's old values in memory until the changes are collected:
    // a job that changes millions of rows (a big prune) would hold them all. Past the limit the
    // recording stops, and the copy is made whole, which is cheaper for such a job anyway.
    if ((++attached->changes & 1023) == 0 &&
        sqlite3session_memory_used(attached->session) + static_cast<std::int64_t>(attached->runCount * 64) >
            attached->memoryLimit) {
        // The test above runs on one change in 1024, since 1023 masks the low ten bits, and
        // reckons 64 bytes for a run. Disabling the session stops further recording; what it
        // already holds is freed when Detach deletes it.
        sqlite3session_enable(attached->session, 0);
        attached->overflow = true;
        return;
    }
    // A statement changes row after row of one table: the name is looked up once per run of them.
    if (table != attached->lastTable) {
        // The log is made at the table's first change. Elements of a std::map do not move when
        // others are added, so the pointer stays good while more tables come in. A table of
        // another schema gets nullptr and its rows are skipped below.
        attached->lastTable = table;
        attached->lastLog = schema && std::strcmp(schema, "main") == 0 ? &attached->logs[table] : nullptr;
    }
    if (!attached->lastLog)
        return;
    // An insert goes to `born`, an update or a delete to `touched`, and neither when the other set
    // has the rowid already. Asking the other set first keeps them disjoint, which the checks of
    // ApplyRows rely on.
    RowidLog& log = *attached->lastLog;
    if (op == SQLITE_INSERT ? !log.touched.Has(rowid) && log.born.Add(rowid)
                            : !log.born.Has(rowid) && log.touched.Add(rowid))
        ++attached->runCount;
}

// The session leaves out the tables carried by rowid: what it would cost to record their rows
// (a look-up of every inserted row when the changes are read) is what made the recording dear.
int SessionTakes(void* arg, const char* table) {
    // The session asks this for a table it has not taken on yet; 0 leaves the table out. `carried`
    // is a copy made when the connection was attached, so the answer for a table does not change
    // later.
    auto* attached = static_cast<Attached*>(arg);
    if (table != attached->lastFiltered) {
        attached->lastFiltered = table;
        attached->lastFilterAnswer = attached->carried.count(table) == 0 ? 1 : 0;
    }
    return attached->lastFilterAnswer;
}

// The catalogue's tables whose rows are carried by rowid rather than through the session: the
// ones each backup adds tens of thousands of rows to, and whose purged runs' rows it prunes.
constexpr const char* kCarriedTables[] = {"Files", "FileStamps", "Paths"};

// The word is stored with its highest byte first: the bytes 0, 0, 1, 2 give 258. A file that
// cannot be opened or is too short gives 0 with `known` false; since 0 can also be a real value,
// callers have to look at `known`.
std::uint32_t HeaderWord(const std::string& path, off_t offset, bool& known) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    unsigned char bytes[4];
    known = fd.get() >= 0 && ::pread(fd.get(), bytes, 4, offset) == 4;
    return known ? (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                       (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]}
                 : 0;
}

// The schema cookie (header bytes 40-43): the engine raises it with every change of the schema.
constexpr off_t kSchemaCookieOffset = 40;

}  // namespace

using Run = std::pair<std::int64_t, std::int64_t>;

// Sorted, with overlapping and neighbouring runs joined.
void Normalize(std::vector<Run>& runs) {
    // After sorting by start, a run can join nothing but the last one gathered. {4,6}, {1,3},
    // {9,9} becomes {1,6}, {9,9}: 4 is next to 3, while 9 leaves a gap after 6.
    std::sort(runs.begin(), runs.end());
    std::vector<Run> joined;
    for (const Run& run : runs) {
        if (!joined.empty() && run.first <= joined.back().second + 1)
            joined.back().second = std::max(joined.back().second, run.second);
        else
            joined.push_back(run);
    }
    runs.swap(joined);
}

// The rowids of `runs` that are not in `minus` (both normalized).
std::vector<Run> Without(const std::vector<Run>& runs, const std::vector<Run>& minus) {
    // Each run is cut from left to right. {1,10} without {3,4} and {8,8}: the first cut gives
    // {1,2} and moves the start to 5, the second gives {5,7} and moves it to 9, and {9,10} is what
    // remains.
    std::vector<Run> left;
    std::size_t m = 0;
    for (Run run : runs) {
        // Runs of `minus` that end before this run also end before the later ones, so `m` need not
        // go back. The inner loop uses its own index, because one run of `minus` can cut into
        // several of `runs`.
        while (m < minus.size() && minus[m].second < run.first)
            ++m;
        for (std::size_t k = m; k < minus.size() && minus[k].first <= run.second && run.first <= run.second;
             ++k) {
            if (minus[k].first > run.first)
                left.emplace_back(run.first, minus[k].first - 1);
            run.first = std::max(run.first, minus[k].second + 1);
        }
        // False when the last cut reached the end of the run: its start has then moved past its
        // end.
        if (run.first <= run.second)
            left.push_back(run);
    }
    return left;
}

// The map's runs are sorted and apart already, so the result meets what Without asks of its
// arguments.
std::vector<Run> RunsOf(const RowidRuns& runs) {
    return std::vector<Run>(runs.runs.begin(), runs.runs.end());
}

// The rows of one table the closed connections changed, taken in the order they closed: a rowid
// keeps the kind the first of them gave it.
struct HandedRows {
    std::vector<Run> born;
    std::vector<Run> touched;
    void Take(const RowidLog& log) {
        // If one connection inserted row 5 and a later closing one deleted it, 5 arrives as
        // touched but is dropped there, being in `born` already. It stays a row the copy must not
        // have yet, and Collect then finds no row to send for it.
        std::vector<Run> newBorn = Without(RunsOf(log.born), touched);
        std::vector<Run> newTouched = Without(RunsOf(log.touched), born);
        born.insert(born.end(), newBorn.begin(), newBorn.end());
        touched.insert(touched.end(), newTouched.begin(), newTouched.end());
        Normalize(born);
        Normalize(touched);
    }
};

// Shared by the recorder, the registry and any thread busy in RecordIfWatched or
// ReleaseBeforeClose, so it can outlive the recorder object. Once it is registered, its fields are
// changed with `mutex` held.
struct ChangesetRecorder::State {
    // Device and inode identify the database file, whatever path a connection used to open it.
    dev_t device = 0;
    ino_t inode = 0;
    std::string path;
    std::mutex mutex;
    std::vector<std::unique_ptr<Attached>> attached;
    std::vector<std::string> handed;         // changesets of connections that closed, in that order
    std::map<std::string, HandedRows> logs;  // the rows those connections changed, by table
    std::set<std::string> carried;           // tables carried by rowid, settled at the start
    // Kept after the connections close, in the order they were attached; RecordedFiles answers
    // with it.
    std::vector<std::uint64_t> serials;
    std::string broken;  // why the changes are not known (empty while they are)
    std::uint32_t cookie = 0;
    bool cookieKnown = false;
    // Set by StopLocked and not cleared again: from then on AttachLocked takes no more
    // connections.
    bool stopped = false;
    std::int64_t memoryLimit = 0;
};

namespace {

using State = ChangesetRecorder::State;

struct Registry {
    // Lets the opening and closing of connections skip the mutex while there is no recorder. It
    // changes under `mutex`, together with the list.
    std::atomic<int> count{0};
    std::mutex mutex;
    std::vector<std::shared_ptr<State>> states;
};

Registry& Recorders() {
    static Registry registry;
    return registry;
}

// The name the engine gives is turned into device and inode, so another spelling of the path or a
// link to the file matches too. A database in memory or a temporary one has an empty name and is
// not watched. With several recorders on one file, the first running one in the list gets the
// connection.
std::shared_ptr<State> WatcherOf(sqlite3* db) {
    const char* name = sqlite3_db_filename(db, "main");
    struct stat st {};
    if (!name || !*name || ::stat(name, &st) != 0)
        return nullptr;
    Registry& registry = Recorders();
    std::lock_guard lock(registry.mutex);
    for (const std::shared_ptr<State>& state : registry.states)
        if (!state->stopped && state->device == st.st_dev && state->inode == st.st_ino)
            return state;
    return nullptr;
}

// Whether the rows of `table` on `db` can be carried by rowid: a table with a rowid (the update
// hook sees only those) and no unique index, through which an INSERT OR REPLACE could delete a
// row of another rowid without the hook seeing it.
bool CarriableByRowid(sqlite3* db, const char* table) {
    // One row with two counts: 1 when the table exists and has a rowid, and the number of its
    // unique indexes. An INTEGER PRIMARY KEY is the rowid itself and makes no index; another kind
    // of PRIMARY KEY makes a unique one and so rules the table out.
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(
            db,
            "SELECT (SELECT count(*) FROM main.sqlite_master WHERE type = 'table' AND name = ?1 "
            "AND sql NOT LIKE '%WITHOUT ROWID%'), "
            "(SELECT count(*) FROM pragma_index_list(?1, 'main') WHERE \"unique\")",
            -1, &stmt, nullptr) != SQLITE_OK)
        return false;
    sqlite3_bind_text(stmt, 1, table, -1, SQLITE_STATIC);
    const bool carriable = sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_int(stmt, 0) == 1 &&
                           sqlite3_column_int(stmt, 1) == 0;
    sqlite3_finalize(stmt);
    return carriable;
}

// Attaches `db` to `state` (its mutex held).
void AttachLocked(State& state, sqlite3* db) {
    // A connection that can only read has no changes to record, and a stopped state would not hand
    // them over.
    if (state.stopped || sqlite3_db_readonly(db, "main") != 0)
        return;
    for (const auto& attached : state.attached)
        if (attached->db == db)
            return;
    // On the heap, because the update hook and the table filter keep its bare address while the
    // vector that owns it grows.
    auto attached = std::make_unique<Attached>();
    attached->db = db;
    attached->memoryLimit = state.memoryLimit;
    if (sqlite3session_create(db, "main", &attached->session) != SQLITE_OK) {
        // One connection that goes unrecorded spoils the whole recording: its changes would be
        // missing from the blob without a sign. Collect returns this text instead.
        state.broken = "a connection could not be recorded";
        return;
    }
    // Lets Collect ask the size of the changes before making them.
    int on = 1;
    // Must come before the session attaches its first table; the engine refuses this setting
    // afterwards.
    sqlite3session_object_config(attached->session, SQLITE_SESSION_OBJCONFIG_SIZE, &on);
    attached->carried = state.carried;
    sqlite3session_table_filter(attached->session, SessionTakes, attached.get());
    // A null name attaches all tables, those made later included, with SessionTakes asked about
    // each. On failure the session is deleted here, as Detach will not see this connection.
    if (sqlite3session_attach(attached->session, nullptr) != SQLITE_OK) {
        sqlite3session_delete(attached->session);
        state.broken = "a connection could not be recorded";
        return;
    }
    // The engine's file object leads to the serial number. A file not opened through the shim has
    // 0 and is not listed.
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) == SQLITE_OK && file)
        attached->fileSerial = TrackedFileSerial(file);
    if (attached->fileSerial != 0)
        state.serials.push_back(attached->fileSerial);
    // A connection has one update hook, so this replaces one set earlier. It is set after the last
    // step that can fail, so the early returns above leave no hook pointing at a freed object.
    sqlite3_update_hook(db, OnUpdate, attached.get());
    state.attached.push_back(std::move(attached));
}

// The connection's changes so far, and the end of its recording.
void Detach(State& state, Attached& attached, bool keep) {
    // With `keep` the changes go to `handed` and `logs`, or the reason why they cannot goes to
    // `broken`; without it they are dropped. Either way the hook and the session are gone
    // afterwards. The connection must still be open.
    if (keep && attached.overflow) {
        state.broken = "the job changed more rows than are worth recording";
    } else if (keep) {
        // Changes of an open transaction can still be rolled back, so what the session holds now
        // may not be what the file ends up with.
        if (sqlite3_get_autocommit(attached.db) == 0) {
            state.broken = "a connection was still inside a transaction";
        } else {
            int size = 0;
            void* data = nullptr;
            if (sqlite3session_changeset(attached.session, &size, &data) != SQLITE_OK)
                state.broken = "the changes of a connection could not be read";
            else if (size > 0)
                state.handed.emplace_back(static_cast<const char*>(data), static_cast<std::size_t>(size));
            // The buffer belongs to the engine's allocator; freeing a null one, after a failure or
            // with no changes, does nothing.
            sqlite3_free(data);
            // A log may also name rows whose change was rolled back. That costs an extra run but
            // no wrong row, since Collect sends what the table holds by then.
            for (auto& [table, log] : attached.logs)
                state.logs[table].Take(log);
        }
    }
    // The hook goes before the caller destroys `attached`, whose address it holds, and the session
    // has to be deleted before its connection is closed.
    sqlite3_update_hook(attached.db, nullptr, nullptr);
    sqlite3session_delete(attached.session);
    attached.session = nullptr;
}

// Ends the recording without keeping what open connections changed. Collect calls it too, after it
// has taken what it wants. The caller holds the state's mutex.
void StopLocked(State& state) {
    for (const auto& attached : state.attached)
        Detach(state, *attached, false);
    state.attached.clear();
    state.stopped = true;
}

// ---- the blob: sections of changesets and whole tables ----

constexpr char kMagic[8] = {'A', 'R', 'K', 'J', 'O', 'B', '1', '\0'};
// A blob is kMagic and then sections, each a kind byte, the payload's size in 8 bytes and the
// payload. 'C' holds one changeset as the engine made it, 'W' a table with all its rows, 'R' the
// rows of one table by runs of rowids.
constexpr char kChangesetSection = 'C';
constexpr char kWholeTableSection = 'W';
constexpr char kRowsSection = 'R';

// Lowest byte first, whatever the machine's own order: 258 is written as 2, 1, 0, 0. Reader::U
// puts the bytes together the same way.
void PutU32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}
void PutU64(std::string& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}
// The length goes first, in 4 bytes, which is enough for the largest value the engine can store.
void PutBytes(std::string& out, const void* data, std::size_t size) {
    PutU32(out, static_cast<std::uint32_t>(size));
    out.append(static_cast<const char*>(data), size);
}

// Reads the blob without trusting it: every length is checked against what is left.
struct Reader {
    // A reference, not a copy: the string has to outlive the reader and the views Bytes returns.
    const std::string& data;
    std::size_t at = 0;
    bool ok = true;
    // `at` does not pass the end, so the subtraction cannot wrap, while adding a huge `n` to `at`
    // could. Once false, `ok` stays false and later reads give 0 or an empty view, so callers may
    // read several fields and test `ok` once.
    bool Need(std::size_t n) {
        ok = ok && n <= data.size() - at;
        return ok;
    }
    std::uint64_t U(int bytes) {
        if (!Need(static_cast<std::size_t>(bytes)))
            return 0;
        std::uint64_t value = 0;
        for (int i = 0; i < bytes; ++i)
            value |= std::uint64_t{static_cast<unsigned char>(data[at + i])} << (8 * i);
        at += static_cast<std::size_t>(bytes);
        return value;
    }
    // A length of 0 gives an empty view that still points into the data; a failed read gives one
    // without a pointer. BindRow depends on the difference.
    std::string_view Bytes() {
        const std::size_t size = U(4);
        if (!Need(size))
            return {};
        std::string_view view(data.data() + at, size);
        at += size;
        return view;
    }
};

// The byte put before each value. These numbers are stored in blobs, and so in spool entries on
// disk: changing one makes older entries unreadable.
enum ValueType : char { kInt = 1, kReal = 2, kText = 3, kBlob = 4, kNull = 5 };

// A quote inside the name is doubled, so a"b becomes "a""b" and cannot end the identifier early.
std::string QuoteName(const std::string& name) {
    std::string quoted = "\"";
    for (char c : name) {
        quoted += c;
        if (c == '"')
            quoted += '"';
    }
    return quoted + "\"";
}

struct Columns {
    std::vector<std::string> names;
    std::vector<int> pk;  // the pk position of each column (0: not part of the key)
    bool exists = false;
};

Columns ColumnsOf(sqlite3* db, const std::string& table) {
    Columns columns;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT name, pk FROM pragma_table_info(?1, 'main')", -1, &stmt, nullptr) !=
        SQLITE_OK)
        return columns;
    sqlite3_bind_text(stmt, 1, table.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        columns.names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
        columns.pk.push_back(sqlite3_column_int(stmt, 1));
    }
    sqlite3_finalize(stmt);
    columns.exists = !columns.names.empty();
    return columns;
}

// Preparing is the test: naming `rowid` in a WITHOUT ROWID table is an error at that point, so the
// statement need not be run.
bool HasRowid(sqlite3* db, const std::string& table) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, ("SELECT rowid FROM main." + QuoteName(table) + " LIMIT 0").c_str(), -1, &stmt,
                           nullptr) != SQLITE_OK)
        return false;
    sqlite3_finalize(stmt);
    return true;
}

// Appends every row `stmt` gives (rowid first, then `columns` values) to `rows`, and counts them.
Status EncodeRows(sqlite3_stmt* stmt, int columns, std::string& rows, std::uint64_t& count) {
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        ++count;
        // Column 0 is the rowid and 1 to `columns` are the values, hence the `<=`. The tag follows
        // the type of each stored value, not the declared type of its column, as the engine lets
        // one column hold several types.
        for (int i = 0; i <= columns; ++i) {
            switch (sqlite3_column_type(stmt, i)) {
                case SQLITE_INTEGER:
                    rows.push_back(kInt);
                    PutU64(rows, static_cast<std::uint64_t>(sqlite3_column_int64(stmt, i)));
                    break;
                case SQLITE_FLOAT: {
                    rows.push_back(kReal);
                    const double value = sqlite3_column_double(stmt, i);
                    // The bits are copied as they are, so the number comes back exactly, with no
                    // rounding through text.
                    std::uint64_t bits = 0;
                    std::memcpy(&bits, &value, sizeof bits);
                    PutU64(rows, bits);
                    break;
                }
                case SQLITE_TEXT:
                    rows.push_back(kText);
                    PutBytes(rows, sqlite3_column_text(stmt, i),
                             static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
                    break;
                case SQLITE_BLOB:
                    rows.push_back(kBlob);
                    PutBytes(rows, sqlite3_column_blob(stmt, i),
                             static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
                    break;
                default:
                    rows.push_back(kNull);
            }
        }
    }
    // A loop that ended with anything but SQLITE_DONE broke off early. `rows` is then incomplete
    // and must not be used.
    return rc == SQLITE_DONE ? Status::Ok() : Status::Error(sqlite3_errmsg(sqlite3_db_handle(stmt)));
}

// The section's heading: the table's name and its columns' names.
std::string SelectOf(const std::string& table, const Columns& columns, std::string& section) {
    // Besides returning the query, this writes the heading into `section`. Query and heading take
    // the columns in the same order, which lets the rows go without names. ReadHeading reads it
    // back: table, number of columns, names.
    PutBytes(section, table.data(), table.size());
    PutU32(section, static_cast<std::uint32_t>(columns.names.size()));
    std::string select = "SELECT rowid";
    for (const std::string& name : columns.names) {
        PutBytes(section, name.data(), name.size());
        select += ", " + QuoteName(name);
    }
    return select + " FROM main." + QuoteName(table);
}

// A table without a primary key, whole, with its rowids: the engine records no row of it.
Status AppendWholeTable(sqlite3* db, const std::string& table, std::string& out) {
    const Columns columns = ColumnsOf(db, table);
    if (!columns.exists)
        return Status::Ok();  // dropped by the job: a change of the schema, seen elsewhere
    // Built apart from `out`, because the section's size stands before its content. It also means
    // that `out` is unchanged when a read fails.
    std::string section;
    const std::string select = SelectOf(table, columns, section) + " ORDER BY rowid";
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, select.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
        return Status::Error("cannot read " + table + ": " + sqlite3_errmsg(db));
    std::string rows;
    std::uint64_t count = 0;
    const Status read = EncodeRows(stmt, static_cast<int>(columns.names.size()), rows, count);
    sqlite3_finalize(stmt);
    if (!read)
        return Status::Error("cannot read " + table + ": " + read.message());
    // The number of rows is known only after the last one was read, but the reader needs it first;
    // that is why the rows were gathered in a string of their own.
    PutU64(section, count);
    section += rows;
    out.push_back(kWholeTableSection);
    PutU64(out, section.size());
    out += section;
    return Status::Ok();
}

// Stored as one byte before each run; ApplyRows refuses a run with any other value.
enum RunKind : char {
    kAnyRun = 0,      // rows of a table without a key: replaced as they are now, unchecked
    kBornRun = 1,     // rowids the job inserted: none may be in the copy yet
    kTouchedRun = 2,  // rowids the job updated or deleted: every one must be in the copy
};

// The rows a job changed in one table, by rowid, as the catalogue holds them now: for each run of
// rowids, the rows there are now (the others are gone). `checked`: the copy must hold exactly the
// rowids the job found (the engine's session checks the same for the tables it records); tables
// without a key, which were carried whole before, are not checked, as a whole table was not.
Status AppendRowsOf(sqlite3* db, const std::string& table, const Columns& columns, const HandedRows& log,
                    bool checked, std::string& out) {
    // If the job inserted rows 10 to 12 and deleted 11 again, the run is written as kBornRun, 10,
    // 12, then the number of rows 2, then rows 10 and 12. The missing 11 needs no mark, as the
    // whole range is replaced.
    std::vector<std::pair<RunKind, Run>> runs;
    if (checked) {
        for (const Run& run : log.born)
            runs.emplace_back(kBornRun, run);
        for (const Run& run : log.touched)
            runs.emplace_back(kTouchedRun, run);
    } else {
        // Without a check the two kinds are treated alike, so they are merged, and a born run next
        // to a touched one becomes a single run.
        std::vector<Run> all = log.born;
        all.insert(all.end(), log.touched.begin(), log.touched.end());
        Normalize(all);
        for (const Run& run : all)
            runs.emplace_back(kAnyRun, run);
    }
    std::string section;
    const std::string select =
        SelectOf(table, columns, section) + " WHERE rowid BETWEEN ?1 AND ?2 ORDER BY rowid";
    // For the reader's information only: ApplyRows skips this byte and goes by the kind of each
    // run.
    section.push_back(checked ? 1 : 0);
    PutU64(section, runs.size());
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, select.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
        return Status::Error("cannot read " + table + ": " + sqlite3_errmsg(db));
    Status read = Status::Ok();
    std::string rows;
    for (const auto& [kind, run] : runs) {
        section.push_back(kind);
        PutU64(section, static_cast<std::uint64_t>(run.first));
        PutU64(section, static_cast<std::uint64_t>(run.second));
        sqlite3_bind_int64(stmt, 1, run.first);
        sqlite3_bind_int64(stmt, 2, run.second);
        std::uint64_t count = 0;
        rows.clear();
        // The statement is used again for the next run, so it is reset right after; EncodeRows has
        // copied the error text by then.
        read = EncodeRows(stmt, static_cast<int>(columns.names.size()), rows, count);
        sqlite3_reset(stmt);
        if (!read)
            break;
        PutU64(section, count);
        section += rows;
    }
    sqlite3_finalize(stmt);
    if (!read)
        return Status::Error("cannot read " + table + ": " + read.message());
    out.push_back(kRowsSection);
    PutU64(out, section.size());
    out += section;
    return Status::Ok();
}

void AppendChangeset(const std::string& changeset, std::string& out) {
    out.push_back(kChangesetSection);
    PutU64(out, changeset.size());
    out += changeset;
}

struct ApplyContext {
    bool conflict = false;
};

// Any kind of conflict ends the whole changeset, and the engine undoes what it applied of it. The
// flag tells the caller that the cause was a row that did not match and not, for instance, a full
// disk.
int OnConflict(void* arg, int, sqlite3_changeset_iter*) {
    static_cast<ApplyContext*>(arg)->conflict = true;
    return SQLITE_CHANGESET_ABORT;
}

// The engine skips, without failing, the changes of a table the target lacks or whose columns or
// key differ; a copy missing those changes would not be the catalogue, so they are checked first.
Status CheckTablesOf(sqlite3* target, const std::string& changeset) {
    sqlite3_changeset_iter* iter = nullptr;
    if (sqlite3changeset_start(&iter, static_cast<int>(changeset.size()),
                               const_cast<char*>(changeset.data())) != SQLITE_OK)
        return Status::Error("the changes cannot be read");
    // Tables already compared. The loop still walks over all the changes, because damage further
    // on shows up only when the iterator gets there.
    std::set<std::string> seen;
    Status result = Status::Ok();
    while (result && sqlite3changeset_next(iter) == SQLITE_ROW) {
        const char* table = nullptr;
        int columns = 0;
        int op = 0;
        int indirect = 0;
        sqlite3changeset_op(iter, &table, &columns, &op, &indirect);
        if (!seen.insert(table).second)
            continue;
        unsigned char* keys = nullptr;
        sqlite3changeset_pk(iter, &keys, &columns);
        // A changeset holds no column names, just their number and which belong to the key, so
        // those two are what can be compared. The position within the key is not looked at.
        const Columns have = ColumnsOf(target, table);
        bool same = have.exists && static_cast<int>(have.names.size()) == columns;
        for (int i = 0; same && i < columns; ++i)
            same = (keys[i] != 0) == (have.pk[static_cast<std::size_t>(i)] != 0);
        if (!same)
            result = Status::Error(std::string("the table ") + table + " differs from the recorded one");
    }
    // Reports an error met while stepping, which the loop above merely saw as its end. An earlier
    // finding about a table is kept as the message.
    const int rc = sqlite3changeset_finalize(iter);
    if (result && rc != SQLITE_OK)
        result = Status::Error("the changes are damaged");
    return result;
}

// Binds the next row of `in` (rowid, then `columns` values) to `stmt`; false when it is damaged.
bool BindRow(Reader& in, sqlite3_stmt* stmt, int columns) {
    // Parameters count from 1: the first is the rowid, the values follow up to `columns` + 1. A
    // damaged field clears `in.ok` and ends the loop, and the caller then does not run the
    // half-bound statement.
    for (int i = 1; in.ok && i <= columns + 1; ++i) {
        const std::uint64_t type = in.U(1);
        switch (type) {
            case kInt:
                sqlite3_bind_int64(stmt, i, static_cast<sqlite3_int64>(in.U(8)));
                break;
            case kReal: {
                const std::uint64_t bits = in.U(8);
                double value = 0;
                std::memcpy(&value, &bits, sizeof value);
                sqlite3_bind_double(stmt, i, value);
                break;
            }
            case kText: {
                // An empty text is bound as an empty text, since its view still points into the
                // data. A null pointer would bind NULL instead, but that comes only from a failed
                // read, after which the row is not inserted. The same holds for blobs below.
                const std::string_view text = in.Bytes();
                sqlite3_bind_text(stmt, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
                break;
            }
            case kBlob: {
                const std::string_view bytes = in.Bytes();
                sqlite3_bind_blob(stmt, i, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
                break;
            }
            case kNull:
                sqlite3_bind_null(stmt, i);
                break;
            default:
                in.ok = false;
        }
    }
    return in.ok;
}

// Reads a section's heading and checks that the target's table has the same columns and a rowid.
Status ReadHeading(sqlite3* target, Reader& in, std::string& table, std::vector<std::string>& names) {
    // Needs `names` to be empty on entry, since it appends to it.
    table = std::string(in.Bytes());
    const std::uint32_t count = static_cast<std::uint32_t>(in.U(4));
    // Testing `in.ok` each time ends the loop at the end of the data, however large a damaged
    // `count` is.
    for (std::uint32_t i = 0; in.ok && i < count; ++i)
        names.emplace_back(in.Bytes());
    if (!in.ok)
        return Status::Error("the changes are damaged");
    // Names must match in the same order, as the values carry none. The target also needs a rowid,
    // which the statements that follow address rows by.
    const Columns have = ColumnsOf(target, table);
    if (!have.exists || have.names != names || !HasRowid(target, table))
        return Status::Error("the table " + table + " differs from the recorded one");
    return Status::Ok();
}

// Inserts `rows` rows of `in` with `insert` (prepared for the heading's columns).
Status InsertRows(sqlite3* target, Reader& in, sqlite3_stmt* insert, int columns, std::uint64_t rows,
                  const std::string& table) {
    // A damaged, far too large `rows` ends at the first row that runs past the data, since a row
    // takes at least one byte for each of its values.
    for (std::uint64_t row = 0; row < rows; ++row) {
        if (!BindRow(in, insert, columns))
            return Status::Error("the changes are damaged");
        const int rc = sqlite3_step(insert);
        // Makes the statement ready for the next row. Old bindings stay after a reset, but BindRow
        // sets every parameter again.
        sqlite3_reset(insert);
        if (rc != SQLITE_DONE)
            return Status::Error("cannot fill " + table + ": " + sqlite3_errmsg(target));
    }
    return Status::Ok();
}

// The rowid is given explicitly so that rows keep the numbers they have in the catalogue. For
// table T with columns a and b: INSERT INTO main."T" (rowid, "a", "b") VALUES (?, ?, ?).
std::string InsertOf(const std::string& table, const std::vector<std::string>& names) {
    std::string insert = "INSERT INTO main." + QuoteName(table) + " (rowid";
    std::string marks = "?";
    for (const std::string& name : names) {
        insert += ", " + QuoteName(name);
        marks += ", ?";
    }
    return insert + ") VALUES (" + marks + ")";
}

// Releases a statement on each of the many early returns; finalizing a null one does nothing.
struct Finalizer {
    sqlite3_stmt* stmt = nullptr;
    ~Finalizer() { sqlite3_finalize(stmt); }
};

// Replaces all rows of one table. It does not undo anything when it fails after the DELETE, so the
// caller has to hold a transaction it can roll back; the same goes for ApplyRows.
Status ApplyWholeTable(sqlite3* target, std::string_view payload) {
    // Reader refers to a std::string, so the payload is copied into one that lives as long as this
    // call.
    const std::string data(payload);
    Reader in{data};
    std::string table;
    std::vector<std::string> names;
    if (Status heading = ReadHeading(target, in, table, names); !heading)
        return heading;
    const std::uint64_t rows = in.U(8);
    if (!in.ok)
        return Status::Error("the changes are damaged");
    char* message = nullptr;
    if (sqlite3_exec(target, ("DELETE FROM main." + QuoteName(table)).c_str(), nullptr, nullptr, &message) !=
        SQLITE_OK) {
        std::string text = message ? message : "";
        sqlite3_free(message);
        return Status::Error("cannot empty " + table + ": " + text);
    }
    Finalizer insert;
    if (sqlite3_prepare_v2(target, InsertOf(table, names).c_str(), -1, &insert.stmt, nullptr) != SQLITE_OK)
        return Status::Error("cannot fill " + table + ": " + sqlite3_errmsg(target));
    if (Status filled = InsertRows(target, in, insert.stmt, static_cast<int>(names.size()), rows, table);
        !filled)
        return filled;
    // Bytes left over mean that the number of rows and the content do not agree.
    if (in.at != data.size())
        return Status::Error("the changes are damaged");
    return Status::Ok();
}

// The rows of one table by runs of rowids: each run is emptied in the target and given the rows
// the catalogue holds there, after the check its kind asks for.
Status ApplyRows(sqlite3* target, std::string_view payload) {
    const std::string data(payload);
    Reader in{data};
    std::string table;
    std::vector<std::string> names;
    if (Status heading = ReadHeading(target, in, table, names); !heading)
        return heading;
    in.U(1);  // checked: each run says which check it needs
    const std::uint64_t runs = in.U(8);
    if (!in.ok)
        return Status::Error("the changes are damaged");
    const std::string quoted = "main." + QuoteName(table);
    // Prepared once and reset after use, so a table with many runs does not parse its SQL again
    // for each.
    Finalizer count, erase, insert;
    if (sqlite3_prepare_v2(target,
                           ("SELECT count(*) FROM " + quoted + " WHERE rowid BETWEEN ?1 AND ?2").c_str(), -1,
                           &count.stmt, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(target, ("DELETE FROM " + quoted + " WHERE rowid BETWEEN ?1 AND ?2").c_str(), -1,
                           &erase.stmt, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(target, InsertOf(table, names).c_str(), -1, &insert.stmt, nullptr) != SQLITE_OK)
        return Status::Error("cannot change " + table + ": " + sqlite3_errmsg(target));
    for (std::uint64_t r = 0; r < runs; ++r) {
        const auto kind = static_cast<char>(in.U(1));
        const auto first = static_cast<std::int64_t>(in.U(8));
        const auto last = static_cast<std::int64_t>(in.U(8));
        const std::uint64_t rows = in.U(8);
        // Tested before the table is touched for this run. Equal ends are a run of one rowid.
        if (!in.ok || last < first || (kind != kAnyRun && kind != kBornRun && kind != kTouchedRun))
            return Status::Error("the changes are damaged");
        // Stays -1 for kAnyRun, where the rows are not counted.
        std::int64_t there = -1;
        if (kind != kAnyRun) {
            sqlite3_bind_int64(count.stmt, 1, first);
            sqlite3_bind_int64(count.stmt, 2, last);
            if (sqlite3_step(count.stmt) == SQLITE_ROW)
                there = sqlite3_column_int64(count.stmt, 0);
            sqlite3_reset(count.stmt);
            if (there < 0)
                return Status::Error("cannot read " + table + ": " + sqlite3_errmsg(target));
            // Compared as unsigned: a run as wide as the rowids' range overflows as a count.
            const std::uint64_t wanted =
                kind == kBornRun ? 0
                                 : static_cast<std::uint64_t>(last) - static_cast<std::uint64_t>(first) + 1;
            if (static_cast<std::uint64_t>(there) != wanted)
                return Status::Error("a change did not find the row as the job found it");
        }
        // Skipped when the count was 0, as for a born run that passed its check. With -1 the rows
        // were not counted, so the delete has to run. It comes before the insert because the new
        // rows use the same rowids.
        if (there != 0) {
            sqlite3_bind_int64(erase.stmt, 1, first);
            sqlite3_bind_int64(erase.stmt, 2, last);
            const int rc = sqlite3_step(erase.stmt);
            sqlite3_reset(erase.stmt);
            if (rc != SQLITE_DONE)
                return Status::Error("cannot change " + table + ": " + sqlite3_errmsg(target));
        }
        if (Status filled = InsertRows(target, in, insert.stmt, static_cast<int>(names.size()), rows, table);
            !filled)
            return filled;
    }
    if (in.at != data.size())
        return Status::Error("the changes are damaged");
    return Status::Ok();
}

constexpr const char* kSpoolSuffix = ".changes";
constexpr const char* kSpoolHeading = "ark job changes 1\n";

// The name of an entry: its sequence number, zero-padded so that names sort as numbers do.
std::string EntryName(std::uint64_t sequence) {
    // Twenty digits hold the largest 64-bit number. Sequence 42 becomes
    // 00000000000000000042.changes.
    char name[40];
    std::snprintf(name, sizeof name, "%020llu%s", static_cast<unsigned long long>(sequence), kSpoolSuffix);
    return name;
}

bool ParseEntryName(const std::string& name, std::uint64_t& sequence) {
    // The exact length keeps out other files in the folder, such as the .tmp file AppendSpool
    // writes, whose name merely begins like an entry's.
    const std::string suffix = kSpoolSuffix;
    if (name.size() != 20 + suffix.size() || name.compare(20, suffix.size(), suffix) != 0)
        return false;
    sequence = 0;
    for (int i = 0; i < 20; ++i) {
        if (name[static_cast<std::size_t>(i)] < '0' || name[static_cast<std::size_t>(i)] > '9')
            return false;
        sequence = sequence * 10 + static_cast<std::uint64_t>(name[static_cast<std::size_t>(i)] - '0');
    }
    return true;
}

bool ReadWhole(const std::string& path, std::string& text) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0)
        return false;
    // The size is taken once from the open file; a read that comes up short makes the whole call
    // fail.
    text.resize(static_cast<std::size_t>(st.st_size));
    return ReadExactly(fd.get(), text.data(), text.size()) == 0;
}

// The header of an entry: the heading, "before N", "after N", "kind rows|whole", a blank line.
bool ParseEntry(const std::string& text, SpoolEntry& entry, std::size_t& bodyAt) {
    const std::string heading = kSpoolHeading;
    if (text.compare(0, heading.size(), heading) != 0)
        return false;
    long long before = 0;
    long long after = 0;
    char kind[8] = {};
    int consumed = 0;
    // %n is reached only if everything before it matched and is not part of the 3, so `consumed`
    // is tested by itself. Blanks in the format take any amount of white space; the body is still
    // found because a blob from Collect is empty or begins with the 'A' of kMagic. %7s leaves room
    // for the closing zero in `kind`.
    if (std::sscanf(text.c_str() + heading.size(), "before %lld\nafter %lld\nkind %7s\n\n%n", &before, &after,
                    kind, &consumed) != 3 ||
        consumed == 0)
        return false;
    // Fills in what the text knows. The entry's path and sequence come from its file name and are
    // set by ListSpool.
    entry.before = before;
    entry.after = after;
    entry.whole = std::strcmp(kind, "whole") == 0;
    if (!entry.whole && std::strcmp(kind, "rows") != 0)
        return false;
    bodyAt = heading.size() + static_cast<std::size_t>(consumed);
    return true;
}

}  // namespace

ChangesetRecorder::ChangesetRecorder(const std::string& dbPath, std::int64_t memoryLimit) {
    // A file that cannot be found leaves `state_` null: Active is then false, Collect returns an
    // error and the other methods do nothing.
    struct stat st {};
    if (::stat(dbPath.c_str(), &st) != 0)
        return;
    state_ = std::make_shared<State>();
    state_->memoryLimit = memoryLimit;
    state_->device = st.st_dev;
    state_->inode = st.st_ino;
    state_->path = dbPath;
    // Taken at the start, to be compared in Collect with the value after the job.
    state_->cookie = HeaderWord(dbPath, kSchemaCookieOffset, state_->cookieKnown);
    // Which tables are carried by rowid is settled once, from the schema the job starts with, so
    // that every connection leaves the same ones to the update hook (a table recorded both ways
    // would be applied twice). Unreadable now: the session records them all.
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        for (const char* table : kCarriedTables)
            if (CarriableByRowid(db, table))
                state_->carried.insert(table);
    }
    // A failed open can still leave a handle that has to be closed, and closing a null one does
    // nothing.
    sqlite3_close(db);
    // Registered last, when the state is complete: from here on RecordIfWatched on any thread can
    // find it. A connection that was already open is recorded only if it is passed to Attach.
    Registry& registry = Recorders();
    std::lock_guard lock(registry.mutex);
    registry.states.push_back(state_);
    registry.count.fetch_add(1, std::memory_order_release);
}

ChangesetRecorder::~ChangesetRecorder() {
    if (!state_)
        return;
    {
        // Taken out of the list first, so no new connection finds it. A thread that looked it up
        // just before still holds the state, but finds `stopped` set once it gets the mutex. The
        // registry's mutex is released before the state's is taken.
        Registry& registry = Recorders();
        std::lock_guard lock(registry.mutex);
        std::erase(registry.states, state_);
        registry.count.fetch_sub(1, std::memory_order_release);
    }
    std::lock_guard lock(state_->mutex);
    StopLocked(*state_);
}

bool ChangesetRecorder::Active() const {
    return state_ != nullptr;
}

void ChangesetRecorder::Attach(sqlite3* db) {
    if (!state_ || !db)
        return;
    std::lock_guard lock(state_->mutex);
    AttachLocked(*state_, db);
}

// Ends the recording for good: open connections are let go, and a later Collect fails. The first
// reason is kept, as later ones tend to follow from it.
void ChangesetRecorder::GiveUp(const std::string& why) {
    if (!state_)
        return;
    std::lock_guard lock(state_->mutex);
    if (state_->broken.empty())
        state_->broken = why;
    StopLocked(*state_);
}

std::vector<std::uint64_t> ChangesetRecorder::RecordedFiles() const {
    if (!state_)
        return {};
    std::lock_guard lock(state_->mutex);
    return state_->serials;
}

// Works once: it ends the recording on success and on failure alike, and a second call gets an
// error. First come the changesets of closed and open connections, then the check for a changed
// schema, then the rows carried by rowid, read from the file. On any error `blob` is left empty.
Status ChangesetRecorder::Collect(std::string& blob, std::int64_t limitBytes) {
    blob.clear();
    if (!state_)
        return Status::Error("the catalogue could not be identified");
    std::lock_guard lock(state_->mutex);
    State& state = *state_;
    if (state.stopped && state.broken.empty())
        state.broken = "the changes were collected already";
    // A first estimate before anything large is built: the finished changesets plus the engine's
    // upper bound for the open sessions. Rows carried by rowid are not in it; they are counted as
    // they are appended further down.
    std::int64_t size = 0;
    for (const std::string& handed : state.handed)
        size += static_cast<std::int64_t>(handed.size());
    for (const auto& attached : state.attached)
        if (attached->session)
            size += sqlite3session_changeset_size(attached->session);
    if (state.broken.empty() && size > limitBytes)
        state.broken = "the job changed more than a whole copy writes";
    if (state.broken.empty()) {
        // Detach can set `broken`, for instance for a connection inside a transaction. The tests
        // below then pass over their own reasons and that one is returned.
        for (const auto& attached : state.attached)
            Detach(state, *attached, true);
        state.attached.clear();
    }
    bool known = false;
    // Neither a changeset nor a rows section can carry a new or altered table, so any difference
    // in the cookie means that the blob would not be enough. A cookie that could not be read, now
    // or at the start, counts as a difference.
    const std::uint32_t cookie = HeaderWord(state.path, kSchemaCookieOffset, known);
    if (state.broken.empty() && (!known || !state.cookieKnown || cookie != state.cookie))
        state.broken = "the job changed the catalogue's schema";
    // Lets go of connections still attached because recording was broken, and marks the state as
    // collected.
    StopLocked(state);
    if (!state.broken.empty())
        return Status::Error(state.broken);

    blob.assign(kMagic, sizeof kMagic);
    for (const std::string& changeset : state.handed)
        AppendChangeset(changeset, blob);
    // Copied into the blob already; dropping them here saves holding them twice while the tables
    // are read.
    state.handed.clear();
    // The rows carried by rowid, and those of the tables the engine cannot record, read from the
    // catalogue as the job left it.
    if (!state.logs.empty()) {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(state.path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            blob.clear();
            return Status::Error("cannot read the catalogue's tables");
        }
        std::unique_ptr<sqlite3, int (*)(sqlite3*)> owner(db, sqlite3_close);
        sqlite3_busy_timeout(db, 5000);
        Status read = Status::Ok();
        // One transaction around all the reads, so that the tables are seen in one state even if
        // another connection writes meanwhile.
        if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
            read = Status::Error("cannot read the catalogue's tables");
        for (auto& [table, log] : state.logs) {
            if (!read)
                break;
            const Columns columns = ColumnsOf(db, table);
            if (!columns.exists)
                continue;  // dropped by the job: a change of the schema, seen above
            // The hook logged tables of every sort, so each is placed here. Carried tables go by
            // rowid with checks. Tables without a key, which the session does not record, go by
            // rowid unchecked, or whole if a unique index rules that out. A table with a key that
            // is not carried adds nothing: its rows are in the changesets.
            bool keyed = false;
            for (int pk : columns.pk)
                keyed = keyed || pk != 0;
            if (state.carried.count(table) != 0)
                read = AppendRowsOf(db, table, columns, log, true, blob);
            else if (!keyed && CarriableByRowid(db, table.c_str()))
                read = AppendRowsOf(db, table, columns, log, false, blob);
            else if (!keyed)
                read = AppendWholeTable(db, table, blob);
            if (read && static_cast<std::int64_t>(blob.size()) > limitBytes)
                read = Status::Error("the job changed more than a whole copy writes");
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        state.logs.clear();
        if (!read) {
            blob.clear();
            return read;
        }
    }
    // Nothing but kMagic means that the job changed nothing. An empty blob says so, and
    // ApplyChanges takes it as nothing to do.
    if (blob.size() == sizeof kMagic)
        blob.clear();
    return Status::Ok();
}

// To be called after a connection is opened and before it writes, since changes made earlier are
// not in its session. Without a recorder it costs one atomic read.
void RecordIfWatched(sqlite3* db) {
    if (!db || Recorders().count.load(std::memory_order_acquire) == 0)
        return;
    if (std::shared_ptr<State> state = WatcherOf(db)) {
        std::lock_guard lock(state->mutex);
        AttachLocked(*state, db);
    }
}

void ReleaseBeforeClose(sqlite3* db) {
    Registry& registry = Recorders();
    if (!db || registry.count.load(std::memory_order_acquire) == 0)
        return;
    // A copy of the list, so that the registry's mutex is not held while Detach reads out a large
    // session. The shared pointers keep the states alive meanwhile.
    std::vector<std::shared_ptr<State>> states;
    {
        std::lock_guard lock(registry.mutex);
        states = registry.states;
    }
    for (const std::shared_ptr<State>& state : states) {
        std::lock_guard lock(state->mutex);
        // Looked up by handle, not by file, so it works even if the file was renamed or replaced
        // since. The call must come before the connection is closed, as Detach still reads from
        // it.
        auto found =
            std::find_if(state->attached.begin(), state->attached.end(),
                         [db](const std::unique_ptr<Attached>& attached) { return attached->db == db; });
        if (found == state->attached.end())
            continue;
        // Once the recording is broken nothing will be handed over, so the changes are not
        // gathered.
        Detach(*state, **found, state->broken.empty());
        state->attached.erase(found);
    }
}

// Applies the sections in the order they were written and stops at the first that fails. Earlier
// ones stay applied: the caller needs a transaction around the call and has to roll it back on an
// error, as ApplyChangesToFile does.
Status ApplyChanges(sqlite3* target, const std::string& blob) {
    if (blob.empty())
        return Status::Ok();
    if (blob.size() < sizeof kMagic || blob.compare(0, sizeof kMagic, kMagic, sizeof kMagic) != 0)
        return Status::Error("these are not a job's changes");
    Reader in{blob, sizeof kMagic};
    while (in.ok && in.at < blob.size()) {
        const char kind = static_cast<char>(in.U(1));
        const std::uint64_t size = in.U(8);
        // A cut-off kind or size also ends up here, as a failed read makes later ones fail. The
        // error is returned after the loop.
        if (!in.Need(size))
            break;
        const std::string_view payload(blob.data() + in.at, size);
        in.at += size;
        if (kind == kChangesetSection) {
            const std::string changeset(payload);
            if (Status tables = CheckTablesOf(target, changeset); !tables)
                return tables;
            ApplyContext context;
            const int rc =
                sqlite3changeset_apply(target, static_cast<int>(changeset.size()),
                                       const_cast<char*>(changeset.data()), nullptr, OnConflict, &context);
            // Asked before `rc`, since an aborted apply sets that as well and its message would
            // say less.
            if (context.conflict)
                return Status::Error("a change did not find the row as the job found it");
            if (rc != SQLITE_OK)
                return Status::Error(std::string("the changes could not be applied: ") +
                                     sqlite3_errmsg(target));
        } else if (kind == kWholeTableSection) {
            if (Status whole = ApplyWholeTable(target, payload); !whole)
                return whole;
        } else if (kind == kRowsSection) {
            if (Status rows = ApplyRows(target, payload); !rows)
                return rows;
        } else {
            return Status::Error("the changes are damaged");
        }
    }
    if (!in.ok)
        return Status::Error("the changes are damaged");
    return Status::Ok();
}

Status ApplyChangesToFile(const std::string& targetPath, const std::string& blob) {
    struct stat st {};
    if (::stat(targetPath.c_str(), &st) != 0)
        return Status::Error("no catalogue at " + targetPath);
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(targetPath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        std::string error = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        return Status::Error("cannot open " + targetPath + ": " + error);
    }
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> owner(db, sqlite3_close);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_extended_result_codes(db, 1);
    // Takes the write lock at once, so a busy target is noticed before any change is made and not
    // halfway through.
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        return Status::Error("cannot write " + targetPath + ": " + sqlite3_errmsg(db));
    Status applied = ApplyChanges(db, blob);
    if (applied && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        applied = Status::Error("cannot write " + targetPath + ": " + sqlite3_errmsg(db));
    // Also reached when COMMIT failed, which can leave the transaction open. The target thus gets
    // all the changes or none.
    if (!applied)
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return applied;
}

// A catalogue without the table, or with the table but no row in it, has generation 0 and is no
// error. Errors are kept for a file that cannot be opened or read.
Status ReadGeneration(const std::string& path, std::int64_t& generation) {
    generation = 0;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return Status::Error("cannot open " + path);
    }
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> owner(db, sqlite3_close);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1", -1,
                           &stmt, nullptr) != SQLITE_OK)
        return Status::Error("cannot read " + path + ": " + sqlite3_errmsg(db));
    sqlite3_bind_text(stmt, 1, kGenerationTable, -1, SQLITE_STATIC);
    const bool stepped = sqlite3_step(stmt) == SQLITE_ROW;
    const bool has = stepped && sqlite3_column_int(stmt, 0) > 0;
    sqlite3_finalize(stmt);
    // Tells a failed read from an answer of "no such table", which would pass for generation 0.
    if (!stepped)
        return Status::Error("cannot read " + path + ": " + sqlite3_errmsg(db));
    if (!has)
        return Status::Ok();
    if (sqlite3_prepare_v2(db, "SELECT generation FROM CatalogueGeneration WHERE id = 1", -1, &stmt,
                           nullptr) != SQLITE_OK)
        return Status::Error("cannot read " + path + ": " + sqlite3_errmsg(db));
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW)
        generation = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        return Status::Error("cannot read " + path + ": " + sqlite3_errmsg(db));
    return Status::Ok();
}

// The first call makes the row with 1; later ones add 1, so 1 becomes 2. It starts no transaction
// of its own, so the caller's decides whether the step is kept. The call that creates the table
// changes the schema, which a recorder started before it reports in Collect.
Status RaiseGeneration(sqlite3* db, std::int64_t& generation) {
    char* message = nullptr;
    if (sqlite3_exec(
            db,
            "CREATE TABLE IF NOT EXISTS CatalogueGeneration (id INTEGER PRIMARY KEY, generation INTEGER "
            "NOT NULL);"
            "INSERT INTO CatalogueGeneration (id, generation) VALUES (1, 1) "
            "ON CONFLICT (id) DO UPDATE SET generation = generation + 1;",
            nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message ? message : sqlite3_errmsg(db);
        sqlite3_free(message);
        return Status::Error("cannot raise the catalogue's generation: " + text);
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT generation FROM CatalogueGeneration WHERE id = 1", -1, &stmt,
                           nullptr) != SQLITE_OK)
        return Status::Error(std::string("cannot read the catalogue's generation: ") + sqlite3_errmsg(db));
    // Read back on the same connection, which sees its own change even before the commit.
    const bool found = sqlite3_step(stmt) == SQLITE_ROW;
    generation = found ? sqlite3_column_int64(stmt, 0) : 0;
    sqlite3_finalize(stmt);
    return found ? Status::Ok() : Status::Error("cannot read the catalogue's generation");
}

namespace {

// An index and the statement that makes it again. RestoreLeftOutIndexes looks for the table Files
// by name, so an index on another table needs a change there as well.
struct LeftOutIndex {
    const char* name;
    const char* create;
};
constexpr LeftOutIndex kLeftOut[] = {
    {"IDX_Files_1", "CREATE INDEX IF NOT EXISTS IDX_Files_1 ON Files (file)"},
};

// Runs one or more statements, each committed by itself unless the text opens a transaction. The
// handle is closed on every path, and the file must exist, as it is opened without the flag to
// create it.
Status RunOn(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        std::string error = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        return Status::Error("cannot open " + path + ": " + error);
    }
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> owner(db, sqlite3_close);
    sqlite3_busy_timeout(db, 5000);
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message ? message : sqlite3_errmsg(db);
        sqlite3_free(message);
        return Status::Error(text);
    }
    return Status::Ok();
}

// Whether the catalogue has a table `table` and an index `index`.
bool HasObjects(const std::string& path, const char* table, const char* index, bool& hasTable,
                bool& hasIndex) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> owner(db, sqlite3_close);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT (SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1), "
                           "(SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = ?2)",
                           -1, &stmt, nullptr) != SQLITE_OK)
        return false;
    sqlite3_bind_text(stmt, 1, table, -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 2, index, -1, SQLITE_STATIC);
    const bool read = sqlite3_step(stmt) == SQLITE_ROW;
    hasTable = read && sqlite3_column_int(stmt, 0) > 0;
    hasIndex = read && sqlite3_column_int(stmt, 1) > 0;
    sqlite3_finalize(stmt);
    return read;
}

}  // namespace

Status LeaveOutIndexes(const std::string& copyPath) {
    // Without a journal a failed or interrupted change cannot be undone and may ruin the file, so
    // run this only on a copy that can be made again.
    std::string sql = "PRAGMA journal_mode = OFF;";
    for (const LeftOutIndex& index : kLeftOut)
        sql += std::string("DROP INDEX IF EXISTS ") + index.name + ";";
    return RunOn(copyPath, sql);
}

Status RestoreLeftOutIndexes(const std::string& dbPath) {
    for (const LeftOutIndex& index : kLeftOut) {
        bool hasTable = false;
        bool hasIndex = false;
        // Looked up through a read-only connection first, so a catalogue that has its index, or
        // has no table Files, is not opened for writing.
        if (!HasObjects(dbPath, "Files", index.name, hasTable, hasIndex))
            return Status::Error("cannot read the catalogue's schema");
        if (hasTable && !hasIndex)
            if (Status made = RunOn(dbPath, index.create); !made)
                return Status::Error(std::string("cannot make the index ") + index.name + ": " +
                                     made.message());
    }
    return Status::Ok();
}

std::string SpoolFolder(const std::string& dbPath) {
    return FolderOf(dbPath) + "/changes";
}

bool SpoolWanted(const std::string& dbPath) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> owner(db, sqlite3_close);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    // Both settings have to be there with a value. DISTINCT keeps two rows of one key from
    // counting as both. A catalogue without the table Setup fails to prepare and gets false.
    if (sqlite3_prepare_v2(db, "SELECT count(DISTINCT key) FROM Setup WHERE key IN (?1, ?2) AND value <> ''",
                           -1, &stmt, nullptr) != SQLITE_OK)
        return false;
    sqlite3_bind_text(stmt, 1, kOptOffsiteEndpoint, -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 2, kOptOffsiteBucket, -1, SQLITE_STATIC);
    const bool wanted = sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_int(stmt, 0) == 2;
    sqlite3_finalize(stmt);
    return wanted;
}

// Sequence and path come from the file name, the rest from the header inside. An entry that cannot
// be read or parsed is left out without an error, so a caller that needs an unbroken series has to
// compare `before` and `after` itself. A folder that does not exist is an empty spool.
Status ListSpool(const std::string& dbPath, std::vector<SpoolEntry>& entries) {
    entries.clear();
    const std::string folder = SpoolFolder(dbPath);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir)
        return errno == ENOENT ? Status::Ok()
                               : Status::Error("cannot read " + folder + ": " + std::strerror(errno));
    while (const dirent* item = ::readdir(dir.get())) {
        SpoolEntry entry;
        if (!ParseEntryName(item->d_name, entry.sequence))
            continue;
        entry.path = folder + "/" + item->d_name;
        std::string text;
        std::size_t bodyAt = 0;
        if (ReadWhole(entry.path, text) && ParseEntry(text, entry, bodyAt))
            entries.push_back(entry);
    }
    // The directory gives its entries in no particular order.
    std::sort(entries.begin(), entries.end(),
              [](const SpoolEntry& a, const SpoolEntry& b) { return a.sequence < b.sequence; });
    return Status::Ok();
}

Status ReadSpoolEntry(const SpoolEntry& entry, std::string& blob) {
    blob.clear();
    std::string text;
    SpoolEntry parsed;
    std::size_t bodyAt = 0;
    if (!ReadWhole(entry.path, text) || !ParseEntry(text, parsed, bodyAt))
        return Status::Error("cannot read " + entry.path);
    // Empty for an entry of kind "whole", which stores no changes. ApplyChanges would take that as
    // nothing to do, so a caller has to look at `whole` first.
    blob = text.substr(bodyAt);
    return Status::Ok();
}

Status AppendSpool(const std::string& dbPath, std::int64_t before, std::int64_t after, bool whole,
                   const std::string& blob) {
    const std::string folder = SpoolFolder(dbPath);
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
        return Status::Error("cannot make " + folder + ": " + std::strerror(errno));
    // The generation after the job is the entry's sequence number, and so its file name.
    const auto sequence = static_cast<std::uint64_t>(after);
    std::vector<SpoolEntry> entries;
    if (Status listed = ListSpool(dbPath, entries); !listed)
        return listed;
    // Makes the new entry the last one: with 5, 6 and 7 there and `after` 6, both 6 and 7 go and a
    // new 6 is written.
    for (const SpoolEntry& entry : entries)
        if (entry.sequence >= sequence)
            ::unlink(entry.path.c_str());
    const std::string text = std::string(kSpoolHeading) + "before " + std::to_string(before) + "\nafter " +
                             std::to_string(after) + "\nkind " + (whole ? "whole" : "rows") + "\n\n" +
                             (whole ? std::string() : blob);
    const std::string path = folder + "/" + EntryName(sequence);
    // The content is written under another name and synced before the rename, so an entry's own
    // name does not appear with half its content. A .tmp left by an interrupted write is not
    // listed; it is overwritten by the next write of that sequence or removed by ClearSpool.
    const std::string temp = path + ".tmp";
    {
        UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (fd.get() < 0 || !WriteAll(fd.get(), text.data(), text.size()) || ::fsync(fd.get()) != 0 ||
            !fd.Close()) {
            // Saved first, because the unlink that follows can change errno.
            const int number = errno;
            ::unlink(temp.c_str());
            return Status::Error("cannot write " + temp + ": " + std::strerror(number));
        }
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        const int number = errno;
        ::unlink(temp.c_str());
        return Status::Error("cannot write " + path + ": " + std::strerror(number));
    }
    SyncFolder(folder);
    return Status::Ok();
}

// Removes the entries up to and including `sequence`: of 3, 4 and 5 with 4 given, 5 stays. They go
// oldest first, so after a failure the newest ones are still there. One that is already gone is no
// error.
Status DropSpool(const std::string& dbPath, std::uint64_t sequence) {
    std::vector<SpoolEntry> entries;
    if (Status listed = ListSpool(dbPath, entries); !listed)
        return listed;
    for (const SpoolEntry& entry : entries)
        if (entry.sequence <= sequence && ::unlink(entry.path.c_str()) != 0 && errno != ENOENT)
            return Status::Error("cannot remove " + entry.path + ": " + std::strerror(errno));
    SyncFolder(SpoolFolder(dbPath));
    return Status::Ok();
}

// Goes by file names alone, so it also removes entries ListSpool passes over because their content
// is unreadable, and unfinished .tmp files. Failures are not reported. The folder itself goes only
// if it is empty by then, so other files in it keep it in place.
void ClearSpool(const std::string& dbPath) {
    const std::string folder = SpoolFolder(dbPath);
    if (std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir); dir) {
        while (const dirent* item = ::readdir(dir.get())) {
            std::uint64_t sequence = 0;
            const std::string name = item->d_name;
            if (ParseEntryName(name, sequence) || name.ends_with(".tmp"))
                ::unlink((folder + "/" + name).c_str());
        }
    }
    ::rmdir(folder.c_str());
}

}  // namespace ark
