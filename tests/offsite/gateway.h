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

}  // namespace ark::test

// Skips the test (or fails it under CI) when there is no gateway; else declares `gw`.
#define REQUIRE_GATEWAY(gw)                                                                                \
    const ::ark::test::Gateway gw = ::ark::test::GatewayFromEnv();                                         \
    if (!gw.present()) {                                                                                   \
        if (::ark::test::InCi())                                                                           \
            FAIL() << "no S3 gateway under CI: .ci/run starts one (S3_ENDPOINT, AWS_ACCESS_KEY_ID unset)"; \
        GTEST_SKIP() << "no S3 gateway: start ../shared/offsite/ceph-rgw.sh up and eval its env";          \
    }
