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
#include "catalogue/copy_rows.h"
#include "catalogue/statement.h"
#include "catalogue/text_rules.h"
#include "files/crypt.h"
#include "files/fs_common.h"
#include "files/store_layout.h"
#include "jobs/job_guard.h"
#include "platform/instance_lock.h"
#include "platform/unique_fd.h"
#include "restore/restore.h"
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

// One stored copy the catalogue's rows name: a digest with the name of the copy the rows record
// for it (the name part of `backup`, which is what a restore looks up).
struct Copy {
    std::string digest;             // as recorded
    std::string name;               // the stored name the rows give
    std::set<std::uint64_t> sizes;  // every size recorded for it
    std::string place;              // where its copy lies; empty when missing
    std::uint64_t size = 0;         // the copy's size
    std::string problem;            // empty while it looks sound
};

// The key of a row's copy: its digest and the stored name it gives.
std::string CopyKey(const std::string& digest, const std::string& backup) {
    return digest + '\n' + FSGetNamePart(backup);
}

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
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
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

// A free name beside `place` for a damaged copy kept for a person to look at.
std::string AsideName(const std::string& place) {
    std::string name = place + kDamagedSuffix;
    for (int n = 1; FSFileExists(name); ++n)
        name = place + kDamagedSuffix + "." + std::to_string(n);
    return name;
}

// Stores the copy of `damaged` again from the first of its source files that still has its content.
void Repair(FileReport& report, DamagedCopy& damaged, const std::string& filesFolder) {
    std::set<std::string> tried;
    std::vector<std::string> changed;
    for (const auto& [run, path] : damaged.neededBy) {
        if (!tried.insert(path).second)
            continue;
        if (!FSFileExists(path))
            continue;
        const FileDigest digest = DigestFile(path);
        if (!digest.status)
            report.Report(digest.status, "HashFile");
        if (Lower(digest.md5) != Lower(damaged.digest)) {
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
        if (Status made = FSCreatePath(target); !made)
            report.Report(made, "FSCreateFolder");
        CopyCheck check;
        check.expectedMd5 = Lower(damaged.digest);
        check.durable = true;
        if (FSCopyFile(report, path, target, &check)) {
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

// The slice of the digest space a partial read takes: `count` prefixes from `first`, wrapping.
struct Slice {
    std::uint32_t first = 0;
    std::uint32_t count = kPrefixSpace;
    bool Holds(const std::string& digest) const {
        return (Prefix(digest) - first + kPrefixSpace) % kPrefixSpace < count;
    }
};

// The catalogue opened and past SQLite's quick check; the reason in the status otherwise.
Status OpenSoundCatalogue(const Store& store, CatalogueConnection& db) {
    if (Status opened = OpenStoreCatalogue(store, db); !opened)
        return opened;
    std::vector<std::string> answers;
    if (const Status quick = QuickCheckCatalogue(db, answers); !quick)
        return Status::Error("the catalogue is damaged: " + quick.message());
    if (answers.size() != 1 || answers[0] != "ok")
        return Status::Error("the catalogue is damaged: " + QuickCheckProblem(answers));
    return Status::Ok();
}

// Every stored copy the rows name, once per digest and stored name, with every size recorded.
Status ReadRecordedCopies(CatalogueConnection& db, std::vector<Copy>& copies) {
    std::unordered_map<std::string, std::size_t> index;
    const Status read = ForEachStoredCopyRow(
        db, [&](const std::string& digest, const std::string& backup, const std::string& size) {
            auto [it, added] = index.emplace(CopyKey(digest, backup), copies.size());
            if (added)
                copies.push_back({digest, FSGetNamePart(backup), {}, {}, 0, {}});
            Copy& copy = copies[it->second];
            const std::int64_t recorded = RecordedSize(size);
            if (recorded < 0 && copy.problem.empty())
                copy.problem = "recorded size '" + size + "' is no number";
            else if (recorded >= 0)
                copy.sizes.insert(static_cast<std::uint64_t>(recorded));
        });
    if (!read)
        return Status::Error("the catalogue cannot be read: " + read.message());
    return Status::Ok();
}

// Where a partial read starts (after the slice of the check before) and how far it goes.
Slice ChooseSlice(const Store& store, const CheckJobOptions& options, CheckJobResult& result) {
    Slice slice;
    if (options.readData && options.percent < 100) {
        slice.first = static_cast<std::uint32_t>(
                          std::strtoul(GetSetupValue(store, kOptCheckCursor).c_str(), nullptr, 16)) %
                      kPrefixSpace;
        slice.count = static_cast<std::uint32_t>(
            (kPrefixSpace * static_cast<std::uint64_t>(options.percent) + 99) / 100);
        result.sliceFirst = PrefixText(slice.first);
        result.sliceEnd = PrefixText(slice.first + slice.count);
    }
    return slice;
}

// Looks at each copy as a restore would take it: the copy its name gives, found where a restore
// finds it, of a recorded size. Notes the problem of each that fails; answers the sound ones the
// read must digest.
std::vector<Copy*> LookAtCopies(std::vector<Copy>& copies, const std::string& filesFolder,
                                const CheckJobOptions& options, const Slice& slice) {
    std::vector<Copy*> toRead;
    for (Copy& copy : copies) {
        if (!copy.problem.empty())
            continue;
        const std::optional<std::string> named = DigestFromStoredName(copy.name);
        if (!IsDigestText(Lower(copy.digest))) {
            copy.problem = "the recorded digest '" + copy.digest + "' is no digest";
            continue;
        }
        copy.place = FindStoredFile(filesFolder, copy.name);
        struct stat st {};
        if (copy.place.empty() || ::lstat(copy.place.c_str(), &st) != 0) {
            copy.problem = copy.name.empty() ? "no stored copy is recorded" : "missing";
            copy.place.clear();
            continue;
        }
        copy.size = static_cast<std::uint64_t>(st.st_size);
        if (const std::string wrong = StoredCopyProblem(st, -1); !wrong.empty()) {
            copy.problem = wrong;
        } else if (!named || *named != Lower(copy.digest)) {
            // A restore verifies the copy against its name: one named for another content is not
            // this row's.
            copy.problem = "its stored copy " + copy.name + " is named for another content";
        } else if (!copy.sizes.count(copy.size)) {
            copy.problem =
                "size " + std::to_string(copy.size) + ", recorded " + std::to_string(*copy.sizes.begin());
        } else if (options.readData && slice.Holds(copy.digest)) {
            toRead.push_back(&copy);
        }
    }
    return toRead;
}

// Reads the copies on `threads` threads (0: one per core) and compares each one's digest with its
// name, telling the listener how far the read is.
void ReadCopies(const std::vector<Copy*>& toRead, unsigned threads, CheckJobListener& events,
                CheckJobResult& result) {
    if (toRead.empty())
        return;
    if (!threads)
        threads = std::max(1u, std::thread::hardware_concurrency());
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

// The copies found damaged or missing, each with the runs and files that need it.
void NameDamaged(CatalogueConnection& db, const std::vector<Copy>& copies, CheckJobResult& result) {
    std::map<std::string, std::size_t> damagedIndex;
    for (const Copy& copy : copies) {
        if (copy.problem.empty())
            continue;
        damagedIndex.emplace(CopyKey(copy.digest, copy.name), result.damaged.size());
        result.damaged.push_back({copy.digest, copy.problem, copy.place, {}, false, {}});
    }
    if (result.damaged.empty())
        return;
    const Status needs = ForEachFileOfEveryRun(db, [&](std::int64_t bid, const std::string& file,
                                                       const std::string& md5, const std::string& backup) {
        auto it = damagedIndex.find(CopyKey(md5, backup));
        if (it != damagedIndex.end())
            result.damaged[it->second].neededBy.emplace_back(static_cast<std::int32_t>(bid),
                                                             DecodeStoredPath(file));
    });
    if (!needs)
        result.notes.push_back("the runs that need the damaged copies could not all be read: " +
                               needs.message());
}

}  // namespace

CheckJobResult RunCheckJob(const EngineContext& ctx, const CheckJobOptions& options,
                           CheckJobListener* listener) {
    CheckJobListener quiet;
    CheckJobListener& events = listener ? *listener : quiet;
    CheckJobResult result;
    auto fail = [&](ExitCode code, std::string message) {
        result.exit = code;
        result.status = Status::Error(std::move(message));
        return result;
    };
    CatalogueConnection db;
    if (const Status sound = OpenSoundCatalogue(ctx.store, db); !sound)
        return fail(ExitCode::kFailed, sound.message());

    // Only a repair writes the store; a check that reads runs beside any job.
    std::unique_ptr<JobLock> lock;
    if (options.repair) {
        std::string why;
        if (const ExitCode locked = AcquireJobLock(ctx, lock, why); locked != ExitCode::kOk)
            return fail(locked, why);
    }

    // A row a restore would fail on is reported, whatever else is wrong with it.
    const std::string filesFolder = ctx.store.FilesPath();
    std::vector<Copy> copies;
    if (const Status read = ReadRecordedCopies(db, copies); !read)
        return fail(ExitCode::kFailed, read.message());
    result.digests = copies.size();

    const Slice slice = ChooseSlice(ctx.store, options, result);
    ReadCopies(LookAtCopies(copies, filesFolder, options, slice), options.threads, events, result);
    if (options.readData && options.percent < 100) {
        const std::string next = PrefixText(slice.first + slice.count);
        SetSetupValue(ctx.store, kOptCheckCursor, next);
        if (GetSetupValue(ctx.store, kOptCheckCursor) != next)
            result.notes.push_back(
                "the check's cursor could not be kept: the next check reads the same slice");
    }

    NameDamaged(db, copies, result);
    if (options.repair) {
        DirectReport report(ctx.log, ctx.errors);
        for (DamagedCopy& damaged : result.damaged)
            Repair(report, damaged, filesFolder);
    }

    if (std::any_of(result.damaged.begin(), result.damaged.end(),
                    [](const DamagedCopy& d) { return !d.repaired; }))
        result.exit = ExitCode::kProblems;
    return result;
}

}  // namespace ark
