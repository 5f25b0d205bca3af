/*
 * Turns an S3 request into its Signature Version 4 authorization, with OpenSSL doing the digests.
 * SignV4 writes the request in one canonical text, hashes that into a string to sign, and signs it
 * with a key derived from the secret. The digest helpers return raw bytes, which feed the next
 * HMAC directly; HexOf is applied just where the format wants text. No state is kept between
 * calls.
 */
#include "offsite/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <vector>

namespace ark::offsite {

std::string HexOf(const std::string& bytes) {
    static const char* kDigits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

std::string Sha256(const void* data, std::size_t size) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data, size, out, &length, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(out), length);
}

std::string Md5Raw(const void* data, std::size_t size) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data, size, out, &length, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<char*>(out), length);
}

std::string HmacSha256(const std::string& key, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &length);
    return std::string(reinterpret_cast<char*>(out), length);
}

std::string Base64Of(const std::string& bytes) {
    // Every started group of 3 bytes gives 4 characters, and EVP_EncodeBlock adds a closing NUL: 5
    // bytes need 4 * (7 / 3) + 1 = 9. The returned count leaves the NUL out, here 8.
    std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
    const int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    return std::string(reinterpret_cast<char*>(out.data()), static_cast<std::size_t>(n));
}

std::string UriEncode(const std::string& text, bool keepSlash) {
    static const char* kDigits = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that bytes from 0x80 up give a valid index after the shift: 0xC3 becomes %C3.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keepSlash && c == '/')) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kDigits[c >> 4]);
            out.push_back(kDigits[c & 15]);
        }
    }
    return out;
}

std::string CanonicalQuery(const std::map<std::string, std::string>& query) {
    std::vector<std::pair<std::string, std::string>> encoded;
    for (const auto& [k, v] : query)
        encoded.emplace_back(UriEncode(k, false), UriEncode(v, false));
    // Encoding can change the order, so the map's own order is not enough: "a" sorts before "{",
    // but "%7B" sorts before "a".
    std::sort(encoded.begin(), encoded.end());
    std::string out;
    for (const auto& [k, v] : encoded) {
        if (!out.empty())
            out += '&';
        out += k + "=" + v;
    }
    return out;
}

namespace {

std::string Trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

std::string Lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

Signature SignV4(const SignInput& in) {
    Signature sig;
    const std::time_t t = static_cast<std::time_t>(in.unixTime);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    sig.amzDate = stamp;
    const std::string day = sig.amzDate.substr(0, 8);

    std::map<std::string, std::string> headers;
    // Names that differ only in case fall together here, and the one later in the input map's
    // order wins. The new map also puts the lower-case names in the sorted order the signature
    // needs.
    for (const auto& [k, v] : in.headers)
        headers[Lower(k)] = Trim(v);
    // Set after the copy, so it replaces a date passed in and always matches the time in the
    // string to sign.
    headers["x-amz-date"] = sig.amzDate;
    std::string canonicalHeaders;
    std::string signedHeaders;
    for (const auto& [k, v] : headers) {
        canonicalHeaders += k + ":" + v + "\n";
        if (!signedHeaders.empty())
            signedHeaders += ';';
        signedHeaders += k;
    }
    // Each header line already ends in a newline, so the one added after them makes the blank line
    // the format requires. The path is encoded here and must arrive unencoded, or its percent
    // signs would be encoded again.
    sig.canonicalRequest = in.method + "\n" + UriEncode(in.path, true) + "\n" + CanonicalQuery(in.query) +
                           "\n" + canonicalHeaders + "\n" + signedHeaders + "\n" + in.payloadHash;
    const std::string scope = day + "/" + in.region + "/s3/aws4_request";
    sig.stringToSign =
        "AWS4-HMAC-SHA256\n" + sig.amzDate + "\n" + scope + "\n" + HexOf(Sha256(sig.canonicalRequest));
    // Each step's raw digest is the key of the next, in the order of the scope: day, region,
    // service, terminator. The day comes from the same stamp as amzDate, so the two cannot
    // disagree around midnight UTC.
    std::string key = HmacSha256("AWS4" + in.secretKey, day);
    key = HmacSha256(key, in.region);
    key = HmacSha256(key, "s3");
    key = HmacSha256(key, "aws4_request");
    sig.authorization = "AWS4-HMAC-SHA256 Credential=" + in.accessKey + "/" + scope +
                        ", SignedHeaders=" + signedHeaders +
                        ", Signature=" + HexOf(HmacSha256(key, sig.stringToSign));
    return sig;
}

}  // namespace ark::offsite
