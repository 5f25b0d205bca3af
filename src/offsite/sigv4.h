#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace ark::offsite {

// AWS Signature Version 4 for S3 requests, kept apart from the transfers so that it can be checked
// against published examples and given a skewed clock in tests.

// Lower-case hexadecimal of bytes.
std::string HexOf(const std::string& bytes);
// SHA-256 and HMAC-SHA256 as raw bytes.
std::string Sha256(const void* data, std::size_t size);
inline std::string Sha256(const std::string& data) {
    return Sha256(data.data(), data.size());
}
std::string HmacSha256(const std::string& key, const std::string& data);
// Base64 of bytes (for Content-MD5).
std::string Base64Of(const std::string& bytes);
// Raw MD5 of bytes.
std::string Md5Raw(const void* data, std::size_t size);

// RFC 3986 percent-encoding as SigV4 asks: unreserved characters stay, every other byte is %XX;
// `keepSlash` leaves '/' as it is (object paths).
std::string UriEncode(const std::string& text, bool keepSlash);

// What the signature covers.
struct SignInput {
    std::string method;
    std::string path;                            // the absolute path, not yet encoded ("/bucket/key")
    std::map<std::string, std::string> query;    // not yet encoded
    std::map<std::string, std::string> headers;  // names in any case; host included
    std::string payloadHash;                     // hex SHA-256 of the body, or UNSIGNED-PAYLOAD
    std::string accessKey;
    std::string secretKey;
    std::string region;
    std::int64_t unixTime = 0;  // the request's time (the caller adds any injected skew)
};

// The headers to add (x-amz-date, Authorization) and the intermediate texts, for tests.
struct Signature {
    std::string amzDate;  // yyyymmddThhmmssZ
    std::string canonicalRequest;
    std::string stringToSign;
    std::string authorization;
};

Signature SignV4(const SignInput& input);

// The encoded query string in the order the signature covers it ("a=1&b=").
std::string CanonicalQuery(const std::map<std::string, std::string>& query);

}  // namespace ark::offsite
