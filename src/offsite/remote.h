#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ark::offsite {

// What went wrong with a remote call, so that callers word one clear message per cause and know
// which failures a later push can complete.
enum class RemoteFault {
    kNone,
    kNotFound,     // no such object
    kExists,       // the name is taken (a create-only write refused)
    kAuth,         // the keys were refused
    kDenied,       // the keys are good but the action is not allowed (object lock, policy)
    kNoBucket,     // the bucket does not exist
    kQuota,        // the bucket or user quota is reached
    kSkew,         // the request's time is too far from the server's clock
    kBadDigest,    // the server received other bytes than were sent
    kUnreachable,  // no answer: connection refused, reset or timed out
    kOther,
};

// The outcome of one remote call.
struct RemoteResult {
    RemoteFault fault = RemoteFault::kNone;
    long http = 0;
    std::string code;     // the server's error code ("NoSuchBucket"), or the transfer's error
    std::string message;  // one line a person can act on
    std::string etag;     // of a written object, without quotes
    bool ok() const { return fault == RemoteFault::kNone; }
};

// One object as a listing or HEAD sees it.
struct RemoteObject {
    std::string name;  // relative to the remote's prefix
    std::uint64_t size = 0;
    std::string etag;  // without quotes
};

// One version of an object, or a delete marker, as a versioned bucket lists them.
struct RemoteVersion {
    std::string name;  // relative to the remote's prefix
    std::string versionId;
    bool deleteMarker = false;
    bool latest = false;  // the version a plain read gets (or the marker that hides the rest)
    std::uint64_t size = 0;
    std::string etag;      // without quotes; empty for a delete marker
    std::string modified;  // as the server writes it: 2026-12-19T06:00:00.000Z
};

// How an object is written.
struct PutOptions {
    bool createOnly = false;       // refuse to replace an existing name (If-None-Match: *)
    std::int64_t retainUntil = 0;  // Unix time; with object lock, retention in compliance mode
};

// Gives the body of a large object chunk by chunk: false when there is no more; a failure of the
// source is reported through `error` (non-empty) and ends the upload without completing it.
using ChunkSource = std::function<bool(std::string& chunk, std::string& error)>;
// Takes the body of an object as it arrives; false stops the transfer.
using ByteSink = std::function<bool(const char* data, std::size_t size)>;

// A place that holds the objects of an off-site copy. Names are relative to the copy's own prefix.
// One instance is used by one thread at a time; Clone gives another for a helper thread.
class Remote {
  public:
    virtual ~Remote() = default;
    // A copy of this remote with its own connection.
    virtual std::unique_ptr<Remote> Clone() const = 0;
    // Where the copy lives, for messages and the recovery sheet (no secret in it).
    virtual std::string Describe() const = 0;

    virtual RemoteResult Put(const std::string& name, const std::string& body, const PutOptions& options) = 0;
    // A large body in chunks of at least the remote's minimum part size (the last may be smaller).
    virtual RemoteResult PutChunks(const std::string& name, const ChunkSource& source,
                                   const PutOptions& options) = 0;
    virtual RemoteResult Get(const std::string& name, const ByteSink& sink) = 0;
    virtual RemoteResult Head(const std::string& name, RemoteObject& object) = 0;
    // Every object whose name begins with `prefix`.
    virtual RemoteResult List(const std::string& prefix, std::vector<RemoteObject>& objects) = 0;
    virtual RemoteResult Delete(const std::string& name) = 0;
    // Every version and delete marker of the objects whose name begins with `prefix`, by name and
    // newest first within a name. A bucket without versioning lists each object once.
    virtual RemoteResult ListVersions(const std::string& prefix, std::vector<RemoteVersion>& versions) = 0;
    // One version of an object, which a delete marker or a newer version may hide from Get.
    virtual RemoteResult GetVersion(const std::string& name, const std::string& versionId,
                                    const ByteSink& sink) = 0;
    // Removes one version or delete marker; object lock refuses it for a version under retention.
    virtual RemoteResult DeleteVersion(const std::string& name, const std::string& versionId) = 0;
    // Keeps the object from deletion and change until `retainUntil` (Unix time) at least.
    virtual RemoteResult ExtendRetention(const std::string& name, std::int64_t retainUntil) = 0;
    // Ends every upload in parts that was begun and never completed below the copy's prefix;
    // `count` is how many there were.
    virtual RemoteResult AbortOpenUploads(int& count) = 0;
    // A call that proves the place can be reached and the keys are accepted.
    virtual RemoteResult Probe() = 0;
};

}  // namespace ark::offsite
