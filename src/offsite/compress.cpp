/*
 * Packs a string into one zlib stream and unpacks it again, wholly in memory, handing zlib at most
 * 256 KiB at a time. Each function keeps its z_stream on the stack under a guard that ends it on
 * every return. Compress reserves the largest possible output beforehand, while Decompress cannot
 * know the size and grows its result piece by piece up to the caller's limit.
 */
#include "offsite/compress.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <memory>

namespace ark::offsite {

namespace {

// The fastest level keeps most of the gain on these rows: the push waits on it, and its bytes go
// to a server that is often on a fast link.
constexpr int kLevel = 1;
constexpr std::size_t kPiece = 256u << 10;

// Ends the stream without deleting the z_stream itself, which is a local variable.
struct DeflateEnd {
    void operator()(z_stream* z) const { deflateEnd(z); }
};
struct InflateEnd {
    void operator()(z_stream* z) const { inflateEnd(z); }
};

}  // namespace

Status Compress(const std::string& plain, std::string& packed) {
    packed.clear();
    if (plain.size() > std::numeric_limits<uLong>::max())
        return Status::Error("too large to compress");
    z_stream z{};
    if (deflateInit(&z, kLevel) != Z_OK)
        return Status::Error("the compression could not be started");
    // Made only once deflateInit has succeeded, so that a stream never started is not ended.
    std::unique_ptr<z_stream, DeflateEnd> end(&z);
    packed.resize(deflateBound(&z, static_cast<uLong>(plain.size())));
    // zlib moves both pointers on by itself; the loop only renews the counts.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    z.next_out = reinterpret_cast<Bytef*>(packed.data());
    // The bound holds the whole stream; pieces keep each count within zlib's unsigned int.
    int rc = Z_OK;
    std::size_t inLeft = plain.size();
    std::size_t outLeft = packed.size();
    while (rc == Z_OK) {
        const auto in = static_cast<uInt>(std::min(inLeft, kPiece));
        const auto out = static_cast<uInt>(std::min(outLeft, kPiece));
        z.avail_in = in;
        z.avail_out = out;
        // Z_FINISH goes with the piece that holds all the remaining input, and stays set on later
        // rounds. 600 KiB go in as 256, 256 and 88, the last with Z_FINISH; an empty input
        // finishes at once.
        rc = deflate(&z, inLeft == in ? Z_FINISH : Z_NO_FLUSH);
        const bool moved = z.avail_in < in || z.avail_out < out;
        inLeft -= in - z.avail_in;
        outLeft -= out - z.avail_out;
        // A full output piece can also give Z_BUF_ERROR. That is a failure only when neither count
        // moved.
        if (rc == Z_BUF_ERROR && moved)
            rc = Z_OK;
    }
    if (rc != Z_STREAM_END)
        return Status::Error("the compression failed");
    packed.resize(packed.size() - outLeft);
    return Status::Ok();
}

Status Decompress(const std::string& packed, std::string& plain, std::size_t limit) {
    plain.clear();
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return Status::Error("the decompression could not be started");
    std::unique_ptr<z_stream, InflateEnd> end(&z);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    std::size_t inLeft = packed.size();
    std::string piece(kPiece, '\0');
    int rc = Z_OK;
    while (rc == Z_OK) {
        const auto in = static_cast<uInt>(std::min(inLeft, kPiece));
        z.avail_in = in;
        // The same buffer is reused each round, so the output pointer is set back, while the input
        // pointer runs on.
        z.next_out = reinterpret_cast<Bytef*>(piece.data());
        z.avail_out = static_cast<uInt>(piece.size());
        rc = inflate(&z, Z_NO_FLUSH);
        inLeft -= in - z.avail_in;
        const std::size_t made = piece.size() - z.avail_out;
        // Checked before appending, so `plain` never passes the limit; reaching it exactly is
        // allowed.
        if (plain.size() + made > limit)
            return Status::Error("the compressed changes grow past " + std::to_string(limit) + " bytes");
        plain.append(piece.data(), made);
        // No progress with input left is a damaged stream; with none left, one that ends early.
        if (rc == Z_BUF_ERROR || (rc == Z_OK && made == 0 && in - z.avail_in == 0))
            return Status::Error(inLeft > 0 ? "the compressed changes are damaged"
                                            : "the compressed changes end early");
    }
    if (rc != Z_STREAM_END)
        return Status::Error("the compressed changes are damaged");
    // inflate stops at the end of the stream and leaves what follows it unread.
    if (inLeft > 0 || z.avail_in > 0)
        return Status::Error("the compressed changes have bytes after their end");
    return Status::Ok();
}

}  // namespace ark::offsite
