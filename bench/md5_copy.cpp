// Throughput of the file digest and of the retrying copy, each beside its reference measured in the
// same run on the same file: `openssl speed -bytes 8192 md5` for GetFileMD5, `cp` for FSCopyFile.
//
// Usage: bench_md5_copy [FILE] [MiB]
// Without FILE (or with an empty one) a file of MiB mebibytes (default 512) of pseudo-random bytes is written
// to a temporary folder and removed at the end. Pages left unread are evicted after a few seconds on the
// benchmark machines, so the file is read right before every timed run.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "files/crypt.h"
#include "files/fs_common.h"
#include "log/error_handler.h"
#include "log/logger.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 3;
constexpr double kMiB = 1024.0 * 1024.0;

// Reads the whole file so that every page of it is in the page cache.
void Warm(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    std::vector<char> buffer(1 << 20);
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
}

bool MakeFile(const std::string& path, std::size_t mib) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    std::mt19937_64 random(12345);
    std::vector<std::uint64_t> block((1 << 20) / sizeof(std::uint64_t));
    for (std::size_t i = 0; i < mib; ++i) {
        for (auto& word : block)
            word = random();
        std::fwrite(block.data(), sizeof(std::uint64_t), block.size(), f);
    }
    // An odd tail, so the remainder path runs too.
    std::fwrite(block.data(), 1, 4321, f);
    return std::fclose(f) == 0;
}

template <class Fn>
double BestSeconds(const std::string& warm, Fn&& fn) {
    double best = 1e300;
    for (int round = 0; round < kRounds; ++round) {
        Warm(warm);
        const auto start = Clock::now();
        fn();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

// Bytes per second that `openssl speed -bytes 8192 md5` reports ("md5 ... 123456.78k", k = 1000).
double OpenSslMd5Speed() {
    std::FILE* p = ::popen("openssl speed -bytes 8192 -seconds 3 md5 2>/dev/null", "r");
    if (!p)
        return 0;
    char line[512];
    double kbps = 0;
    while (std::fgets(line, sizeof line, p)) {
        char name[64];
        double value = 0;
        if (std::sscanf(line, "%63s %lfk", name, &value) == 2 && std::strcmp(name, "md5") == 0)
            kbps = value;
    }
    ::pclose(p);
    return kbps * 1000.0;
}

bool RunCp(const std::string& from, const std::string& to) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execlp("cp", "cp", from.c_str(), to.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void Line(const char* what, double bytesPerSecond) {
    std::printf("%-34s %10.1f MiB/s\n", what, bytesPerSecond / kMiB);
}

}  // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    const std::size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 512;
    const char* base = std::getenv("TMPDIR");
    std::string folderPattern = std::string(base && *base ? base : "/tmp") + "/ark-bench-XXXXXX";
    if (!::mkdtemp(folderPattern.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string folder = folderPattern;
    const bool own = argc <= 1 || !*argv[1];
    const std::string source = own ? folder + "/source.bin" : argv[1];
    if (own && !MakeFile(source, mib)) {
        std::fprintf(stderr, "cannot write %s\n", source.c_str());
        return 1;
    }
    const double size = static_cast<double>(ark::FSGetFileSize(source));
    std::printf("file: %s (%.1f MiB), best of %d runs each\n", source.c_str(), size / kMiB, kRounds);

    std::string digest;
    const double md5Seconds = BestSeconds(source, [&] { digest = ark::GetFileMD5(source); });
    const double openssl = OpenSslMd5Speed();
    const double md5Speed = size / md5Seconds;
    Line("GetFileMD5", md5Speed);
    Line("openssl speed -bytes 8192 md5", openssl);
    std::printf("%-34s %10.3f (target >= 0.90)\n", "ratio", openssl > 0 ? md5Speed / openssl : 0.0);

    const std::string cpTarget = folder + "/cp.out";
    const std::string arkTarget = folder + "/ark.out";
    bool copiedOk = true;
    ark::DirectReport report(ark::RunLog(), ark::ErrHandler());
    const double cpSeconds = BestSeconds(source, [&] {
        fs::remove(cpTarget);
        copiedOk &= RunCp(source, cpTarget);
    });
    const double copySeconds = BestSeconds(source, [&] {
        fs::remove(arkTarget);
        copiedOk &= ark::FSCopyFile(report, source, arkTarget).ok();
    });
    copiedOk &= ark::GetFileMD5(arkTarget) == digest && ark::GetFileMD5(cpTarget) == digest;
    Line("FSCopyFile", size / copySeconds);
    Line("cp", size / cpSeconds);
    std::printf("%-34s %10.3f (target >= 0.80)\n", "ratio", cpSeconds / copySeconds);

    // For information: the copy as the backup run makes it, its digest taken on the way.
    const double checkedSeconds = BestSeconds(source, [&] {
        fs::remove(arkTarget);
        ark::CopyCheck check{digest, false, false};
        copiedOk &= ark::FSCopyFile(report, source, arkTarget, &check).ok();
    });
    Line("FSCopyFile with digest check", size / checkedSeconds);
    std::printf("copies identical to the source: %s\n", copiedOk ? "yes" : "NO");

    std::error_code ec;
    fs::remove_all(folder, ec);
    return copiedOk && !digest.empty() ? 0 : 1;
}
