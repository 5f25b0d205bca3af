#include "offsite/offsite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "catalogue/catalogue_file.h"
#include "catalogue/changeset.h"
#include "catalogue/setup_table.h"
#include "catalogue/statement.h"
#include "files/crypt.h"
#include "files/store_layout.h"
#include "offsite/catalogue_chain.h"
#include "offsite/compress.h"
#include "offsite/crypto.h"
#include "offsite/s3_remote.h"
#include "offsite/sigv4.h"
#include "offsite/store_changes.h"
#include "platform/unique_fd.h"
#include "restore/restore.h"
#include "shell/store.h"

namespace ark::offsite {

namespace {

constexpr const char* kKeyName = "key";
constexpr const char* kDataPrefix = "data/";
constexpr const char* kCataloguePrefix = "catalogue/";
constexpr const char* kManifestPrefix = "manifest/";
constexpr const char* kBasePrefix = "base/";
constexpr const char* kLinkPrefix = "links/";
constexpr std::size_t kMaxDetails = 20;
// A link's changes as they were before compression: at most a base's size by the chain's rule, so
// anything past this is not a link of ours.
constexpr std::size_t kMaxLinkBytes = std::size_t{1} << 32;
// OffsiteLedger.damaged: 1 the object on the remote is not the one sent (the next push sends it
// again), 2 a delete marker hides it while the version sent is still there (the next push removes
// the marker).
constexpr int kHiddenByMarker = 2;

std::int64_t Now() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

void AddDetail(OffsiteOutcome& out, const std::string& line) {
    if (out.details.size() < kMaxDetails)
        out.details.push_back(line);
}

// ---- settings in the Setup table ----

std::string SetupValue(CatalogueConnection& db, const std::string& key) {
    std::optional<std::string> value;
    ReadSetupValue(db, key, value);
    return value.value_or("");
}

Status SetSetup(CatalogueConnection& db, const std::string& key, const std::string& value) {
    return WriteSetupValue(db, key, value);
}

int IntOr(const std::string& text, int fallback) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 6)
        return fallback;
    return std::stoi(text);
}

// ---- the ledger: what the server confirmed it holds ----

Status EnsureLedger(CatalogueConnection& db, const std::string& remote) {
    if (Status made =
            db.Exec("CREATE TABLE IF NOT EXISTS OffsiteLedger (name TEXT PRIMARY KEY, kind TEXT NOT "
                    "NULL, md5 TEXT, size INTEGER, etag TEXT, pushed INTEGER, retain INTEGER, "
                    "damaged INTEGER NOT NULL DEFAULT 0, needed TEXT)");
        !made)
        return Status::Error("the off-site ledger cannot be made in the catalogue: " + made.message());
    // `needed`, the newest push whose snapshot needs the object, came after the first ledgers.
    bool hasNeeded = false;
    {
        Statement columns(db, "SELECT name FROM pragma_table_info('OffsiteLedger')");
        while (columns.Step())
            hasNeeded = hasNeeded || columns.Text(0) == "needed";
    }
    if (!hasNeeded) {
        if (Status added = db.Exec("ALTER TABLE OffsiteLedger ADD COLUMN needed TEXT"); !added)
            return added;
    }
    // `unneeded`, the first push whose snapshot no longer needs a stored copy or a part of the
    // catalogue (empty while the newest push needs it), came later still: a push then writes only
    // the rows whose state changed, where marking every needed row rewrote the whole ledger and made
    // each push's change to the catalogue as large as the ledger.
    bool hasUnneeded = false;
    {
        Statement columns(db, "SELECT name FROM pragma_table_info('OffsiteLedger')");
        while (columns.Step())
            hasUnneeded = hasUnneeded || columns.Text(0) == "unneeded";
    }
    if (!hasUnneeded) {
        if (Status added = db.Exec("ALTER TABLE OffsiteLedger ADD COLUMN unneeded TEXT"); !added)
            return added;
    }
    if (SetupValue(db, kOptOffsiteLedgerRemote) != remote) {
        if (Status cleared = db.Exec("DELETE FROM OffsiteLedger"); !cleared)
            return cleared;
        return SetSetup(db, kOptOffsiteLedgerRemote, remote);
    }
    return Status::Ok();
}

// True when the catalogue holds a ledger of the remote described, in its newest form, so that what
// it says of the remote can be trusted without writing anything first.
bool LedgerDescribes(CatalogueConnection& db, const std::string& remote) {
    bool hasUnneeded = false;
    {
        Statement columns(db, "SELECT name FROM pragma_table_info('OffsiteLedger')");
        while (columns.Step())
            hasUnneeded = hasUnneeded || columns.Text(0) == "unneeded";
    }
    return hasUnneeded && SetupValue(db, kOptOffsiteLedgerRemote) == remote;
}

// Rows written in batches of one transaction each, so that a push of many small objects does not
// wait for the disk once per object; rows lost to a crash only make the next push ask again.
class LedgerWriter {
  public:
    explicit LedgerWriter(CatalogueConnection& db)
        : db_(db),
          insert_(
              db,
              "INSERT OR REPLACE INTO OffsiteLedger (name, kind, md5, size, etag, pushed, retain, damaged, "
              "needed) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, ?8)") {}
    ~LedgerWriter() { Flush(); }
    LedgerWriter(const LedgerWriter&) = delete;
    LedgerWriter& operator=(const LedgerWriter&) = delete;

    void Record(const std::string& name, const std::string& kind, const std::string& md5, std::uint64_t size,
                const std::string& etag, std::int64_t retain, const std::string& needed) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (pending_ == 0)
            db_.Exec("BEGIN");
        insert_.Reset();
        insert_.Bind(1, name)
            .Bind(2, kind)
            .Bind(3, md5)
            .Bind(4, static_cast<std::int64_t>(size))
            .Bind(5, etag);
        insert_.Bind(6, Now()).Bind(7, retain).Bind(8, needed);
        insert_.Step();
        if (!insert_.ok() && error_.empty())
            error_ = insert_.status().message();
        if (++pending_ >= 256)
            CommitLocked();
    }
    void Flush() {
        std::lock_guard<std::mutex> hold(mutex_);
        CommitLocked();
    }
    const std::string& error() const { return error_; }

  private:
    void CommitLocked() {
        if (pending_ == 0)
            return;
        if (Status done = db_.Exec("COMMIT"); !done && error_.empty())
            error_ = done.message();
        pending_ = 0;
    }
    CatalogueConnection& db_;
    Statement insert_;
    std::mutex mutex_;
    int pending_ = 0;
    std::string error_;
};

// ---- versions a delete marker or a newer object hides ----

// Whether a read that failed is worth repeating on the older versions: the object is missing (a
// delete marker), or what came back does not verify (another version put on top). A server that
// cannot be reached, refused keys or a local failure would fail alike for every version.
bool WorthLookingBehind(const RemoteResult& r) {
    return r.fault == RemoteFault::kNotFound || r.fault == RemoteFault::kOther ||
           r.fault == RemoteFault::kBadDigest;
}

// Reads `name` through `attempt(versionId)` ("" is the current version), which answers ok only when
// what it read verifies. In a versioned bucket a compromised machine holding the keys can plant a
// delete marker or a new version over an object but cannot remove a locked version: so when the
// current version fails, the older ones are tried, newest first, and the first that verifies is
// used. `found` then says which version served and why (empty when the current one did). The
// answer is the current version's when no older one verifies either.
template <typename Attempt>
RemoteResult ReadNewestGood(Remote& remote, const std::string& name, Attempt&& attempt, std::string& found) {
    found.clear();
    const RemoteResult current = attempt(std::string());
    if (current.ok() || !WorthLookingBehind(current))
        return current;
    std::vector<RemoteVersion> versions;
    // A server without versions has nothing behind the current object.
    if (!remote.ListVersions(name, versions).ok())
        return current;
    bool hiddenByMarker = false;
    for (const RemoteVersion& v : versions) {
        if (v.name != name)
            continue;
        if (v.deleteMarker) {
            hiddenByMarker = hiddenByMarker || v.latest;
            continue;
        }
        if (v.latest || v.versionId.empty())
            continue;  // the current version, read already
        if (attempt(v.versionId).ok()) {
            found = name + ": " +
                    (hiddenByMarker
                         ? std::string("hidden by a delete marker on the off-site copy")
                         : "its current version on the off-site copy does not verify: " + current.message) +
                    "; its version of " + v.modified + " (" + v.versionId + ") was read instead";
            RemoteResult good;
            good.etag = v.etag;
            return good;
        }
    }
    return current;
}

// Whether any version of `name` is still on the remote, behind delete markers.
bool HasHiddenVersion(Remote& remote, const std::string& name) {
    std::vector<RemoteVersion> versions;
    if (!remote.ListVersions(name, versions).ok())
        return false;
    return std::any_of(versions.begin(), versions.end(),
                       [&](const RemoteVersion& v) { return v.name == name && !v.deleteMarker; });
}

// Makes the newest version of `name` current again by removing the delete markers above it. Refused
// where the bucket does not allow it (a policy); `removed` counts the markers taken away.
RemoteResult RemoveDeleteMarkers(Remote& remote, const std::string& name, int& removed) {
    removed = 0;
    std::vector<RemoteVersion> versions;
    RemoteResult listed = remote.ListVersions(name, versions);
    if (!listed.ok())
        return listed;
    for (const RemoteVersion& v : versions) {
        if (v.name != name)
            continue;
        if (!v.deleteMarker)
            break;  // the newest real version is current now
        const RemoteResult gone = remote.DeleteVersion(name, v.versionId);
        if (!gone.ok() && gone.fault != RemoteFault::kNotFound)
            return gone;
        ++removed;
    }
    return listed;
}

// Deletes an object for good. In a versioned bucket (every bucket with object lock) a plain delete
// only puts a marker over the object and frees nothing, so there each version goes by its id (no
// marker is made: one refused under retention leaves the object as it was, readable). Refused
// (kDenied) for a version still under retention.
RemoteResult DeleteEveryVersion(Remote& remote, const std::string& name) {
    std::vector<RemoteVersion> versions;
    std::vector<std::string> ids;
    bool versioned = false;
    if (remote.ListVersions(name, versions).ok())
        for (const RemoteVersion& v : versions)
            if (v.name == name && !v.versionId.empty()) {
                ids.push_back(v.versionId);
                versioned = versioned || v.versionId != "null";
            }
    // A bucket without versioning lists its objects as version "null" (a server without versions,
    // none at all): the plain delete removes them.
    if (!versioned)
        return remote.Delete(name);
    // Older versions first: while any is left, the newest still reads as the object.
    RemoteResult r;
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
        const RemoteResult gone = remote.DeleteVersion(name, *it);
        if (!gone.ok() && gone.fault != RemoteFault::kNotFound)
            return gone;
    }
    return r;
}

// Reads one version ("" the current one) of a small object whole.
RemoteResult GetSmall(Remote& remote, const std::string& name, const std::string& versionId,
                      std::string& body, std::size_t limit) {
    body.clear();
    const ByteSink sink = [&](const char* d, std::size_t n) {
        body.append(d, n);
        return body.size() < limit;
    };
    return versionId.empty() ? remote.Get(name, sink) : remote.GetVersion(name, versionId, sink);
}

// ---- keys ----

// Opens the master key. `found` is set when the current `key` object was hidden or damaged and an
// older version served: the push then puts it back.
Status UnlockKeys(Remote& remote, const std::string& passphrase, Keys& keys, bool& missing,
                  std::string* found = nullptr, std::string* keyText = nullptr) {
    missing = false;
    std::string text;
    std::string served;
    const RemoteResult got = ReadNewestGood(
        remote, kKeyName,
        [&](const std::string& version) {
            RemoteResult r = GetSmall(remote, kKeyName, version, text, 65536);
            WrappedKey probe;
            if (r.ok() && !ParseWrappedKey(text, probe)) {
                r.fault = RemoteFault::kOther;
                r.message = "the off-site copy's key object is damaged: it cannot be read";
            }
            return r;
        },
        served);
    if (got.fault == RemoteFault::kNotFound) {
        // Never set up, unless a delete marker hides a key that no longer reads.
        if (HasHiddenVersion(remote, kKeyName))
            return Status::Error("the off-site copy's key at " + remote.Describe() +
                                 " is hidden by a delete marker and no version of it can be read");
        missing = true;
        return Status::Error("the off-site copy at " + remote.Describe() +
                             " has no key: it was never set up");
    }
    if (!got.ok())
        return Status::Error(got.fault == RemoteFault::kOther ? got.message : Advice(got));
    WrappedKey wrapped;
    if (!ParseWrappedKey(text, wrapped))
        return Status::Error("the off-site copy's key object is damaged: it cannot be read");
    if (found)
        *found = served;
    if (keyText)
        *keyText = text;
    return UnwrapMasterKey(wrapped, passphrase, keys);
}

// ---- uploads and downloads of one object ----

struct Transfer {
    RemoteResult result;
    std::string md5;  // of the plaintext
    std::uint64_t bytes = 0;
    std::string localError;  // the local side failed (a copy missing, damaged or unreadable)
};

// Seals the file at `path` and uploads it as `name`. With `expectedMd5`, a file whose content is not
// that digest is not uploaded (a damaged local copy must not become the off-site one).
Transfer UploadFile(Remote& remote, const Keys& keys, const std::string& path, const std::string& name,
                    const std::string& expectedMd5, const PutOptions& put, std::size_t partSize) {
    Transfer t;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
        t.localError = "cannot read " + path + ": " + std::strerror(errno);
        return t;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    Md5 md5;
    Sealer sealer(keys.objectKey(), name);
    if (!sealer.ok()) {
        t.localError = "the encryption could not be started";
        return t;
    }
    auto readSome = [&](std::string& plain, std::size_t want, std::string& error) {
        plain.resize(want);
        std::size_t got = 0;
        while (got < want) {
            const ssize_t n = ::read(fd.get(), plain.data() + got, want - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                error = "cannot read " + path + ": " + std::strerror(errno);
                return false;
            }
            if (n == 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        plain.resize(got);
        md5.Update(plain.data(), plain.size());
        return true;
    };
    auto digestRight = [&](std::string& error) {
        t.md5 = md5.HexDigest();
        if (!expectedMd5.empty() && t.md5 != expectedMd5) {
            error = "the stored copy " + path + " does not hold its content (digest " + t.md5 + "): not sent";
            return false;
        }
        return true;
    };
    if (size + kSealOverhead <= partSize) {
        std::string plain;
        std::string error;
        if (!readSome(plain, static_cast<std::size_t>(size), error) || !digestRight(error)) {
            t.localError = error;
            return t;
        }
        std::string body = sealer.Header();
        sealer.Update(plain.data(), plain.size(), body);
        sealer.Finish(body);
        t.bytes = body.size();
        t.result = remote.Put(name, body, put);
        return t;
    }
    bool first = true;
    std::string plain;
    t.result = remote.PutChunks(
        name,
        [&](std::string& chunk, std::string& error) {
            if (first)
                chunk = sealer.Header();
            first = false;
            if (!readSome(plain, partSize, error))
                return false;
            sealer.Update(plain.data(), plain.size(), chunk);
            const bool more = plain.size() == partSize;
            if (!more) {
                sealer.Finish(chunk);
                if (!digestRight(error))
                    return false;
            }
            t.bytes += chunk.size();
            return more;
        },
        put);
    if (!t.result.ok() && t.localError.empty() && t.result.fault == RemoteFault::kOther && !t.md5.empty() &&
        !expectedMd5.empty() && t.md5 != expectedMd5)
        t.localError = t.result.message;
    return t;
}

// Downloads `name`, opens it and writes the plaintext to `destination` (a new file), fsynced.
// The file is removed again when the object does not authenticate.
Transfer DownloadFile(Remote& remote, const Keys& keys, const std::string& name,
                      const std::string& destination, const std::string& versionId = std::string()) {
    Transfer t;
    UniqueFd fd(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        t.localError = "cannot write " + destination + ": " + std::strerror(errno);
        return t;
    }
    Opener opener(keys.objectKey(), name);
    Md5 md5;
    std::string plain;
    bool writeFailed = false;
    bool malformed = false;
    const ByteSink sink = [&](const char* d, std::size_t n) {
        t.bytes += n;
        plain.clear();
        if (!opener.Update(d, n, plain)) {
            malformed = true;
            return false;
        }
        md5.Update(plain.data(), plain.size());
        std::size_t done = 0;
        while (done < plain.size()) {
            const ssize_t w = ::write(fd.get(), plain.data() + done, plain.size() - done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                writeFailed = true;
                return false;
            }
            done += static_cast<std::size_t>(w);
        }
        return true;
    };
    t.result = versionId.empty() ? remote.Get(name, sink) : remote.GetVersion(name, versionId, sink);
    auto drop = [&] { ::unlink(destination.c_str()); };
    if (writeFailed) {
        t.localError = "cannot write " + destination + ": " + std::strerror(errno);
        drop();
        return t;
    }
    if (malformed || (t.result.ok() && !opener.Finish().ok())) {
        t.result.fault = RemoteFault::kOther;
        t.result.message =
            name + ": the off-site object is damaged or was changed (it does not authenticate)";
        drop();
        return t;
    }
    if (!t.result.ok()) {
        drop();
        return t;
    }
    if (::fsync(fd.get()) != 0) {
        t.localError = "cannot flush " + destination + " to its disk";
        drop();
        return t;
    }
    t.md5 = md5.HexDigest();
    return t;
}

// The newest version of `name` that opens and, with `expectedMd5`, holds that content, written to
// `destination`; `found` names an older version that served (see ReadNewestGood).
Transfer DownloadNewestGood(Remote& remote, const Keys& keys, const std::string& name,
                            const std::string& destination, const std::string& expectedMd5,
                            std::string& found) {
    Transfer t;
    const RemoteResult got = ReadNewestGood(
        remote, name,
        [&](const std::string& version) {
            t = DownloadFile(remote, keys, name, destination, version);
            if (!t.localError.empty()) {
                RemoteResult local;
                local.fault = RemoteFault::kUnreachable;  // not worth another version
                local.message = t.localError;
                return local;
            }
            if (t.result.ok() && !expectedMd5.empty() && t.md5 != expectedMd5) {
                ::unlink(destination.c_str());
                RemoteResult wrong;
                wrong.fault = RemoteFault::kOther;
                wrong.message = name + ": the off-site object does not hold its content";
                return wrong;
            }
            return t.result;
        },
        found);
    // The last attempt's transfer is in `t`; the answer of the current version tells the failure.
    if (!got.ok() && t.localError.empty())
        t.result = got;
    return t;
}

// The whole of a small object, opened: the newest version that opens (see ReadNewestGood).
Status FetchSmall(Remote& remote, const Keys& keys, const std::string& name, std::string& plain,
                  std::string* found = nullptr, std::uint64_t limit = 16u << 20) {
    std::string served;
    const RemoteResult got = ReadNewestGood(
        remote, name,
        [&](const std::string& version) {
            std::string sealed;
            RemoteResult r = GetSmall(remote, name, version, sealed, limit);
            if (!r.ok())
                return r;
            if (Status opened = Open(keys.objectKey(), name, sealed, plain); !opened) {
                r.fault = RemoteFault::kOther;
                r.message = name + ": " + opened.message();
            }
            return r;
        },
        served);
    if (!got.ok())
        return Status::Error(got.fault == RemoteFault::kOther ? got.message : Advice(got));
    if (found)
        *found = served;
    return Status::Ok();
}

// ---- the catalogue's needs ----

struct Need {
    std::string md5;
    std::string storedName;  // Files.backup
};

// The stored copies the runs of the catalogue at `dbPath` need, each once; with `run`, only those
// of that run's files that are one of `paths` or lie below one.
Status NeededCopies(const std::string& dbPath, std::vector<Need>& needs, std::int64_t run = 0,
                    const std::vector<std::string>& paths = {}) {
    needs.clear();
    CatalogueConnection db;
    if (Status opened = db.Open(dbPath, CatalogueConnection::Mode::kReadOnly); !opened)
        return opened;
    std::string sql = "SELECT DISTINCT backup FROM Files";
    if (run > 0) {
        sql += " WHERE bid = ?1";
        for (std::size_t i = 0; i < paths.size(); ++i) {
            const std::string n = "?" + std::to_string(i + 2);
            sql += std::string(i == 0 ? " AND (" : " OR ") + "file = " + n + " OR substr(file, 1, length(" +
                   n + ") + 1) = " + n + " || '/'";
        }
        if (!paths.empty())
            sql += ")";
    }
    Statement s(db, sql);
    if (run > 0) {
        s.Bind(1, run);
        for (std::size_t i = 0; i < paths.size(); ++i) {
            std::string path = paths[i];
            while (path.size() > 1 && path.back() == '/')
                path.pop_back();
            s.Bind(static_cast<int>(i + 2), path);
        }
    }
    std::set<std::string> seen;
    while (s.Step()) {
        // The column holds the copy's path as it was written; its place is found by its name.
        std::string stored = s.Text(0);
        if (const auto slash = stored.find_last_of("/\\"); slash != std::string::npos)
            stored = stored.substr(slash + 1);
        const auto md5 = DigestFromStoredName(stored);
        if (md5 && seen.insert(*md5).second)
            needs.push_back({*md5, stored});
    }
    if (!s.ok())
        return Status::Error("the catalogue cannot be read: " + s.status().message());
    return Status::Ok();
}

// Runs `work(i)` for i in [0, count) on `threads` helpers, each with its own remote.
template <typename Work>
void ForEachParallel(Remote& remote, std::size_t count, int threads, Work&& work) {
    std::atomic<std::size_t> next{0};
    const int n = std::max(1, std::min<int>(threads, static_cast<int>(std::min<std::size_t>(count, 64))));
    std::vector<std::thread> helpers;
    for (int h = 0; h < n; ++h) {
        helpers.emplace_back([&] {
            std::unique_ptr<Remote> own = remote.Clone();
            for (std::size_t i = next++; i < count; i = next++)
                work(*own, i);
        });
    }
    for (std::thread& t : helpers)
        t.join();
}

// Brings the ledger's rows of `kinds` in line with what push `push` needs (`needed`, by name): a row
// needed again loses its `unneeded` mark, a row the push no longer needs gets it; rows whose state
// stays are not written. Pushes are the newest ones kept, so a row is needed by some push at or after
// P exactly when its mark is empty or later than P, which is what the retention and the prune ask.
Status MarkNeeds(CatalogueConnection& db, const std::vector<std::string>& kinds,
                 const std::set<std::string>& needed, const std::string& push) {
    std::vector<std::string> again, dropped;
    for (const std::string& kind : kinds) {
        Statement s(db, "SELECT name, unneeded FROM OffsiteLedger WHERE kind = ?1");
        s.Bind(1, kind);
        while (s.Step()) {
            const bool marked = !s.IsNull(1);
            const bool wanted = needed.count(s.Text(0)) > 0;
            if (wanted && marked)
                again.push_back(s.Text(0));
            else if (!wanted && !marked)
                dropped.push_back(s.Text(0));
        }
        if (!s.ok())
            return Status::Error("the off-site ledger cannot be read: " + s.status().message());
    }
    if (again.empty() && dropped.empty())
        return Status::Ok();
    if (Status begun = db.Exec("BEGIN"); !begun)
        return Status::Error("the off-site ledger cannot be written: " + begun.message());
    Statement keep(db, "UPDATE OffsiteLedger SET unneeded = NULL WHERE name = ?1");
    for (const std::string& name : again) {
        keep.Reset();
        keep.Bind(1, name);
        keep.Step();
    }
    Statement drop(db, "UPDATE OffsiteLedger SET unneeded = ?1 WHERE name = ?2");
    for (const std::string& name : dropped) {
        drop.Reset();
        drop.Bind(1, push).Bind(2, name);
        drop.Step();
    }
    const Status committed = keep.ok() && drop.ok() ? db.Exec("COMMIT") : Status::Error("");
    if (!keep.ok() || !drop.ok() || !committed) {
        db.Exec("ROLLBACK");
        return Status::Error("the off-site ledger cannot be written: " + (!keep.ok() ? keep.status().message()
                                                                          : !drop.ok()
                                                                              ? drop.status().message()
                                                                              : committed.message()));
    }
    return Status::Ok();
}

// The ledger's rule for what a kept push needs: a manifest and a whole snapshot of the first form
// belong to their own push; stored copies and the parts of the catalogue's chain to every push from
// the one that first needed them until their `unneeded` mark.
constexpr const char* kKeptByPushes =
    "CASE WHEN kind IN ('manifest', 'catalogue') THEN needed >= ?1 ELSE unneeded IS NULL OR unneeded > ?1 "
    "END";
constexpr const char* kNeededByNoKeptPush =
    "CASE WHEN kind IN ('manifest', 'catalogue') THEN needed IS NOT NULL AND needed < ?1 ELSE unneeded IS "
    "NOT "
    "NULL AND unneeded <= ?1 END";

// The oldest of the newest `keep` complete pushes the ledger knows; empty when there are none.
std::string OldestKeptPush(CatalogueConnection& db, int keep) {
    Statement s(db, "SELECT needed FROM OffsiteLedger WHERE kind = 'manifest' ORDER BY needed DESC LIMIT ?1");
    s.Bind(1, std::int64_t{std::max(1, keep)});
    std::string oldest;
    while (s.Step())
        oldest = s.Text(0);
    return oldest;
}

// With object lock: every object that a kept snapshot needs is kept from deletion until at least
// now + the period. Objects whose retention still reaches that far are left alone, so a push extends
// only the few whose time runs short.
void ExtendKeptRetention(CatalogueConnection& db, Remote& remote, const PushOptions& options,
                         std::int64_t newRetain, OffsiteOutcome& out, OffsiteProgress* progress) {
    const std::string oldest = OldestKeptPush(db, options.keep);
    const std::int64_t threshold = Now() + std::int64_t{options.lockDays} * 86400;
    std::vector<std::string> names;
    {
        Statement s(db, std::string("SELECT name FROM OffsiteLedger WHERE (") + kKeptByPushes +
                            ") AND (retain IS NULL OR retain < ?2)");
        s.Bind(1, oldest).Bind(2, threshold);
        while (s.Step())
            names.push_back(s.Text(0));
    }
    if (names.empty())
        return;
    if (progress)
        progress->Step("Extending the retention of " + std::to_string(names.size()) + " objects");
    std::mutex m;
    std::vector<std::string> done;
    ForEachParallel(remote, names.size(), options.threads, [&](Remote& own, std::size_t i) {
        const RemoteResult r = own.ExtendRetention(names[i], newRetain);
        std::lock_guard<std::mutex> hold(m);
        if (r.ok()) {
            done.push_back(names[i]);
        } else {
            ++out.problems;
            AddDetail(out, names[i] + ": retention not extended: " + Advice(r));
        }
    });
    db.Exec("BEGIN");
    Statement set(db, "UPDATE OffsiteLedger SET retain = ?1 WHERE name = ?2");
    for (const std::string& name : done) {
        set.Reset();
        set.Bind(1, newRetain).Bind(2, name);
        set.Step();
    }
    db.Exec("COMMIT");
}

// What the check found hidden by delete markers becomes current again where the bucket allows the
// markers' removal. A copy whose marker stays is sent again by this push (its row is then damaged);
// a catalogue or manifest whose marker stays is still read through its versions by a restore.
void PutBackHidden(CatalogueConnection& db, Remote& remote, OffsiteOutcome& out, OffsiteProgress* progress) {
    std::vector<std::pair<std::string, std::string>> names;  // name, kind
    {
        Statement s(db, "SELECT name, kind FROM OffsiteLedger WHERE damaged = ?1");
        s.Bind(1, std::int64_t{kHiddenByMarker});
        while (s.Step())
            names.emplace_back(s.Text(0), s.Text(1));
    }
    if (names.empty())
        return;
    if (progress)
        progress->Step("Putting back " + std::to_string(names.size()) + " objects hidden by delete markers");
    // Each object is a listing and a delete or two: many at once, as the copies are sent.
    std::vector<std::int64_t> states(names.size(), 0);
    std::mutex m;
    ForEachParallel(remote, names.size(), 8, [&](Remote& own, std::size_t i) {
        const auto& [name, kind] = names[i];
        int removed = 0;
        const RemoteResult r = RemoveDeleteMarkers(own, name, removed);
        std::lock_guard<std::mutex> hold(m);
        if (r.ok()) {
            ++out.recovered;
            return;
        }
        AddDetail(out, name + ": its delete marker cannot be removed: " + Advice(r) +
                           (kind == "data" ? " (sent again)" : ""));
        states[i] = kind == "data" ? 1 : kHiddenByMarker;
    });
    db.Exec("BEGIN");
    Statement back(db, "UPDATE OffsiteLedger SET damaged = ?2 WHERE name = ?1");
    for (std::size_t i = 0; i < names.size(); ++i) {
        back.Reset();
        back.Bind(1, names[i].first).Bind(2, states[i]);
        back.Step();
    }
    db.Exec("COMMIT");
}

}  // namespace

// ---- prune ----

OffsiteOutcome Prune(const std::string& dbPath, Remote& remote, int keep, OffsiteProgress* progress) {
    OffsiteOutcome out;
    CatalogueConnection db;
    if (Status opened = db.Open(dbPath, CatalogueConnection::Mode::kReadWrite); !opened) {
        out.status = opened;
        return out;
    }
    if (Status ledger = EnsureLedger(db, remote.Describe()); !ledger) {
        out.status = ledger;
        return out;
    }
    const std::string oldest = OldestKeptPush(db, keep);
    if (oldest.empty())
        return out;
    // Manifests before their catalogues, catalogues before the copies: at every moment each manifest
    // left names a catalogue that is there, and each catalogue left finds the copies it needs. A row
    // without a mark of the push that needs it is kept: nothing says it is not needed.
    std::vector<std::string> names;
    {
        Statement s(db, std::string("SELECT name, retain FROM OffsiteLedger WHERE ") + kNeededByNoKeptPush +
                            " ORDER BY CASE kind WHEN 'manifest' THEN 0 WHEN 'data' THEN 2 ELSE 1 END, name");
        s.Bind(1, oldest);
        const std::int64_t now = Now();
        while (s.Step()) {
            // What the server would refuse to delete is not asked for.
            if (!s.IsNull(1) && s.Int(1) > now)
                ++out.present;
            else
                names.push_back(s.Text(0));
        }
        if (!s.ok()) {
            out.status = Status::Error("the off-site ledger cannot be read: " + s.status().message());
            return out;
        }
    }
    if (progress)
        progress->Step("Deleting " + std::to_string(names.size()) + " objects no kept push needs");
    Statement forget(db, "DELETE FROM OffsiteLedger WHERE name = ?1");
    for (const std::string& name : names) {
        const RemoteResult r = DeleteEveryVersion(remote, name);
        if (r.ok() || r.fault == RemoteFault::kNotFound) {
            forget.Reset();
            forget.Bind(1, name);
            forget.Step();
            ++out.sent;
        } else if (r.fault == RemoteFault::kDenied) {
            ++out.present;  // still under retention on the server's clock
        } else {
            out.status = Status::Error("the off-site prune stopped: " + Advice(r));
            return out;
        }
    }
    return out;
}

// ---- settings ----

Status LoadSettings(const std::string& dbPath, OffsiteSettings& s) {
    CatalogueConnection db;
    if (Status opened = db.Open(dbPath, CatalogueConnection::Mode::kReadOnly); !opened)
        return opened;
    s.endpoint = SetupValue(db, kOptOffsiteEndpoint);
    s.bucket = SetupValue(db, kOptOffsiteBucket);
    s.prefix = SetupValue(db, kOptOffsitePrefix);
    s.region = SetupValue(db, kOptOffsiteRegion);
    s.credentialsFile = SetupValue(db, kOptOffsiteCredentials);
    s.passphraseFile = SetupValue(db, kOptOffsitePassphraseFile);
    s.lockDays = IntOr(SetupValue(db, kOptOffsiteLockDays), 0);
    s.keep = std::max(1, IntOr(SetupValue(db, kOptOffsiteKeep), 7));
    return Status::Ok();
}

Status SaveSettings(const std::string& dbPath, const OffsiteSettings& s) {
    CatalogueConnection db;
    if (Status opened = db.Open(dbPath, CatalogueConnection::Mode::kReadWrite); !opened)
        return opened;
    if (Status begun = db.Exec("BEGIN IMMEDIATE"); !begun)
        return begun;
    const std::pair<const char*, std::string> values[] = {
        {kOptOffsiteEndpoint, s.endpoint},
        {kOptOffsiteBucket, s.bucket},
        {kOptOffsitePrefix, s.prefix},
        {kOptOffsiteRegion, s.region},
        {kOptOffsiteCredentials, s.credentialsFile},
        {kOptOffsitePassphraseFile, s.passphraseFile},
        {kOptOffsiteLockDays, std::to_string(s.lockDays)},
        {kOptOffsiteKeep, std::to_string(s.keep)},
    };
    for (const auto& [key, value] : values) {
        if (Status set = SetSetup(db, key, value); !set) {
            db.Exec("ROLLBACK");
            return set;
        }
    }
    return db.Exec("COMMIT");
}

Status ValidateSettings(const OffsiteSettings& s) {
    if (s.endpoint.rfind("http://", 0) != 0 && s.endpoint.rfind("https://", 0) != 0)
        return Status::Error("the endpoint must be an http:// or https:// URL");
    if (s.endpoint.find_first_of(" \t\r\n") != std::string::npos)
        return Status::Error("the endpoint must not contain spaces or line breaks");
    if (s.bucket.empty())
        return Status::Error("the bucket's name is missing");
    // The bucket is a part of every request's path: a slash, a question mark or a space in it would
    // name another resource than the one the user set.
    if (s.bucket.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") !=
        std::string::npos)
        return Status::Error("a bucket's name holds only letters, digits, dots, hyphens and underscores");
    if (s.lockDays < 0 || s.lockDays > kMaxLockDays)
        return Status::Error("the retention days must be between 0 and " + std::to_string(kMaxLockDays));
    if (s.keep < 1 || s.keep > kMaxKeep)
        return Status::Error("the snapshots kept must be between 1 and " + std::to_string(kMaxKeep));
    return Status::Ok();
}

Status OpenKey(Remote& remote, const std::string& passphrase, bool& missing) {
    Keys keys;
    return UnlockKeys(remote, passphrase, keys, missing);
}

Status ReadPrivateFile(const std::string& path, const std::string& what, std::string& text) {
    text.clear();
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0)
        return Status::Error("cannot read the " + what + " " + path + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        return Status::Error("the " + what + " " + path + " is not a regular file");
    if (st.st_uid != ::geteuid())
        return Status::Error("the " + what + " " + path + " belongs to another user: refused");
    if (st.st_mode & 077)
        return Status::Error(
            "the " + what + " " + path +
            " may be read by others: refused (make it readable by its owner only: chmod 600)");
    std::string all;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0 && all.size() < 65536;)
        all.append(buffer, static_cast<std::size_t>(n));
    text = all;
    return Status::Ok();
}

Status ResolveCredentials(const OffsiteSettings& settings, Credentials& c) {
    c = Credentials{};
    if (!settings.credentialsFile.empty()) {
        std::string text;
        if (Status read = ReadPrivateFile(settings.credentialsFile, "credentials file", text); !read)
            return read;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            const auto eq = line.find('=');
            if (eq == std::string::npos)
                continue;
            auto trim = [](std::string v) {
                const auto a = v.find_first_not_of(" \t\r");
                const auto b = v.find_last_not_of(" \t\r");
                return a == std::string::npos ? std::string() : v.substr(a, b - a + 1);
            };
            const std::string key = trim(line.substr(0, eq));
            const std::string value = trim(line.substr(eq + 1));
            if (key == "aws_access_key_id")
                c.accessKey = value;
            else if (key == "aws_secret_access_key")
                c.secretKey = value;
        }
        c.from = "the credentials file " + settings.credentialsFile;
    } else {
        const char* access = std::getenv("AWS_ACCESS_KEY_ID");
        const char* secret = std::getenv("AWS_SECRET_ACCESS_KEY");
        c.accessKey = access ? access : "";
        c.secretKey = secret ? secret : "";
        c.from = "the environment (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY)";
    }
    if (c.accessKey.empty() || c.secretKey.empty())
        return Status::Error("no off-site access keys in " + c.from);
    return Status::Ok();
}

namespace {

// A test seam: seconds added to the signer's clock when the caller gives none, so that a whole
// backup command can meet a server's limit on clock skew without the machine's clock being touched.
constexpr const char* kTestClockSkewVariable = "ARK_OFFSITE_TEST_CLOCK_SKEW";
constexpr std::int64_t kMaxTestClockSkew = 10LL * 365 * 86400;

std::int64_t TestClockSkew() {
    const char* text = std::getenv(kTestClockSkewVariable);
    if (!text || !*text)
        return 0;
    char* end = nullptr;
    const long long seconds = std::strtoll(text, &end, 10);
    if (*end != '\0' || seconds < -kMaxTestClockSkew || seconds > kMaxTestClockSkew)
        return 0;
    return seconds;
}

}  // namespace

std::unique_ptr<Remote> MakeRemote(const OffsiteSettings& s, const Credentials& c, std::int64_t skew) {
    S3Config config;
    config.endpoint = s.endpoint;
    config.bucket = s.bucket;
    config.prefix = s.prefix;
    config.region = s.region;
    config.accessKey = c.accessKey;
    config.secretKey = c.secretKey;
    config.clockSkewSeconds = skew != 0 ? skew : TestClockSkew();
    return std::make_unique<S3Remote>(config);
}

std::string Advice(const RemoteResult& r) {
    switch (r.fault) {
        case RemoteFault::kAuth:
            return r.message + ": check the access keys";
        case RemoteFault::kSkew:
            return r.message + ": set this computer's clock right";
        case RemoteFault::kNoBucket:
            return r.message + ": create it, or check the bucket's name and the endpoint";
        case RemoteFault::kQuota:
            return r.message + ": make room or raise the quota; the next push sends what is missing";
        case RemoteFault::kUnreachable:
            return r.message + "; the next push sends what is missing";
        default:
            return r.message;
    }
}

// ---- keys ----

Status InitRemoteKey(Remote& remote, const std::string& passphrase) {
    if (passphrase.empty())
        return Status::Error("an empty passphrase is refused");
    const Keys keys = Keys::Generate();
    if (keys.empty())
        return Status::Error("no random master key could be made");
    const WrappedKey wrapped = WrapMasterKey(keys, passphrase);
    if (wrapped.wrapped.empty())
        return Status::Error("the master key could not be wrapped");
    const RemoteResult put = remote.Put(kKeyName, WrappedKeyText(wrapped), PutOptions{true, 0});
    if (put.fault == RemoteFault::kExists)
        return Status::Error("the off-site copy at " + remote.Describe() + " already has a key: it is kept");
    if (!put.ok())
        return Status::Error(Advice(put));
    return Status::Ok();
}

Status ChangePassphrase(Remote& remote, const std::string& oldPassphrase, const std::string& newPassphrase) {
    if (newPassphrase.empty())
        return Status::Error("an empty passphrase is refused");
    Keys keys;
    bool missing = false;
    if (Status unlocked = UnlockKeys(remote, oldPassphrase, keys, missing); !unlocked)
        return unlocked;
    const WrappedKey wrapped = WrapMasterKey(keys, newPassphrase);
    if (wrapped.wrapped.empty())
        return Status::Error("the master key could not be wrapped");
    const RemoteResult put = remote.Put(kKeyName, WrappedKeyText(wrapped), PutOptions{});
    if (!put.ok())
        return Status::Error(Advice(put));
    // Read back: the key now opens with the new passphrase.
    Keys again;
    if (Status check = UnlockKeys(remote, newPassphrase, again, missing);
        !check || again.master() != keys.master())
        return Status::Error("the re-wrapped key does not read back: " + check.message());
    return Status::Ok();
}

// ---- push ----

namespace {

// What the steps of one push share: the remote and the options, the keys once open, the push's
// name and the retention of its new objects, and the outcome as it grows.
struct PushRun {
    Remote& remote;
    const PushOptions& options;
    OffsiteProgress* progress;
    ChangeSource& changes;
    OffsiteOutcome out;
    Keys keys;
    std::string push;
    std::int64_t retain = 0;  // Unix time; 0 without object lock

    void Step(const std::string& text) const {
        if (progress)
            progress->Step(text);
    }
};

// Joins a helper thread on every way out of a scope, early returns included.
struct JoinOnExit {
    explicit JoinOnExit(std::thread& t) : thread(t) {}
    JoinOnExit(const JoinOnExit&) = delete;
    JoinOnExit& operator=(const JoinOnExit&) = delete;
    ~JoinOnExit() {
        if (thread.joinable())
            thread.join();
    }
    std::thread& thread;
};

// Opens the remote's master key, making it on a fresh remote, and puts back a key that opened only
// from an older version. Runs beside the push's first reads: `remote` is its own.
Status OpenPushKeys(Remote& remote, const std::string& passphrase, Keys& keys, std::uint64_t& recovered,
                    std::string& note) {
    bool missing = false;
    std::string keyFound;
    std::string keyText;
    if (Status unlocked = UnlockKeys(remote, passphrase, keys, missing, &keyFound, &keyText); !unlocked) {
        if (!missing)
            return unlocked;
        // A fresh remote: its key is made by the first push.
        if (Status made = InitRemoteKey(remote, passphrase); !made)
            return made;
        return UnlockKeys(remote, passphrase, keys, missing);
    }
    if (!keyFound.empty()) {
        // The key that opened is an older version: it becomes the current one again, or a restore
        // elsewhere would find no key (or another one) and no push could be read.
        note = keyFound;
        int removed = 0;
        RemoteResult back = RemoveDeleteMarkers(remote, kKeyName, removed);
        if (!back.ok() || removed == 0)
            back = remote.Put(kKeyName, keyText, PutOptions{});
        if (!back.ok())
            return Status::Error("the off-site copy's key cannot be put back: " + Advice(back));
        ++recovered;
    }
    return Status::Ok();
}

// The name of the newest push's manifest the ledger knows; empty when there is none.
std::string LastManifestName(CatalogueConnection& db) {
    Statement s(db,
                "SELECT name FROM OffsiteLedger WHERE kind = 'manifest' AND damaged = 0 ORDER BY needed DESC "
                "LIMIT 1");
    return s.Step() ? s.Text(0) : std::string();
}

// The last push's manifest, opened from `sealed` (its current version, read while the key was being
// opened) or, when that does not open, from the newest version that does; false when there is none
// that reads (the next snapshot then starts a new base).
bool OpenLastManifest(Remote& remote, const Keys& keys, const std::string& name, const std::string& sealed,
                      bool fetched, Manifest& manifest) {
    std::string text;
    if (!fetched || !Open(keys.objectKey(), name, sealed, text).ok())
        if (!FetchSmall(remote, keys, name, text).ok())
            return false;
    return ParseManifest(text, manifest) && kManifestPrefix + manifest.push == name;
}

// The catalogue as this push finds it, and what it sends of it.
struct CatalogueState {
    bool ledgerReady = false;
    std::vector<SpooledChange> spool;
    std::string generation;
    Manifest previous;
    std::set<std::string> heldParts;  // bases and links the ledger says the remote holds
    ChainPlan plan;
    // The stored copies the catalogue's runs need, as it is in place (a new base reads them again
    // from its snapshot).
    std::vector<Need> needs;
};

// Reads the catalogue's state before the push writes anything (its ledger rows included), and opens
// the remote's key meanwhile: the scrypt and the first requests each wait on something else, so
// they go side by side. The snapshot is the catalogue as the jobs before left it, at the generation
// they left, and its changes are those jobs' changes. The caller holds the store's job lock, so no
// other job writes meanwhile.
Status OpenAndPlan(PushRun& run, CatalogueConnection& db, const std::string& dbPath,
                   const std::string& passphrase, CatalogueState& state) {
    Status keyStatus;
    std::string keyNote;
    std::thread keyHelper([&, own = run.remote.Clone()] {
        keyStatus = OpenPushKeys(*own, passphrase, run.keys, run.out.recovered, keyNote);
    });
    JoinOnExit joinKey{keyHelper};

    Status opened = db.Open(dbPath, CatalogueConnection::Mode::kReadWrite);
    state.ledgerReady = opened && LedgerDescribes(db, run.remote.Describe());
    const std::string manifestName = state.ledgerReady ? LastManifestName(db) : std::string();
    std::string sealed;
    bool fetched = false;
    std::thread manifestHelper;
    if (!manifestName.empty())
        manifestHelper = std::thread([&, own = run.remote.Clone()] {
            fetched = GetSmall(*own, manifestName, "", sealed, 16u << 20).ok();
        });
    JoinOnExit joinManifest{manifestHelper};

    if (opened) {
        if (Status listed = run.changes.List(state.spool); !listed) {
            state.spool.clear();
            AddDetail(run.out, "the spool of the catalogue's changes cannot be read: " + listed.message());
        }
        if (Status read = run.changes.Generation(dbPath, state.generation); !read)
            state.generation.clear();
        if (state.ledgerReady) {
            Statement s(db, "SELECT name FROM OffsiteLedger WHERE kind IN ('base', 'link') AND damaged = 0");
            while (s.Step())
                state.heldParts.insert(s.Text(0));
        }
        if (Status listed = NeededCopies(dbPath, state.needs); !listed)
            opened = listed;
    }
    keyHelper.join();
    if (manifestHelper.joinable())
        manifestHelper.join();
    if (!keyStatus)
        return keyStatus;
    if (!keyNote.empty())
        run.Step(keyNote);
    if (!opened)
        return opened;

    const bool havePrevious = !manifestName.empty() && OpenLastManifest(run.remote, run.keys, manifestName,
                                                                        sealed, fetched, state.previous);
    state.plan = PlanChain(
        havePrevious ? &state.previous : nullptr, state.spool, state.generation,
        [&](const std::string& name) { return state.heldParts.count(name) > 0; }, kSealOverhead);
    if (!run.options.catalogueAsSpooled && !state.plan.newBase) {
        state.plan = ChainPlan{};
        state.plan.reason = "the catalogue may hold a change that was not recorded";
    }
    return Status::Ok();
}

// A file removed when it goes out of scope (the push's snapshot of the catalogue).
struct RemovedFile {
    std::string path;
    RemovedFile() = default;
    RemovedFile(const RemovedFile&) = delete;
    RemovedFile& operator=(const RemovedFile&) = delete;
    ~RemovedFile() {
        if (!path.empty())
            ::unlink(path.c_str());
    }
};

// A consistent copy of the catalogue beside it, the new base. It leaves out the indexes the
// safety copy leaves out (only reading needs them, and they are a large part of the file; a
// rebuild makes them again), and the pages they held.
Status TakeSnapshot(const std::string& dbPath, RemovedFile& snapshot) {
    std::string path = dbPath + ".offsite-XXXXXX";
    {
        UniqueFd made(::mkostemp(path.data(), O_CLOEXEC));
        if (made.get() < 0)
            return Status::Error("cannot write a snapshot of the catalogue beside it: " +
                                 std::string(std::strerror(errno)));
    }
    snapshot.path = path;
    if (Status copied = CopyCatalogueFile(dbPath, path, kCatalogueWaitMs); !copied)
        return copied;
    if (Status left = LeaveOutIndexes(path); !left)
        return Status::Error("cannot write a snapshot of the catalogue: " + left.message());
    CatalogueConnection copy;
    Status shrunk = copy.Open(path, CatalogueConnection::Mode::kReadWrite);
    if (shrunk)
        shrunk = copy.Exec("PRAGMA journal_mode = OFF");
    if (shrunk)
        shrunk = copy.Exec("PRAGMA incremental_vacuum");
    if (!shrunk)
        return Status::Error("cannot write a snapshot of the catalogue: " + shrunk.message());
    return Status::Ok();
}

// A stored copy to send: the remote lacks it, or holds it damaged (`replace`).
struct CopyToSend {
    const Need* need;
    std::string name;
    bool replace;
};

// The stored copies the snapshot needs that the ledger says the remote lacks or holds damaged; the
// others count as present.
Status CopiesToSend(PushRun& run, CatalogueConnection& db, const std::vector<Need>& needs,
                    std::vector<CopyToSend>& jobs) {
    std::map<std::string, bool> held;  // name -> damaged
    {
        Statement s(db, "SELECT name, damaged FROM OffsiteLedger WHERE kind = 'data'");
        while (s.Step())
            held[s.Text(0)] = s.Int(1) != 0;
        if (!s.ok())
            return Status::Error("the off-site ledger cannot be read: " + s.status().message());
    }
    for (const Need& n : needs) {
        const std::string name = kDataPrefix + run.keys.DataName(n.md5);
        auto it = held.find(name);
        if (it == held.end() || it->second)
            jobs.push_back({&n, name, it != held.end()});
        else
            ++run.out.present;
    }
    return Status::Ok();
}

// Sends the stored copies side by side; only the server's confirmations enter the ledger.
Status SendCopies(PushRun& run, const std::string& storeFolder, const std::vector<CopyToSend>& jobs,
                  LedgerWriter& ledger) {
    run.Step("Sending " + std::to_string(jobs.size()) + " stored copies");
    const std::string filesFolder = storeFolder + "/Files";
    OffsiteOutcome& out = run.out;
    std::mutex outMutex;
    std::atomic<std::uint64_t> done{0};
    std::atomic<std::uint64_t> remoteFailures{0};
    std::string firstRemoteFailure;
    ForEachParallel(run.remote, jobs.size(), run.options.threads, [&](Remote& own, std::size_t i) {
        // After a failure of the remote itself (unreachable, keys, quota) the rest would fail alike.
        if (remoteFailures.load() > 0)
            return;
        const CopyToSend& job = jobs[i];
        const std::string path = FindStoredFile(filesFolder, job.need->storedName);
        Transfer t;
        if (path.empty()) {
            t.localError = "the stored copy " + job.need->storedName + " is missing from the store: not sent";
        } else {
            t = UploadFile(own, run.keys, path, job.name, job.need->md5, PutOptions{!job.replace, run.retain},
                           run.options.partSize);
        }
        if (t.localError.empty() && t.result.fault == RemoteFault::kExists) {
            // Sent by a push whose confirmation never reached the ledger: the server has it.
            RemoteObject head;
            t.result = own.Head(job.name, head);
            t.result.etag = head.etag;
            std::lock_guard<std::mutex> hold(outMutex);
            ++out.present;
        } else if (t.localError.empty() && t.result.ok()) {
            std::lock_guard<std::mutex> hold(outMutex);
            ++out.sent;
            out.bytes += t.bytes;
        }
        if (!t.localError.empty()) {
            std::lock_guard<std::mutex> hold(outMutex);
            ++out.problems;
            AddDetail(out, t.localError);
        } else if (!t.result.ok()) {
            std::lock_guard<std::mutex> hold(outMutex);
            if (remoteFailures++ == 0)
                firstRemoteFailure = Advice(t.result);
        } else {
            ledger.Record(job.name, "data", job.need->md5, t.bytes, t.result.etag, run.retain, run.push);
        }
        if (run.progress) {
            std::lock_guard<std::mutex> hold(outMutex);
            run.progress->Objects(++done, jobs.size(), out.bytes);
        }
    });
    if (remoteFailures > 0)
        return Status::Error("the off-site push stopped: " + firstRemoteFailure);
    return Status::Ok();
}

// Sends the snapshot as the new base of the push's manifest (unless the remote holds it already:
// a push that found the catalogue as the last base left it).
Status SendBase(PushRun& run, Remote& remote, const std::string& snapshot, const CatalogueState& state,
                Manifest& manifest, LedgerWriter& ledger, std::uint64_t& bytes) {
    const std::string md5 = GetFileMD5(snapshot);
    if (!IsDigestText(md5))
        return Status::Error("cannot read the catalogue snapshot " + snapshot);
    manifest.base = kBasePrefix + run.keys.DataName(md5);
    manifest.baseMd5 = md5;
    // The copy's own record of its state, which is what a chain on it must start from.
    manifest.baseGeneration = state.generation;
    if (!run.changes.Generation(snapshot, manifest.baseGeneration).ok())
        manifest.baseGeneration.clear();
    manifest.baseSeq = state.spool.empty() ? 0 : state.spool.back().seq;
    Transfer cat;
    if (state.heldParts.count(manifest.base)) {
        cat.md5 = md5;
        RemoteObject head;
        cat.result = remote.Head(manifest.base, head);
        cat.result.etag = head.etag;
        cat.bytes = head.size;
    } else {
        cat = UploadFile(remote, run.keys, snapshot, manifest.base, md5, PutOptions{true, run.retain},
                         run.options.partSize);
        if (cat.localError.empty() && cat.result.fault == RemoteFault::kExists) {
            RemoteObject head;
            cat.result = remote.Head(manifest.base, head);
            cat.result.etag = head.etag;
            cat.bytes = head.size;
        } else if (cat.localError.empty() && cat.result.ok()) {
            bytes += cat.bytes;
        }
    }
    if (!cat.localError.empty())
        return Status::Error(cat.localError);
    if (!cat.result.ok())
        return Status::Error("the off-site push stopped: " + Advice(cat.result));
    manifest.baseSize = cat.bytes;
    ledger.Record(manifest.base, "base", md5, cat.bytes, cat.result.etag, run.retain, run.push);
    return Status::Ok();
}

// Sends the spooled changes of `plan` as the chain's new links, each compressed and sealed; each is
// recorded in the ledger and appended to `links`.
Status SendLinks(PushRun& run, Remote& remote, const ChainPlan& plan, LedgerWriter& ledger,
                 std::vector<ChainLink>& links, std::uint64_t& bytes) {
    // Read and sealed in order, then sent side by side: each is a request's wait, and the chain's
    // order is the manifest's, not the order the server confirms them in.
    std::vector<ChainLink> sent(plan.send.size());
    std::vector<std::string> bodies(plan.send.size());
    for (std::size_t i = 0; i < plan.send.size(); ++i) {
        const SpooledChange& change = plan.send[i];
        std::string plain;
        if (Status read = run.changes.Read(change, plain); !read)
            return Status::Error("the catalogue's changes cannot be read from the spool: " + read.message());
        std::string packed;
        if (Status compressed = Compress(plain, packed); !compressed)
            return Status::Error("the catalogue's changes cannot be compressed: " + compressed.message());
        Md5 md5;
        md5.Update(packed.data(), packed.size());
        ChainLink& link = sent[i];
        link.md5 = md5.HexDigest();
        link.name = kLinkPrefix + run.keys.DataName(link.md5);
        link.seq = change.seq;
        link.before = change.before;
        link.after = change.after;
        link.compressed = true;
        bodies[i] = Seal(run.keys.objectKey(), link.name, packed);
        link.size = bodies[i].size();
    }
    std::mutex m;
    std::string failure;
    ForEachParallel(remote, sent.size(), run.options.threads, [&](Remote& own, std::size_t i) {
        const ChainLink& link = sent[i];
        RemoteResult put = own.Put(link.name, bodies[i], PutOptions{true, run.retain});
        const bool fresh = put.ok();
        if (put.fault == RemoteFault::kExists) {
            // The same changes sent by a push whose confirmation never reached the ledger.
            RemoteObject head;
            put = own.Head(link.name, head);
            put.etag = head.etag;
        }
        std::lock_guard<std::mutex> hold(m);
        if (!put.ok()) {
            if (failure.empty())
                failure = "the off-site push stopped: " + Advice(put);
            return;
        }
        if (fresh)
            bytes += bodies[i].size();
        ledger.Record(link.name, "link", link.md5, link.size, put.etag, run.retain, run.push);
    });
    if (!failure.empty())
        return Status::Error(failure);
    links.insert(links.end(), sent.begin(), sent.end());
    return Status::Ok();
}

// Sends the catalogue, a new base or the changes since the last push appended to its chain, and
// fills the manifest's part for it.
Status SendCatalogue(PushRun& run, Remote& remote, const std::string& snapshot, const CatalogueState& state,
                     Manifest& manifest, LedgerWriter& ledger, std::uint64_t& bytes, std::string& said) {
    const ChainPlan& plan = state.plan;
    if (plan.newBase) {
        if (Status sent = SendBase(run, remote, snapshot, state, manifest, ledger, bytes); !sent)
            return sent;
        said = "a new base (" + plan.reason + ")";
        return Status::Ok();
    }
    manifest.base = state.previous.base;
    manifest.baseMd5 = state.previous.baseMd5;
    manifest.baseSize = state.previous.baseSize;
    manifest.baseGeneration = state.previous.baseGeneration;
    manifest.baseSeq = state.previous.baseSeq;
    manifest.links = plan.kept;
    if (Status sent = SendLinks(run, remote, plan, ledger, manifest.links, bytes); !sent)
        return sent;
    said =
        std::to_string(plan.send.size()) + " change(s) after a chain of " + std::to_string(plan.kept.size());
    return Status::Ok();
}

// The manifest that makes the push complete, written last.
Status SendManifest(PushRun& run, const Manifest& manifest, LedgerWriter& ledger) {
    const std::string manifestName = kManifestPrefix + run.push;
    const std::string body = Seal(run.keys.objectKey(), manifestName, ManifestText(manifest));
    const RemoteResult put = run.remote.Put(manifestName, body, PutOptions{true, run.retain});
    if (!put.ok())
        return Status::Error("the off-site push stopped: " + Advice(put));
    ledger.Record(manifestName, "manifest", "", body.size(), put.etag, run.retain, run.push);
    ledger.Flush();
    return Status::Ok();
}

}  // namespace

OffsiteOutcome Push(const std::string& storeFolder, const std::string& dbPath, Remote& remote,
                    const std::string& passphrase, const PushOptions& options, OffsiteProgress* progress) {
    StoreChanges storeChanges(dbPath);
    PushRun run{remote, options, progress, options.changes ? *options.changes : storeChanges, {}, {}, {}, 0};
    auto fail = [&](const Status& failed) {
        run.out.status = failed;
        return run.out;
    };
    run.Step("Opening the off-site copy's key");
    CatalogueConnection db;
    CatalogueState state;
    if (Status ready = OpenAndPlan(run, db, dbPath, passphrase, state); !ready)
        return fail(ready);
    // Uploads in parts an earlier push left open end while the catalogue is read, before this push
    // begins its own.
    int ended = 0;
    RemoteResult aborted;
    std::thread abortHelper([&, own = remote.Clone()] { aborted = own->AbortOpenUploads(ended); });
    JoinOnExit joinAbort{abortHelper};

    // A new base is a consistent copy of the catalogue, and the copies it needs are exactly those of
    // that copy; a longer chain reaches the catalogue as it is, read in place.
    RemovedFile snapshot;
    if (state.plan.newBase) {
        run.Step("Taking a snapshot of the catalogue");
        if (Status taken = TakeSnapshot(dbPath, snapshot); !taken)
            return fail(taken);
    }
    if (state.plan.newBase) {
        if (Status listed = NeededCopies(snapshot.path, state.needs); !listed)
            return fail(listed);
    }
    const std::vector<Need>& needs = state.needs;
    if (Status ledger = EnsureLedger(db, remote.Describe()); !ledger)
        return fail(ledger);
    // Objects hidden by delete markers come back now; the snapshot is taken, so these ledger rows are
    // this push's own change, like the rows it adds.
    PutBackHidden(db, remote, run.out, progress);
    std::vector<CopyToSend> jobs;
    if (Status planned = CopiesToSend(run, db, needs, jobs); !planned)
        return fail(planned);
    abortHelper.join();
    if (!aborted.ok())
        return fail(Status::Error(Advice(aborted)));
    if (ended > 0)
        run.Step("Ended " + std::to_string(ended) + " upload(s) in parts left open by an earlier push");

    run.retain = options.lockDays > 0 ? Now() + std::int64_t{options.lockDays} * 86400 +
                                            std::max(1, options.lockDays / 4) * 86400
                                      : 0;
    run.push = NewPushName();
    LedgerWriter ledger(db);
    // The catalogue goes beside the stored copies: the manifest, written last, names both.
    Manifest manifest;
    manifest.push = run.push;
    manifest.objects = needs.size();
    if (state.plan.newBase)
        run.Step("Sending the catalogue (" + state.plan.reason + ")");
    else
        run.Step("Sending " + std::to_string(state.plan.send.size()) + " change(s) of the catalogue");
    Status catalogueSent;
    std::uint64_t catalogueBytes = 0;
    std::thread catalogueHelper([&, own = remote.Clone()] {
        catalogueSent = SendCatalogue(run, *own, snapshot.path, state, manifest, ledger, catalogueBytes,
                                      run.out.catalogue);
    });
    const Status copiesSent = SendCopies(run, storeFolder, jobs, ledger);
    catalogueHelper.join();
    run.out.bytes += catalogueBytes;
    if (!copiesSent)
        return fail(copiesSent);
    if (!catalogueSent)
        return fail(catalogueSent);
    ledger.Flush();
    if (!ledger.error().empty())
        return fail(Status::Error("the off-site ledger cannot be written: " + ledger.error()));

    // What this snapshot needs, for the retention and the prune.
    {
        std::set<std::string> names;
        for (const Need& n : needs)
            names.insert(kDataPrefix + run.keys.DataName(n.md5));
        if (Status marked = MarkNeeds(db, {"data"}, names, run.push); !marked)
            return fail(marked);
        const std::vector<std::string> parts = manifest.Objects();
        if (Status marked =
                MarkNeeds(db, {"base", "link"}, std::set<std::string>(parts.begin(), parts.end()), run.push);
            !marked)
            return fail(marked);
    }

    if (Status sent = SendManifest(run, manifest, ledger); !sent)
        return fail(sent);
    run.out.pushName = run.push;
    // Every spooled job is now in a complete snapshot on the remote (in the base or as a link).
    if (!state.spool.empty()) {
        if (Status dropped = run.changes.DropThrough(state.spool.back().seq); !dropped)
            AddDetail(run.out, "the spool of the catalogue's changes was not emptied: " + dropped.message());
    }
    if (options.lockDays > 0)
        ExtendKeptRetention(db, remote, options, run.retain, run.out, progress);
    run.Step("Off-site push " + run.push + " complete");
    return run.out;
}

// ---- push names ----

std::string NewPushName() {
    // Nanoseconds, not seconds: two pushes within one second must still sort in the order they were
    // made, or the remote's "latest" would be a coin toss between them. The random part keeps two
    // machines pushing at the same instant apart; the last name keeps one process strictly ordered
    // on a clock too coarse to tell two calls apart.
    static std::mutex lastMutex;
    static std::int64_t lastNs = 0;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::int64_t ns = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    {
        std::lock_guard<std::mutex> hold(lastMutex);
        if (ns <= lastNs)
            ns = lastNs + 1;
        lastNs = ns;
    }
    const std::time_t seconds = static_cast<std::time_t>(ns / 1000000000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &utc);
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%09lldZ", static_cast<long long>(ns % 1000000000));
    return std::string(stamp) + fraction + "-" + HexOf(RandomBytes(4));
}

// ---- listing pushes ----

Status ListPushes(Remote& remote, std::vector<std::string>& pushes) {
    pushes.clear();
    std::vector<RemoteObject> objects;
    if (const RemoteResult r = remote.List(kManifestPrefix, objects); !r.ok())
        return Status::Error(Advice(r));
    std::set<std::string> names;
    for (const RemoteObject& o : objects)
        names.insert(o.name);
    // A manifest hidden by a delete marker is still a push that restores: its versions name it.
    std::vector<RemoteVersion> versions;
    if (remote.ListVersions(kManifestPrefix, versions).ok())
        for (const RemoteVersion& v : versions)
            if (!v.deleteMarker)
                names.insert(v.name);
    for (const std::string& name : names)
        if (name.rfind(kManifestPrefix, 0) == 0)
            pushes.push_back(name.substr(std::string(kManifestPrefix).size()));
    return Status::Ok();
}

// ---- check ----

OffsiteOutcome Check(const std::string& dbPath, Remote& remote, const std::string& passphrase,
                     const CheckOptions& options, OffsiteProgress* progress) {
    OffsiteOutcome out;
    auto fail = [&](const std::string& message) {
        out.status = Status::Error(message);
        return out;
    };
    Keys keys;
    bool missing = false;
    std::string keyFound;
    if (Status unlocked = UnlockKeys(remote, passphrase, keys, missing, &keyFound); !unlocked)
        return fail(unlocked.message());
    if (!keyFound.empty()) {
        ++out.problems;
        AddDetail(out, keyFound + " (the next push puts it back)");
    }
    CatalogueConnection db;
    if (Status opened = db.Open(dbPath, CatalogueConnection::Mode::kReadWrite); !opened)
        return fail(opened.message());
    if (Status ledger = EnsureLedger(db, remote.Describe()); !ledger)
        return fail(ledger.message());
    if (progress)
        progress->Step("Listing the off-site copy");
    std::map<std::string, RemoteObject> listed;
    for (const char* prefix : {kDataPrefix, kCataloguePrefix, kBasePrefix, kLinkPrefix, kManifestPrefix}) {
        std::vector<RemoteObject> objects;
        if (const RemoteResult r = remote.List(prefix, objects); !r.ok())
            return fail(Advice(r));
        for (RemoteObject& o : objects)
            listed[o.name] = std::move(o);
    }
    struct Row {
        std::string name, kind, md5, etag;
    };
    std::vector<Row> rows;
    {
        Statement s(db, "SELECT name, kind, md5, etag FROM OffsiteLedger");
        while (s.Step())
            rows.push_back({s.Text(0), s.Text(1), s.Text(2), s.Text(3)});
        if (!s.ok())
            return fail("the off-site ledger cannot be read: " + s.status().message());
    }
    // What a delete marker hides is still on the server: its versions, listed once per kind of
    // object and only when the listing lacks something the ledger holds.
    std::map<std::string, RemoteVersion> hidden;  // name -> newest version behind markers
    {
        std::set<std::string> lacking;
        for (const Row& row : rows)
            if (!listed.count(row.name))
                lacking.insert(row.name.substr(0, row.name.find('/') + 1));
        for (const std::string& prefix : lacking) {
            std::vector<RemoteVersion> versions;
            if (!remote.ListVersions(prefix, versions).ok())
                continue;
            for (const RemoteVersion& v : versions)
                if (!v.deleteMarker && !listed.count(v.name) && !hidden.count(v.name))
                    hidden[v.name] = v;
        }
    }
    Statement forget(db, "DELETE FROM OffsiteLedger WHERE name = ?1");
    Statement damaged(db, "UPDATE OffsiteLedger SET damaged = 1 WHERE name = ?1");
    Statement markHidden(db, "UPDATE OffsiteLedger SET damaged = ?2 WHERE name = ?1");
    std::set<std::string> inLedger;
    std::vector<const Row*> data;
    for (const Row& row : rows) {
        inLedger.insert(row.name);
        auto it = listed.find(row.name);
        const auto behind = hidden.find(row.name);
        if (it == listed.end() && behind != hidden.end() &&
            (row.etag.empty() || behind->second.etag == row.etag)) {
            // The object as it was sent is still there: the next push takes the marker away.
            ++out.problems;
            AddDetail(out, row.name + ": hidden by a delete marker on the off-site copy; its version of " +
                               behind->second.modified + " is still there (the next push puts it back)");
            markHidden.Reset();
            markHidden.Bind(1, row.name).Bind(2, std::int64_t{kHiddenByMarker});
            markHidden.Step();
        } else if (it == listed.end()) {
            ++out.problems;
            AddDetail(out, row.name + ": missing from the off-site copy (the next push sends it again)");
            forget.Reset();
            forget.Bind(1, row.name);
            forget.Step();
        } else if (!row.etag.empty() && it->second.etag != row.etag) {
            ++out.problems;
            AddDetail(out,
                      row.name + ": changed on the off-site copy (its ETag is not the one it was sent with)");
            damaged.Reset();
            damaged.Bind(1, row.name);
            damaged.Step();
        } else if (row.kind == "data" && IsDigestText(row.md5)) {
            data.push_back(&row);
        }
    }
    for (const auto& [name, object] : listed)
        if (!inLedger.count(name))
            ++out.present;  // on the remote, not in the ledger: sent by a push not recorded here

    // A slice read back: decrypted and compared with its digest.
    if (options.readPercent > 0 && !data.empty()) {
        std::vector<const Row*> slice = data;
        std::shuffle(slice.begin(), slice.end(), std::mt19937(std::random_device{}()));
        const auto count = static_cast<std::size_t>(
            std::ceil(static_cast<double>(data.size()) * std::min(100.0, options.readPercent) / 100.0));
        slice.resize(std::min(slice.size(), std::max<std::size_t>(1, count)));
        if (progress)
            progress->Step("Reading back " + std::to_string(slice.size()) + " objects");
        const char* tmp = std::getenv("TMPDIR");
        const std::string scratch =
            std::string(tmp && *tmp ? tmp : "/tmp") + "/ark-offsite-check-" + std::to_string(::getpid());
        std::mutex m;
        std::vector<std::string> bad;
        std::atomic<std::uint64_t> read{0};
        ForEachParallel(remote, slice.size(), options.threads, [&](Remote& own, std::size_t i) {
            const Row& row = *slice[i];
            const std::string file = scratch + "-" + std::to_string(i);
            Transfer t = DownloadFile(own, keys, row.name, file);
            ::unlink(file.c_str());
            std::lock_guard<std::mutex> hold(m);
            out.bytes += t.bytes;
            if (!t.localError.empty()) {
                ++out.problems;
                AddDetail(out, t.localError);
            } else if (!t.result.ok() || t.md5 != row.md5) {
                ++out.problems;
                AddDetail(out,
                          row.name + ": " + (t.result.ok() ? "does not hold its content" : Advice(t.result)));
                bad.push_back(row.name);
            }
            if (progress)
                progress->Objects(++read, slice.size(), out.bytes);
        });
        for (const std::string& name : bad) {
            damaged.Reset();
            damaged.Bind(1, name);
            damaged.Step();
        }
        out.sent = slice.size();
    }
    return out;
}

// ---- restore-store ----

namespace {

// Rebuilds the catalogue of the push `m` names into `destination`: its whole snapshot (first form),
// or its base with every link of its chain applied in order, each checked against the manifest's
// digest and generations. A failure of this push is the returned status; a local failure that
// would stop every push alike (the destination cannot be written) goes to `localError`.
Status RebuildCatalogue(Remote& remote, const Keys& keys, const Manifest& m, ChangeSource* changes,
                        const std::string& destination, std::string& localError,
                        std::vector<std::string>& notes) {
    const bool whole = m.form == 1;
    std::string found;
    Transfer t = DownloadNewestGood(remote, keys, whole ? m.catalogue : m.base, destination,
                                    whole ? m.md5 : m.baseMd5, found);
    if (!t.localError.empty()) {
        localError = t.localError;
        return Status::Error(localError);
    }
    if (!t.result.ok())
        return Status::Error("its catalogue " + t.result.message);
    if (t.md5 != (whole ? m.md5 : m.baseMd5))
        return Status::Error("its catalogue does not match its manifest");
    notes.push_back(found);
    if (whole || m.links.empty())
        return Status::Ok();
    if (!changes)
        return Status::Error("its catalogue is a chain of changes, and no way to apply them was given");
    std::string at;
    if (Status read = changes->Generation(destination, at); !read || at != m.baseGeneration)
        return Status::Error("its base is not at the generation its manifest names");
    for (std::size_t i = 0; i < m.links.size(); ++i) {
        const ChainLink& link = m.links[i];
        const std::string which = "link " + std::to_string(i + 1) + " of " + std::to_string(m.links.size()) +
                                  " of its catalogue's chain";
        if (link.before != at)
            return Status::Error(which + " does not follow the one before");
        std::string plain;
        found.clear();
        if (Status got = FetchSmall(remote, keys, link.name, plain, &found, link.size + kSealOverhead); !got)
            return Status::Error(which + ": " + got.message());
        Md5 md5;
        md5.Update(plain.data(), plain.size());
        if (md5.HexDigest() != link.md5)
            return Status::Error(which + " does not match its manifest");
        if (link.compressed) {
            std::string packed;
            packed.swap(plain);
            if (Status opened = Decompress(packed, plain, kMaxLinkBytes); !opened)
                return Status::Error(which + ": " + opened.message());
        }
        if (Status applied = changes->Apply(destination, plain); !applied)
            return Status::Error(which + " cannot be applied: " + applied.message());
        if (Status read = changes->Generation(destination, at); !read || at != link.after)
            return Status::Error(which + " does not reach the generation its manifest names (" + link.after +
                                 "): the catalogue is at " + (at.empty() ? "none" : at));
        notes.push_back(found);
    }
    return Status::Ok();
}

// The rebuilt catalogue gets the indexes its base was sent without (a base of the first pushes
// still has them, and is left as it is).
Status MakeLeftOutIndexes(const std::string& dbFile) {
    if (Status made = RestoreLeftOutIndexes(dbFile); !made)
        return Status::Error("the rebuilt catalogue's indexes cannot be made: " + made.message());
    return Status::Ok();
}

}  // namespace

OffsiteOutcome RestoreStore(Remote& remote, const std::string& passphrase, const std::string& folder,
                            const RestoreStoreOptions& options, OffsiteProgress* progress) {
    OffsiteOutcome out;
    StoreChanges appliedHere("");
    ChangeSource* const changes = options.changes ? options.changes : &appliedHere;
    auto fail = [&](const std::string& message) {
        out.status = Status::Error(message);
        return out;
    };
    auto step = [&](const std::string& text) {
        if (progress)
            progress->Step(text);
    };
    // Sticky, and asked one helper at a time: the progress need not be thread-safe for it.
    std::mutex asking;
    bool stopped = false;
    auto cancelled = [&] {
        std::lock_guard<std::mutex> hold(asking);
        if (!stopped && progress && progress->CancelRequested())
            stopped = true;
        return stopped;
    };
    auto cancel = [&] {
        out.status = Status::Error(StatusCode::kCancelled, "cancelled: the rebuild stopped");
        return out;
    };
    std::error_code ec;
    if (std::filesystem::exists(folder + "/db/Backup.db", ec))
        return fail(folder + " already holds a store: a store is rebuilt only into a new or empty folder");
    if (std::filesystem::exists(folder, ec) && !std::filesystem::is_empty(folder, ec))
        return fail(folder + " is not empty: a store is rebuilt only into a new or empty folder");
    Keys keys;
    bool missing = false;
    std::string keyFound;
    if (Status unlocked = UnlockKeys(remote, passphrase, keys, missing, &keyFound); !unlocked)
        return fail(unlocked.message());
    if (!keyFound.empty()) {
        ++out.recovered;
        AddDetail(out, keyFound);
    }
    std::vector<std::string> pushes;
    if (Status listed = ListPushes(remote, pushes); !listed)
        return fail(listed.message());
    if (!options.asOf.empty()) {
        // "20261219" or "20261219T0615..." keeps every push that begins at or before it.
        const std::string bound = options.asOf + "\xff";
        pushes.erase(
            std::remove_if(pushes.begin(), pushes.end(), [&](const std::string& p) { return p > bound; }),
            pushes.end());
    }
    if (pushes.empty())
        return fail(options.asOf.empty()
                        ? "the off-site copy holds no complete push"
                        : "the off-site copy holds no complete push at or before " + options.asOf);

    if (!std::filesystem::exists(folder, ec) && !std::filesystem::create_directory(folder, ec))
        return fail("cannot create " + folder + ": " + ec.message());
    for (const char* sub : {"/db", "/Files", "/Logs"})
        std::filesystem::create_directories(folder + sub, ec);
    const std::string dbPath = folder + "/db/Backup.db";
    const std::string dbTemp = dbPath + ".offsite-part";
    // The newest push that verifies; an older one only when a newer one is damaged.
    bool have = false;
    std::uint64_t skipped = 0;
    for (auto it = pushes.rbegin(); it != pushes.rend() && !have; ++it) {
        if (cancelled())
            return cancel();
        const std::string manifestName = kManifestPrefix + *it;
        std::string text;
        Manifest m;
        std::string found;
        if (Status got = FetchSmall(remote, keys, manifestName, text, &found); !got) {
            AddDetail(out, "push " + *it + " skipped: " + got.message());
            ++skipped;
            continue;
        }
        if (!ParseManifest(text, m) || m.push != *it) {
            AddDetail(out, "push " + *it + " skipped: its manifest cannot be read");
            ++skipped;
            continue;
        }
        const std::string manifestFound = found;
        step("Fetching the catalogue of push " + *it);
        std::string why;
        std::vector<std::string> notes;
        if (Status built = RebuildCatalogue(remote, keys, m, changes, dbTemp, why, notes); !built) {
            if (!why.empty())
                return fail(why);
            ::unlink(dbTemp.c_str());
            AddDetail(out, "push " + *it + " skipped: " + built.message());
            ++skipped;
            continue;
        }
        notes.insert(notes.begin(), manifestFound);
        for (const std::string& note : notes) {
            if (!note.empty()) {
                ++out.recovered;
                AddDetail(out, note);
            }
        }
        if (Status indexed = MakeLeftOutIndexes(dbTemp); !indexed) {
            ::unlink(dbTemp.c_str());
            AddDetail(out, "push " + *it + " skipped: " + indexed.message());
            ++skipped;
            continue;
        }
        const CatalogueCheck checked = CheckCatalogueFile(dbTemp, kCatalogueWaitMs);
        if (!checked.ok()) {
            ::unlink(dbTemp.c_str());
            AddDetail(out, "push " + *it + " skipped: its catalogue is damaged: " + checked.detail);
            ++skipped;
            continue;
        }
        out.pushName = *it;
        have = true;
    }
    // A store rebuilt as of an older push than the one asked for is not what was asked: each push
    // passed over is a problem, named in the details.
    if (have)
        out.problems += skipped;
    if (!have)
        return fail("no push of the off-site copy verifies: " +
                    (out.details.empty() ? std::string() : out.details.front()));
    std::vector<Need> needs;
    if (Status listed = NeededCopies(dbTemp, needs, options.run, options.paths); !listed)
        return fail(listed.message());
    // The catalogue stays a part file: only a finished rebuild becomes a store.
    auto cancelWithoutStore = [&] {
        ::unlink(dbTemp.c_str());
        return cancel();
    };
    if (cancelled())
        return cancelWithoutStore();

    step("Fetching " + std::to_string(needs.size()) + " stored copies");
    const std::string files = folder + "/Files";
    std::mutex m;
    std::atomic<std::uint64_t> done{0};
    ForEachParallel(remote, needs.size(), options.threads, [&](Remote& own, std::size_t i) {
        if (cancelled())
            return;
        const Need& need = needs[i];
        const std::string place = CurrentStoredPlace(files, need.md5);
        std::error_code e;
        std::filesystem::create_directories(std::filesystem::path(place).parent_path(), e);
        const std::string temp = place + ".offsite-part";
        std::string found;
        Transfer t =
            DownloadNewestGood(own, keys, kDataPrefix + keys.DataName(need.md5), temp, need.md5, found);
        std::string problem;
        if (!t.localError.empty())
            problem = t.localError;
        else if (!t.result.ok())
            problem = need.md5 + ": " + Advice(t.result);
        else if (t.md5 != need.md5)
            problem = need.md5 + ": the off-site object does not hold its content";
        else if (::rename(temp.c_str(), place.c_str()) != 0)
            problem = "cannot rename " + temp + ": " + std::strerror(errno);
        if (!problem.empty())
            ::unlink(temp.c_str());
        std::lock_guard<std::mutex> hold(m);
        if (problem.empty()) {
            ++out.sent;
            out.bytes += t.bytes;
            if (!found.empty()) {
                ++out.recovered;
                AddDetail(out, found);
            }
        } else {
            ++out.problems;
            AddDetail(out, problem);
        }
        if (progress)
            progress->Objects(++done, needs.size(), out.bytes);
    });
    if (cancelled())
        return cancelWithoutStore();
    // The catalogue last: a folder with a catalogue is a store, and this one is now complete (or its
    // problems are listed).
    if (::rename(dbTemp.c_str(), dbPath.c_str()) != 0)
        return fail("cannot rename " + dbTemp + ": " + std::strerror(errno));
    return out;
}

// ---- recovery sheet ----

std::string RecoverySheet(const OffsiteSettings& s, const Credentials* c) {
    std::ostringstream out;
    out << "ARK off-site copy - recovery sheet\n"
        << "Keep this sheet away from the computer. With it, the passphrase and the access keys a new\n"
        << "machine restores the whole store:\n\n"
        << "  endpoint     " << s.endpoint << "\n"
        << "  bucket       " << s.bucket << "\n"
        << "  prefix       " << (s.prefix.empty() ? "(none)" : s.prefix) << "\n"
        << "  region       " << (s.region.empty() ? "us-east-1" : s.region) << "\n"
        << "  object lock  " << (s.lockDays > 0 ? std::to_string(s.lockDays) + " days" : std::string("off"))
        << "\n"
        << "  access key   " << (c ? c->accessKey : std::string("(not available here)")) << "\n"
        << "  keys from    " << (c ? c->from : std::string("(not available here)")) << "\n"
        << "  secret key   not printed: keep it with the provider's account details\n"
        << "  passphrase   not printed: without it the copy cannot be read, and it cannot be recovered\n\n"
        << "To restore on a new machine:\n"
        << "  export AWS_ACCESS_KEY_ID=... AWS_SECRET_ACCESS_KEY=...\n"
        << "  arkctl offsite restore-store --endpoint " << s.endpoint << " --bucket " << s.bucket;
    if (!s.prefix.empty())
        out << " --prefix " << s.prefix;
    if (!s.region.empty())
        out << " --region " << s.region;
    out << " NEW-STORE-FOLDER\n";
    return out.str();
}

}  // namespace ark::offsite
