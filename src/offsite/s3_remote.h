#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "offsite/remote.h"

namespace ark::offsite {

// Where an S3 bucket is and how to sign for it. Path-style addressing (endpoint/bucket/key), which
// every S3-compatible server accepts.
struct S3Config {
    std::string endpoint;  // "http://127.0.0.1:17480" or "https://s3.example.com"
    std::string bucket;
    std::string prefix;  // without closing '/', may be empty
    std::string region = "us-east-1";
    std::string accessKey;
    std::string secretKey;
    // Added to the machine's clock when signing: tests reach the server's skew limit with it.
    std::int64_t clockSkewSeconds = 0;
    // A single PUT up to this size; larger bodies go in parts (at least 5 MiB each).
    std::size_t partSize = 16u << 20;
    // Retries of a call that got no answer or a server error (5xx), with a growing pause.
    int retries = 2;
    // A transfer that moves nothing for this long is abandoned.
    long stallSeconds = 30;
};

// One raw S3 request and its answer, for the calls the Remote interface does not cover (bucket
// creation in tests and setup).
struct S3Answer {
    RemoteResult result;
    std::string body;
    std::map<std::string, std::string> headers;  // names in lower case
};

// The Remote on an S3-compatible object store, over libcurl with our own SigV4 signing.
class S3Remote : public Remote {
  public:
    explicit S3Remote(S3Config config);
    ~S3Remote() override;
    S3Remote(const S3Remote&) = delete;
    S3Remote& operator=(const S3Remote&) = delete;

    std::unique_ptr<Remote> Clone() const override;
    std::string Describe() const override;
    RemoteResult Put(const std::string& name, const std::string& body, const PutOptions& options) override;
    RemoteResult PutChunks(const std::string& name, const ChunkSource& source,
                           const PutOptions& options) override;
    RemoteResult Get(const std::string& name, const ByteSink& sink) override;
    RemoteResult Head(const std::string& name, RemoteObject& object) override;
    RemoteResult List(const std::string& prefix, std::vector<RemoteObject>& objects) override;
    RemoteResult Delete(const std::string& name) override;
    RemoteResult ListVersions(const std::string& prefix, std::vector<RemoteVersion>& versions) override;
    RemoteResult GetVersion(const std::string& name, const std::string& versionId,
                            const ByteSink& sink) override;
    RemoteResult DeleteVersion(const std::string& name, const std::string& versionId) override;
    RemoteResult ExtendRetention(const std::string& name, std::int64_t retainUntil) override;
    RemoteResult AbortOpenUploads(int& count) override;
    RemoteResult Probe() override;

    // Creates the bucket (with object lock when asked); an existing bucket of ours is no error.
    RemoteResult CreateBucket(bool objectLock);
    // A request on the bucket: `key` is the full object key (prefix included) or empty.
    S3Answer Request(const std::string& method, const std::string& key,
                     const std::map<std::string, std::string>& query,
                     const std::map<std::string, std::string>& headers, const std::string& body,
                     const ByteSink* sink = nullptr);

    const S3Config& config() const { return config_; }
    void SetClockSkew(std::int64_t seconds) { config_.clockSkewSeconds = seconds; }

  private:
    std::string KeyOf(const std::string& name) const;
    S3Answer Once(const std::string& method, const std::string& key,
                  const std::map<std::string, std::string>& query,
                  const std::map<std::string, std::string>& headers, const std::string& body,
                  const ByteSink* sink);

    S3Config config_;
    struct Curl;
    std::unique_ptr<Curl> curl_;
};

// The value of an XML element's first occurrence in `xml` ("" when absent), for S3's small answers.
std::string XmlValue(const std::string& xml, const std::string& element, std::size_t from = 0);

// The retention date as S3 writes it: 2026-12-19T06:00:00.000Z.
std::string IsoTime(std::int64_t unixTime);

}  // namespace ark::offsite
