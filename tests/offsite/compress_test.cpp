/*
 * Packs several kinds of content with Compress and expects Decompress to return the same bytes,
 * then hands Decompress streams and size limits it must refuse.
 */
#include "offsite/compress.h"

#include <gtest/gtest.h>

#include <random>

namespace ark::offsite {
namespace {

// Rows of text and bytes that do not compress, across zlib's piece boundaries.
TEST(CompressTest, StreamsReadBackAndDamagedOnesAreRefused) {
    // The fixed seed gives the same noise in each run, so a failure can be repeated.
    std::mt19937 random(7);
    std::string noise(700000, '\0');
    for (char& c : noise)
        c = static_cast<char>(random());
    std::string rows;
    for (int i = 0; i < 40000; ++i)
        rows +=
            "INSERT Files " + std::to_string(i) + " /home/someone/photos/2026/img" + std::to_string(i) + "\n";
    // The limit passed is exactly the plain size, so a result that just reaches it must be
    // accepted, down to an empty string with a limit of 0.
    for (const std::string& plain : {std::string(), std::string("x"), rows, noise}) {
        std::string packed, back;
        ASSERT_TRUE(Compress(plain, packed).ok()) << plain.size();
        ASSERT_TRUE(Decompress(packed, back, plain.size()).ok()) << plain.size();
        EXPECT_TRUE(back == plain) << plain.size();
    }
    std::string packed;
    ASSERT_TRUE(Compress(rows, packed).ok());
    EXPECT_LT(packed.size(), rows.size() / 4);

    std::string flipped = packed;
    flipped[flipped.size() / 2] ^= 0x40;
    const struct {
        const char* what;
        std::string stream;
        std::size_t limit;
    } bad[] = {
        {"not a stream", "plain text, never compressed", 1u << 20},
        {"a byte changed", flipped, 1u << 20},
        {"cut short", packed.substr(0, packed.size() / 2), 1u << 20},
        {"bytes after its end", packed + "more", 1u << 20},
        {"larger than allowed", packed, rows.size() - 1},
    };
    // The last entry is an intact stream with a limit one byte below its plain size.
    for (const auto& b : bad) {
        std::string out;
        EXPECT_FALSE(Decompress(b.stream, out, b.limit).ok()) << b.what;
    }
}

}  // namespace
}  // namespace ark::offsite
