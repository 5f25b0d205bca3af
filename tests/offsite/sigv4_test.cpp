#include "offsite/sigv4.h"

#include <gtest/gtest.h>

namespace ark::offsite {
namespace {

// The GET Object example of the S3 SigV4 documentation: its published canonical request and signature.
TEST(SigV4, SignsThePublishedGetObjectExample) {
    SignInput in;
    in.method = "GET";
    in.path = "/test.txt";
    in.headers = {
        {"Host", "examplebucket.s3.amazonaws.com"},
        {"Range", "bytes=0-9"},
        {"x-amz-content-sha256", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}};
    in.payloadHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    in.accessKey = "AKIAIOSFODNN7EXAMPLE";
    in.secretKey = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
    in.region = "us-east-1";
    in.unixTime = 1369353600;  // 2013-05-24T00:00:00Z
    const Signature s = SignV4(in);
    EXPECT_EQ(s.amzDate, "20130524T000000Z");
    EXPECT_EQ(s.authorization,
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
              "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
              "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(SigV4, CanonicalQueryIsSortedAndEncoded) {
    EXPECT_EQ(CanonicalQuery({{"uploads", ""}}), "uploads=");
    EXPECT_EQ(CanonicalQuery({{"prefix", "a/b c"}, {"list-type", "2"}}), "list-type=2&prefix=a%2Fb%20c");
    EXPECT_EQ(UriEncode("/bucket/a b/~x", true), "/bucket/a%20b/~x");
}

TEST(SigV4, Base64OfMd5) {
    // The Content-MD5 of an empty body, as S3 documents it.
    EXPECT_EQ(Base64Of(Md5Raw("", 0)), "1B2M2Y8AsgTpgAmY7PhCfg==");
}

}  // namespace
}  // namespace ark::offsite
