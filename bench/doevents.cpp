// What one DoEvents() call per 8,192-byte block costs a headless run: times the calls alone, the
// MD5 of the same blocks alone, and the two interleaved as the file loop runs them.
// Usage: bench_doevents [MiB]   (default 512)

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/events.h"

namespace {

constexpr std::size_t kBlock = 8192;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Hashes `blocks` blocks of `data` (cycling through it), calling DoEvents after each when asked.
double HashRun(const std::vector<unsigned char>& data, std::size_t blocks, bool pump, unsigned char* out) {
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
    const std::size_t perBuffer = data.size() / kBlock;
    const auto start = Clock::now();
    EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr);
    for (std::size_t i = 0; i < blocks; ++i) {
        EVP_DigestUpdate(ctx.get(), data.data() + (i % perBuffer) * kBlock, kBlock);
        if (pump)
            ark::DoEvents();
    }
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), out, &len);
    return Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
    const std::size_t blocks = mib * 1024 * 1024 / kBlock;
    std::vector<unsigned char> data(64u << 20);  // larger than the caches, like file data
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 2654435761u >> 13);

    unsigned char digest[EVP_MAX_MD_SIZE];
    HashRun(data, blocks / 8, false, digest);  // warm-up: pages touched, clocks up

    // Best of several rounds for each, alternated so drift of the machine hits both alike.
    double callsBest = 1e9, hashBest = 1e9, bothBest = 1e9;
    for (int round = 0; round < 5; ++round) {
        auto start = Clock::now();
        for (std::size_t i = 0; i < blocks; ++i)
            ark::DoEvents();
        callsBest = std::min(callsBest, Seconds(start));
        hashBest = std::min(hashBest, HashRun(data, blocks, false, digest));
        bothBest = std::min(bothBest, HashRun(data, blocks, true, digest));
    }

    std::printf("data: %zu MiB in %zu blocks of %zu bytes (best of 5 rounds)\n", mib, blocks, kBlock);
    std::printf("DoEvents alone       : %8.3f ms  %6.2f ns/call\n", callsBest * 1e3,
                callsBest * 1e9 / blocks);
    std::printf("MD5 alone            : %8.3f ms  %6.0f ns/block  %7.1f MiB/s\n", hashBest * 1e3,
                hashBest * 1e9 / blocks, mib / hashBest);
    std::printf("MD5 + DoEvents/block : %8.3f ms  %6.0f ns/block  %7.1f MiB/s\n", bothBest * 1e3,
                bothBest * 1e9 / blocks, mib / bothBest);
    std::printf("calls / hashing      : %8.4f %%\n", 100.0 * callsBest / hashBest);
    std::printf("interleaved overhead : %+8.3f %%  (run-to-run noise is of this order)\n",
                100.0 * (bothBest - hashBest) / hashBest);
    return 0;
}
