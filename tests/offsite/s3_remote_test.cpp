/*
 * Runs S3Remote against a live S3 gateway and checks the results and faults it hands its callers.
 * Each test takes a bucket name from its own TestBuckets, and must create that bucket through the
 * remote before it stores anything. The tests go from single calls to paged listings, bodies sent
 * in parts and, last, configurations broken on purpose.
 */
#include "offsite/s3_remote.h"

#include <gtest/gtest.h>

#include "gateway.h"
#include "offsite/sigv4.h"

namespace ark::offsite {
namespace {

using test::ConfigFor;
using test::TestBuckets;

// Joins the chunks Get delivers into one string. The outcome goes to `result`, overwriting what an
// earlier call left there, so one variable can serve several fetches; check it before relying on
// the body.
std::string Fetch(Remote& r, const std::string& name, RemoteResult& result) {
    std::string body;
    result = r.Get(name, [&](const char* d, std::size_t n) {
        body.append(d, n);
        return true;
    });
    return body;
}

TEST(S3Remote, PutGetHeadListDeleteOnTheGateway) {
    REQUIRE_GATEWAY(gw);
    TestBuckets made(gw);
    S3Remote bucket(ConfigFor(gw, made.Fresh("calls"), "some/prefix"));
    ASSERT_TRUE(bucket.CreateBucket(false).ok());

    const std::string body = "hello off-site";
    RemoteResult put = bucket.Put("a/one", body, {});
    ASSERT_TRUE(put.ok()) << put.message;
    EXPECT_EQ(put.etag, HexOf(Md5Raw(body.data(), body.size()))) << "a single part's ETag is its MD5";

    // With the first option set, a Put on a taken name is refused; the fetch below shows that the
    // first body survived.
    RemoteResult again = bucket.Put("a/one", "other", PutOptions{true, 0});
    EXPECT_EQ(again.fault, RemoteFault::kExists) << again.message;

    RemoteResult got;
    EXPECT_EQ(Fetch(bucket, "a/one", got), body);
    EXPECT_TRUE(got.ok());
    Fetch(bucket, "a/none", got);
    EXPECT_EQ(got.fault, RemoteFault::kNotFound);

    RemoteObject head;
    ASSERT_TRUE(bucket.Head("a/one", head).ok());
    EXPECT_EQ(head.size, body.size());
    RemoteObject missing;
    EXPECT_EQ(bucket.Head("a/none", missing).fault, RemoteFault::kNotFound);

    ASSERT_TRUE(bucket.Put("a/two", "", {}).ok());
    // Lies outside a/, so the count of two below also shows that List filters by prefix.
    ASSERT_TRUE(bucket.Put("b/three", "3", {}).ok());
    std::vector<RemoteObject> listed;
    ASSERT_TRUE(bucket.List("a/", listed).ok());
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].name, "a/one");
    EXPECT_EQ(listed[0].etag, put.etag);
    EXPECT_EQ(listed[1].name, "a/two");

    ASSERT_TRUE(bucket.Delete("a/one").ok());
    // `listed` still holds two entries here: a count of one shows that List replaces the vector's
    // contents instead of appending.
    ASSERT_TRUE(bucket.List("a/", listed).ok());
    EXPECT_EQ(listed.size(), 1u);
}

TEST(S3Remote, ListingFollowsContinuation) {
    REQUIRE_GATEWAY(gw);
    TestBuckets made(gw);
    S3Remote bucket(ConfigFor(gw, made.Fresh("list")));
    ASSERT_TRUE(bucket.CreateBucket(false).ok());
    // S3 returns at most 1000 keys per listing answer, so 1005 objects need a second request.
    for (int i = 0; i < 1005; ++i)
        ASSERT_TRUE(bucket.Put("k/" + std::to_string(10000 + i), "x", {}).ok());
    std::vector<RemoteObject> listed;
    ASSERT_TRUE(bucket.List("k/", listed).ok());
    EXPECT_EQ(listed.size(), 1005u);
}

TEST(S3Remote, LargeBodiesGoInPartsAndOpenUploadsAreEnded) {
    REQUIRE_GATEWAY(gw);
    TestBuckets made(gw);
    auto config = ConfigFor(gw, made.Fresh("parts"), "p");
    S3Remote bucket(config);
    ASSERT_TRUE(bucket.CreateBucket(false).ok());
    // 5 MiB, the least S3 accepts for any part but the last.
    const std::size_t part = 5u << 20;
    std::string whole;
    int chunks = 0;
    RemoteResult put =
        bucket.PutChunks("big",
                         [&](std::string& chunk, std::string&) {
                             // Gives 5 MiB of a, 5 MiB of b, then 1000 bytes of c, 10486760 in
                             // all. The differing letters would expose parts joined in the wrong
                             // order. The third call returns false with its chunk filled and no
                             // error set: that ends the body, and the chunk still counts.
                             chunk.assign(chunks < 2 ? part : 1000, static_cast<char>('a' + chunks));
                             whole += chunk;
                             return ++chunks < 3;
                         },
                         {});
    ASSERT_TRUE(put.ok()) << put.message;
    // The ETag of an upload in parts is not the MD5 of the whole body, so only its presence is
    // checked.
    EXPECT_FALSE(put.etag.empty());
    RemoteResult got;
    EXPECT_EQ(Fetch(bucket, "big", got), whole);

    // A source that fails half-way leaves no object and no open upload.
    int calls = 0;
    RemoteResult failed = bucket.PutChunks("broken",
                                           [&](std::string& chunk, std::string& error) {
                                               if (calls++ == 1) {
                                                   // The error text is what tells a failed source from
                                                   // a finished one, as both return false.
                                                   error = "read error";
                                                   return false;
                                               }
                                               chunk.assign(part, 'z');
                                               return true;
                                           },
                                           {});
    EXPECT_FALSE(failed.ok());
    RemoteObject head;
    EXPECT_EQ(bucket.Head("broken", head).fault, RemoteFault::kNotFound);

    // An upload begun and left open (a process killed mid-way) is found and ended.
    S3Answer begun = bucket.Request("POST", "p/left", {{"uploads", ""}}, {}, "");
    ASSERT_TRUE(begun.result.ok()) << begun.result.message;
    int ended = 0;
    ASSERT_TRUE(bucket.AbortOpenUploads(ended).ok());
    // Exactly one: had the broken upload above stayed open, this would be two.
    EXPECT_EQ(ended, 1);
    ASSERT_TRUE(bucket.AbortOpenUploads(ended).ok());
    // The count is set afresh by each call; otherwise it would still be 1.
    EXPECT_EQ(ended, 0);
}

// Each fault the server can answer, as the fault a caller acts on.
TEST(S3Remote, FaultsAreNamed) {
    REQUIRE_GATEWAY(gw);
    TestBuckets made(gw);
    const std::string name = made.Fresh("faults");
    S3Remote good(ConfigFor(gw, name));
    ASSERT_TRUE(good.CreateBucket(false).ok());

    auto wrongSecret = ConfigFor(gw, name);
    wrongSecret.secretKey = "not-the-secret";
    auto wrongAccess = ConfigFor(gw, name);
    wrongAccess.accessKey = "NOSUCHACCESSKEY0000";
    auto skewed = ConfigFor(gw, name);
    // 7200 seconds, far beyond the 15 minutes of difference S3 tolerates.
    skewed.clockSkewSeconds = 2 * 3600;
    auto noBucket = ConfigFor(gw, name + "-absent");
    auto unreachable = ConfigFor(gw, name);
    unreachable.endpoint = "http://127.0.0.1:9";
    // Without retries the refused connection is reported after the first attempt.
    unreachable.retries = 0;
    const struct {
        const char* what;
        S3Config config;
        RemoteFault fault;
    } cases[] = {
        {"wrong secret", wrongSecret, RemoteFault::kAuth},
        {"unknown access key", wrongAccess, RemoteFault::kAuth},
        {"clock two hours ahead", skewed, RemoteFault::kSkew},
        {"missing bucket", noBucket, RemoteFault::kNoBucket},
        {"nothing listening", unreachable, RemoteFault::kUnreachable},
    };
    for (const auto& c : cases) {
        S3Remote r(c.config);
        const RemoteResult probe = r.Probe();
        EXPECT_EQ(probe.fault, c.fault) << c.what << ": " << probe.message;
        EXPECT_FALSE(probe.message.empty()) << c.what;
        const RemoteResult put = r.Put("x", "y", {});
        EXPECT_EQ(put.fault, c.fault) << c.what << ": " << put.message;
    }
    // The unaltered configuration still works, so each fault above came from the one setting
    // changed for it.
    EXPECT_TRUE(good.Probe().ok());
}

}  // namespace
}  // namespace ark::offsite
