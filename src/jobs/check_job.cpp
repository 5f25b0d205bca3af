#include "jobs/check_job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>

#include "catalogue/catalogue_file.h"
#include "catalogue/statement.h"
#include "catalogue/text_rules.h"
#include "files/crypt.h"
#include "files/fs_common.h"
#include "files/store_layout.h"
#include "jobs/job_guard.h"
#include "platform/instance_lock.h"
#include "platform/unique_fd.h"
#include "shell/settings.h"
#include "shell/store.h"

namespace ark {

namespace {

constexpr std::uint32_t kPrefixSpace = 0x10000;  // four hexadecimal digits

std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'F')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// One digest of the catalogue and its copy in the store.
struct Copy {
    std::string digest;             // as recorded
    std::set<std::uint64_t> sizes;  // every size recorded for it
    std::string place;              // where its copy lies; empty when missing
    std::uint64_t size = 0;         // the copy's size
    std::string problem;            // empty while it looks sound
};

std::uint32_t Prefix(const std::string& digest) {
    return static_cast<std::uint32_t>(std::strtoul(digest.substr(0, 4).c_str(), nullptr, 16));
}

std::string PrefixText(std::uint32_t prefix) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", prefix % kPrefixSpace);
    return text;
}

// The MD5 of a whole file in large reads; empty text when it cannot be read.
std::string ReadDigest(const std::string& path, std::vector<char>& buffer,
                       std::atomic<std::uint64_t>& bytes) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return {};
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    Md5 md5;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return {};
        }
        if (n == 0)
            break;
        md5.Update(buffer.data(), static_cast<std::size_t>(n));
        bytes += static_cast<std::uint64_t>(n);
    }
    return md5.HexDigest();
}

// Where the copy of `digest` lies now: its current place, else its legacy one; empty when neither.
std::string PlaceOf(const std::string& filesFolder, const std::string& digest, std::uint64_t& size) {
    for (const std::string& place :
         {CurrentStoredPlace(filesFolder, digest), LegacyStoredPlace(filesFolder, digest)}) {
        struct stat st {};
        if (::stat(place.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            size = static_cast<std::uint64_t>(st.st_size);
            return place;
        }
    }
    return {};
}

// A free name beside `place` for a damaged copy kept for a person to look at.
std::string AsideName(const std::string& place) {
    std::string name = place + kDamagedSuffix;
    for (int n = 1; FSFileExists(name); ++n)
        name = place + kDamagedSuffix + "." + std::to_string(n);
    return name;
}

// Stores the copy of `damaged` again from the first of its source files that still has its content.
void Repair(DamagedCopy& damaged, const std::string& filesFolder) {
    std::set<std::string> tried;
    std::vector<std::string> changed;
    for (const auto& [run, path] : damaged.neededBy) {
        if (!tried.insert(path).second)
            continue;
        if (!FSFileExists(path))
            continue;
        if (Lower(GetFileMD5(path)) != Lower(damaged.digest)) {
            changed.push_back(path);
            continue;
        }
        const std::string target = CurrentStoredPlace(filesFolder, damaged.digest);
        // The damaged bytes are kept aside, never overwritten: they may be all that is left.
        std::string aside;
        if (!damaged.place.empty()) {
            aside = AsideName(damaged.place);
            if (std::rename(damaged.place.c_str(), aside.c_str()) != 0) {
                damaged.repairNote = "not repaired: the damaged copy could not be moved aside";
                return;
            }
        }
        FSCreatePath(target);
        CopyCheck check;
        check.expectedMd5 = Lower(damaged.digest);
        check.durable = true;
        if (FSCopyFile(path, target, &check)) {
            damaged.repaired = true;
            damaged.repairNote =
                "repaired from " + path + (aside.empty() ? "" : "; the damaged copy is kept as " + aside);
            return;
        }
        if (!aside.empty())
            std::rename(aside.c_str(), damaged.place.c_str());
        damaged.repairNote = check.mismatch ? "not repaired: " + path + " changed while it was copied"
                                            : "not repaired: the copy from " + path + " failed";
        return;
    }
    if (!changed.empty())
        damaged.repairNote = "not repaired: the source file " + changed.front() + " has changed since";
    else
        damaged.repairNote = "not repaired: no source file of this content is left";
}

}  // namespace

CheckJobResult RunCheckJob(const CheckJobOptions& options, CheckJobListener* listener) {
    CheckJobListener quiet;
    CheckJobListener& events = listener ? *listener : quiet;
    CheckJobResult result;
    auto fail = [&](ExitCode code, std::string message) {
        result.exit = code;
        result.status = Status::Error(std::move(message));
        return result;
    };
    if (const Status ready = CheckStoreReady(); !ready)
        return fail(ExitCode::kFailed, ready.message());
    const std::string dbPath = GetDBPath();

    CatalogueConnection db;
    if (Status opened = db.Open(dbPath, CatalogueConnection::Mode::kReadOnly); !opened)
        return fail(ExitCode::kFailed, opened.message());
    {
        Statement quick(db, "PRAGMA quick_check");
        std::vector<std::string> answers;
        while (quick.Step())
            answers.push_back(quick.Text(0));
        if (!quick.ok())
            return fail(ExitCode::kFailed, "the catalogue is damaged: " + quick.status().message());
        if (answers.size() != 1 || answers[0] != "ok")
            return fail(ExitCode::kFailed, "the catalogue is damaged: " + QuickCheckProblem(answers));
    }

    // Only a repair writes the store; a check that reads runs beside any job.
    std::unique_ptr<JobLock> lock;
    if (options.repair) {
        std::string why;
        if (const ExitCode locked = AcquireJobLock(lock, why); locked != ExitCode::kOk)
            return fail(locked, why);
    }

    std::vector<Copy> copies;
    {
        std::unordered_map<std::string, std::size_t> index;
        Statement rows(db, "SELECT DISTINCT md5, size FROM Files");
        while (rows.Step()) {
            std::string digest = rows.Text(0);
            // A row without a digest (a failed digest) has no copy to check.
            if (digest.size() != 32 || !IsDigestText(Lower(digest)))
                continue;
            auto [it, added] = index.emplace(digest, copies.size());
            if (added)
                copies.push_back({digest, {}, {}, 0, {}});
            copies[it->second].sizes.insert(std::strtoull(rows.Text(1).c_str(), nullptr, 10));
        }
        if (!rows.ok())
            return fail(ExitCode::kFailed, "the catalogue cannot be read: " + rows.status().message());
    }
    result.digests = copies.size();

    const std::string filesFolder = GetFilesPath();
    std::vector<Copy*> toRead;
    std::uint32_t first = 0, count = kPrefixSpace;
    if (options.readData && options.percent < 100) {
        first =
            static_cast<std::uint32_t>(std::strtoul(GetSetupValue(kOptCheckCursor).c_str(), nullptr, 16)) %
            kPrefixSpace;
        count = static_cast<std::uint32_t>((kPrefixSpace * static_cast<std::uint64_t>(options.percent) + 99) /
                                           100);
        result.sliceFirst = PrefixText(first);
        result.sliceEnd = PrefixText(first + count);
    }
    for (Copy& copy : copies) {
        copy.place = PlaceOf(filesFolder, copy.digest, copy.size);
        if (copy.place.empty()) {
            copy.problem = "missing";
        } else if (!copy.sizes.count(copy.size)) {
            copy.problem =
                "size " + std::to_string(copy.size) + ", recorded " + std::to_string(*copy.sizes.begin());
        } else if (options.readData && (Prefix(copy.digest) - first + kPrefixSpace) % kPrefixSpace < count) {
            toRead.push_back(&copy);
        }
    }

    if (!toRead.empty()) {
        const unsigned threads =
            options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
        std::atomic<std::size_t> next{0}, done{0};
        std::atomic<std::uint64_t> bytes{0};
        std::vector<std::thread> workers;
        for (unsigned t = 0; t < std::min<std::size_t>(threads, toRead.size()); ++t)
            workers.emplace_back([&] {
                std::vector<char> buffer(1 << 20);
                for (std::size_t i; (i = next++) < toRead.size();) {
                    Copy& copy = *toRead[i];
                    const std::string digest = ReadDigest(copy.place, buffer, bytes);
                    if (digest.empty())
                        copy.problem = "cannot be read";
                    else if (digest != Lower(copy.digest))
                        copy.problem = "content differs";
                    ++done;
                }
            });
        while (done < toRead.size()) {
            events.Progress(done, toRead.size(), bytes);
            // A short poll: the last wait must not add a noticeable tail to a fast check.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        for (auto& w : workers)
            w.join();
        events.Progress(done, toRead.size(), bytes);
        result.read = toRead.size();
        result.bytesRead = bytes;
    }
    if (options.readData && options.percent < 100) {
        SetSetupValue(kOptCheckCursor, PrefixText(first + count));
        if (GetSetupValue(kOptCheckCursor) != PrefixText(first + count))
            result.notes.push_back(
                "the check's cursor could not be kept: the next check reads the same slice");
    }

    std::map<std::string, std::size_t> damagedIndex;
    for (const Copy& copy : copies) {
        if (copy.problem.empty())
            continue;
        damagedIndex.emplace(copy.digest, result.damaged.size());
        result.damaged.push_back({copy.digest, copy.problem, copy.place, {}, false, {}});
    }
    if (!result.damaged.empty()) {
        Statement needs(db, "SELECT bid, file, md5 FROM Files ORDER BY bid, file");
        while (needs.Step()) {
            auto it = damagedIndex.find(needs.Text(2));
            if (it != damagedIndex.end())
                result.damaged[it->second].neededBy.emplace_back(static_cast<std::int32_t>(needs.Int(0)),
                                                                 DecodeStoredPath(needs.Text(1)));
        }
        if (!needs.ok())
            result.notes.push_back("the runs that need the damaged copies could not all be read: " +
                                   needs.status().message());
    }
    if (options.repair)
        for (DamagedCopy& damaged : result.damaged)
            Repair(damaged, filesFolder);

    if (std::any_of(result.damaged.begin(), result.damaged.end(),
                    [](const DamagedCopy& d) { return !d.repaired; }))
        result.exit = ExitCode::kProblems;
    return result;
}

}  // namespace ark
