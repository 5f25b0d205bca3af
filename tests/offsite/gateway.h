#pragma once

// The S3 gateway the off-site tests run against: its endpoint and keys from the environment that
// `ceph-rgw.sh env` prints. Without one the tests skip with a message; under CI a missing gateway
// fails them, so that the off-site copy is never reported tested when it was not.

#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "offsite/s3_remote.h"

namespace ark::test {

struct Gateway {
    std::string endpoint;
    std::string access;
    std::string secret;
    std::string region;
    bool present() const { return !endpoint.empty() && !access.empty() && !secret.empty(); }
};

inline Gateway GatewayFromEnv() {
    auto get = [](const char* name) {
        const char* v = std::getenv(name);
        return std::string(v ? v : "");
    };
    Gateway g{get("S3_ENDPOINT"), get("AWS_ACCESS_KEY_ID"), get("AWS_SECRET_ACCESS_KEY"),
              get("AWS_DEFAULT_REGION")};
    if (g.region.empty())
        g.region = "default";
    return g;
}

inline bool InCi() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

// A bucket name of its own for every test, so that tests run in parallel and leave each other alone.
inline std::string FreshBucketName(const std::string& what) {
    static std::atomic<int> counter{0};
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return "ark-" + what + "-" + std::to_string(getpid()) + "-" +
           std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count() % 100000000) +
           "-" + std::to_string(counter++);
}

inline offsite::S3Config ConfigFor(const Gateway& g, const std::string& bucket,
                                   const std::string& prefix = "") {
    offsite::S3Config c;
    c.endpoint = g.endpoint;
    c.bucket = bucket;
    c.prefix = prefix;
    c.region = g.region;
    c.accessKey = g.access;
    c.secretKey = g.secret;
    return c;
}

// Every version, delete marker and open upload in `bucket` removed, then the bucket itself; false,
// with what stays in `why`, when it cannot go (a version under object lock stays until its date).
// A bucket that is not there counts as removed.
inline bool RemoveBucket(const Gateway& g, const std::string& bucket, std::string& why) {
    offsite::S3Remote remote(ConfigFor(g, bucket));
    int ended = 0;
    remote.AbortOpenUploads(ended);
    std::vector<offsite::RemoteVersion> versions;
    offsite::RemoteResult listed = remote.ListVersions("", versions);
    if (listed.fault == offsite::RemoteFault::kNoBucket)
        return true;
    if (!listed.ok()) {
        why = listed.message;
        return false;
    }
    auto escaped = [](const std::string& text) {
        std::string out;
        for (char c : text)
            out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
        return out;
    };
    // In batches of the most one request may delete.
    for (std::size_t at = 0; at < versions.size(); at += 1000) {
        std::string xml = "<Delete><Quiet>true</Quiet>";
        for (std::size_t i = at; i < versions.size() && i < at + 1000; ++i)
            xml += "<Object><Key>" + escaped(versions[i].name) + "</Key><VersionId>" +
                   escaped(versions[i].versionId) + "</VersionId></Object>";
        xml += "</Delete>";
        remote.Request("POST", "", {{"delete", ""}}, {{"content-type", "application/xml"}}, xml);
    }
    const offsite::S3Answer gone = remote.Request("DELETE", "", {}, {}, "");
    if (gone.result.ok() || gone.result.fault == offsite::RemoteFault::kNoBucket)
        return true;
    why = gone.result.message;
    return false;
}

// The buckets a test makes, each named once through Fresh and removed with everything in it when the
// test ends, so that the gateway's count of buckets (its users have a cap) does not grow with every
// run. A bucket with object lock keeps the versions its retention holds and stays: it is emptied of
// the rest. A bucket without lock that cannot be removed fails the test.
class TestBuckets {
  public:
    explicit TestBuckets(Gateway g) : gw_(std::move(g)) {}
    ~TestBuckets() { RemoveAll(); }
    TestBuckets(const TestBuckets&) = delete;
    TestBuckets& operator=(const TestBuckets&) = delete;

    std::string Fresh(const std::string& what, bool locked = false) {
        made_.push_back({FreshBucketName(what), locked});
        return made_.back().name;
    }
    void RemoveAll() {
        if (gw_.present())
            for (const Made& m : made_) {
                std::string why;
                if (!RemoveBucket(gw_, m.name, why) && !m.locked)
                    ADD_FAILURE() << "the test's bucket " << m.name << " stays on the gateway: " << why;
            }
        made_.clear();
    }

  private:
    struct Made {
        std::string name;
        bool locked;
    };
    Gateway gw_;
    std::vector<Made> made_;
};

}  // namespace ark::test

// Skips the test (or fails it under CI) when there is no gateway; else declares `gw`.
#define REQUIRE_GATEWAY(gw)                                                                                \
    const ::ark::test::Gateway gw = ::ark::test::GatewayFromEnv();                                         \
    if (!gw.present()) {                                                                                   \
        if (::ark::test::InCi())                                                                           \
            FAIL() << "no S3 gateway under CI: .ci/run starts one (S3_ENDPOINT, AWS_ACCESS_KEY_ID unset)"; \
        GTEST_SKIP() << "no S3 gateway: start ../shared/offsite/ceph-rgw.sh up and eval its env";          \
    }
