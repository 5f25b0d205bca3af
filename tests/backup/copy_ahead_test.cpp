#include "backup/copy_ahead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "files/crypt.h"
#include "files/store_layout.h"
#include "platform/unique_fd.h"
#include "test_support.h"

namespace ark {
namespace {

using namespace std::chrono_literals;

std::string DigestOf(const std::string& text) {
    Md5 md5;
    md5.Update(text.data(), text.size());
    return md5.HexDigest();
}

std::string Digest(int n) {
    std::string d = std::to_string(n);
    return std::string(32 - d.size(), 'a') + d;
}

// A store folder and a scripted copy: writes the destination (as the real copy renames its
// temporary file into place), counts copies per digest, and can be held until released, fail, or
// report a changed source.
class CopyAheadTest : public ::testing::Test {
  protected:
    // The store's Files folder is there, as in every store; the digest folders are made as needed.
    CopyAheadTest() { std::filesystem::create_directories(dir_ / "Files"); }

    CopyAhead::Options Options(unsigned writers = 4) {
        CopyAhead::Options o;
        o.filesFolder = dir_ / "Files";
        o.writers = writers;
        o.freeBytes = [this] { return free_.load(); };
        o.digest = [this](const std::string& path) {
            return readBack_.empty() ? test::ReadFile(path) : readBack_;
        };
        o.copy = [this](const std::string&, const std::string& destination, const std::string& md5,
                        bool& mismatch, const std::atomic<bool>& stop) {
            {
                std::unique_lock lock(mutex_);
                ++started_;
                changed_.notify_all();
                changed_.wait(lock, [&] { return !hold_ || stop.load(); });
                if (stop.load())
                    return false;
                ++copies_[md5];
            }
            if (fail_)
                return false;
            if (mismatch_) {
                mismatch = true;
                return false;
            }
            test::WriteFile(destination, md5);
            return true;
        };
        return o;
    }
    void Hold(bool on) {
        std::lock_guard lock(mutex_);
        hold_ = on;
        changed_.notify_all();
    }
    void WaitStarted(int n) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return started_ >= n; });
    }
    int Copies(const std::string& md5) {
        std::lock_guard lock(mutex_);
        return copies_[md5];
    }

    test::TempDir dir_;
    std::atomic<std::int64_t> free_{1 << 30};
    std::string readBack_;
    bool fail_ = false, mismatch_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool hold_ = false;
    int started_ = 0;
    std::map<std::string, int> copies_;
};

TEST_F(CopyAheadTest, EachNewContentIsCopiedOnceAndTakenByTheFirstFileThatHasIt) {
    CopyAhead ahead(Options(4));
    // Eight helpers offer 40 files holding 20 contents, each content twice, all at once.
    std::vector<std::thread> helpers;
    for (int h = 0; h < 8; ++h)
        helpers.emplace_back([&, h] {
            for (int i = h; i < 40; i += 8)
                ahead.Offer("/src/" + std::to_string(i), Digest(i % 20), 100);
        });
    for (auto& t : helpers)
        t.join();
    for (int c = 0; c < 20; ++c) {
        EXPECT_EQ(Copies(Digest(c)), 1) << c;
        EXPECT_EQ(test::ReadFile(CurrentStoredPlace(dir_ / "Files", Digest(c))), Digest(c));
        const CopyAhead::Made first = ahead.Take(Digest(c));
        EXPECT_TRUE(first.made);
        EXPECT_FALSE(first.verifyFailed);
        // The second file with that content finds it stored, as after the loop's own copy.
        EXPECT_FALSE(ahead.Take(Digest(c)).made);
        ahead.Release(Digest(c));
        ahead.Release(Digest(c));
    }
    EXPECT_TRUE(ahead.WroteStore());
    EXPECT_EQ(ahead.GetCounts().copied, 20);
    EXPECT_EQ(ahead.GetCounts().present, 20);
    EXPECT_EQ(ahead.InFlightBytes(), 0);
}

// Another helper's copy of the same content renamed into place and taken by the loop between this
// helper's first look at the store and its claim: the content is there, so it is not copied again
// (which would replace the stored copy and record the second file as the one that stored it).
TEST_F(CopyAheadTest, AContentStoredWhileTheOfferWaitedIsNotCopiedAgain) {
    const std::string place = CurrentStoredPlace(dir_ / "Files", Digest(1));
    CopyAhead::Options options = Options(1);
    options.freeBytes = [&] {
        // Called once this helper holds the claim, after its first look found nothing.
        test::WriteFile(place, "stored by the first");
        return std::int64_t{1} << 30;
    };
    CopyAhead ahead(std::move(options));
    ahead.Offer("/src/second", Digest(1), 100);
    EXPECT_EQ(Copies(Digest(1)), 0);
    EXPECT_EQ(test::ReadFile(place), "stored by the first");
    EXPECT_FALSE(ahead.Take(Digest(1)).made);
    EXPECT_EQ(ahead.GetCounts().present, 1);
    EXPECT_EQ(ahead.InFlightBytes(), 0);
}

// Every file below `folder`, as paths relative to it.
std::vector<std::string> FilesBelow(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            names.push_back(entry.path().lexically_relative(folder).string());
    std::sort(names.begin(), names.end());
    return names;
}

// The first run of a source copies each file in the read that digests it, into a temporary file
// whose place is known only once its digest is: placed once per content, or dropped and removed.
TEST_F(CopyAheadTest, ACopyWrittenBeforeItsDigestIsPlacedOnceOrRemoved) {
    const std::filesystem::path files = dir_ / "Files";
    CopyAhead ahead(Options(1));
    const auto written = [&](const std::string& text) {
        std::unique_ptr<CopyAhead::Pending> sink = ahead.Begin(static_cast<std::int64_t>(text.size()), 0640);
        EXPECT_TRUE(sink);
        if (sink) {
            EXPECT_TRUE(WriteAll(sink->Fd(), text.data(), text.size()));
        }
        return std::unique_ptr<DigestSink>(std::move(sink));
    };
    const std::string a = "content a", b = "content b", c = "content c";
    const std::string placeA = CurrentStoredPlace(files, DigestOf(a));

    ahead.Place(written(a), DigestOf(a));
    EXPECT_EQ(test::ReadFile(placeA), a);
    EXPECT_EQ(std::filesystem::status(placeA).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read);
    EXPECT_TRUE(ahead.Take(DigestOf(a)).made);
    ahead.Release(DigestOf(a));
    EXPECT_TRUE(ahead.WroteStore());
    // A second file with a content stored meanwhile: dropped, the stored copy untouched.
    test::WriteFile(placeA + ".mark", "");
    ahead.Place(written(a), DigestOf(a));
    EXPECT_EQ(test::ReadFile(placeA), a);
    // A content the loop is handling itself: dropped, the loop's copy is the one.
    EXPECT_FALSE(ahead.Take(DigestOf(b)).made);
    ahead.Place(written(b), DigestOf(b));
    ahead.Release(DigestOf(b));
    EXPECT_FALSE(std::filesystem::exists(CurrentStoredPlace(files, DigestOf(b))));
    // Never placed (the file changed while read, or the run stopped): removed.
    written(c).reset();

    EXPECT_EQ(FilesBelow(files),
              (std::vector<std::string>{
                  std::filesystem::path(placeA).lexically_relative(files).string(),
                  std::filesystem::path(placeA + ".mark").lexically_relative(files).string()}));
    EXPECT_EQ(ahead.GetCounts().copied, 1);
    EXPECT_EQ(ahead.GetCounts().present, 2);
    // Every writer and every byte in flight was given back: the only writer is free.
    EXPECT_EQ(ahead.InFlightBytes(), 0);
    EXPECT_TRUE(ahead.Begin(1, 0600));
}

TEST_F(CopyAheadTest, FreeSpaceRuleCountsCopiesInFlight) {
    free_ = 100;
    CopyAhead ahead(Options(4));
    Hold(true);
    std::thread first([&] { ahead.Offer("/src/a", Digest(1), 60); });
    WaitStarted(1);
    EXPECT_EQ(ahead.InFlightBytes(), 60);
    // 100 free, 60 of them being written: 40 left, not more than 50.
    ahead.Offer("/src/b", Digest(2), 50);
    EXPECT_EQ(ahead.GetCounts().noRoom, 1);
    // The loop's own copy counts too.
    ahead.AddInFlight(30);
    std::thread third([&] { ahead.Offer("/src/c", Digest(3), 5); });  // 100 - 90 = 10 > 5: room
    WaitStarted(2);
    EXPECT_EQ(ahead.GetCounts().noRoom, 1);
    EXPECT_EQ(ahead.InFlightBytes(), 95);
    Hold(false);
    first.join();
    third.join();
    ahead.AddInFlight(-30);
    EXPECT_EQ(ahead.InFlightBytes(), 0);
    EXPECT_TRUE(ahead.Take(Digest(1)).made);
    EXPECT_TRUE(ahead.Take(Digest(3)).made);
    // Refused for room: nothing made, and the loop handles it itself.
    EXPECT_FALSE(ahead.Take(Digest(2)).made);
    ahead.Release(Digest(2));
    // Exactly the size free is not enough, as in the loop's rule.
    ahead.Offer("/src/d", Digest(4), 100);
    EXPECT_EQ(ahead.GetCounts().noRoom, 2);

    // A copy written while its file is digested keeps the same rule and counts while it is written.
    std::unique_ptr<CopyAhead::Pending> sink = ahead.Begin(60, 0600);
    ASSERT_TRUE(sink);
    EXPECT_EQ(ahead.InFlightBytes(), 60);
    EXPECT_FALSE(ahead.Begin(40, 0600));
    EXPECT_TRUE(ahead.Begin(39, 0600));
    sink.reset();
    EXPECT_EQ(ahead.InFlightBytes(), 0);
}

// An unplugged store disk leaves an empty mount point: a copy made ahead never creates the store's
// Files folder there, and nothing is copied.
TEST_F(CopyAheadTest, AFilesFolderThatHasGoneIsNeverMadeAgain) {
    std::filesystem::remove_all(dir_ / "Files");
    {
        CopyAhead ahead(Options());
        ahead.Offer("/src/a", Digest(1), 10);
        EXPECT_FALSE(ahead.Take(Digest(1)).made);
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ / "Files"));
    EXPECT_EQ(Copies(Digest(1)), 0);
    // Nor does a copy written while its file is digested.
    {
        CopyAhead ahead(Options());
        EXPECT_FALSE(ahead.Begin(10, 0600));
        EXPECT_EQ(ahead.InFlightBytes(), 0);
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ / "Files"));
}

TEST_F(CopyAheadTest, NothingIsMadeForStoredFailedChangedOrEmptyFiles) {
    CopyAhead ahead(Options());
    test::WriteFile(CurrentStoredPlace(dir_ / "Files", Digest(1)), "stored");
    test::WriteFile(LegacyStoredPlace(dir_ / "Files", Digest(2)), "legacy");
    ahead.Offer("/src/a", Digest(1), 10);
    ahead.Offer("/src/b", Digest(2), 10);
    ahead.Offer("/src/e", Digest(5), 0);
    fail_ = true;
    ahead.Offer("/src/c", Digest(3), 10);
    fail_ = false;
    mismatch_ = true;
    ahead.Offer("/src/d", Digest(4), 10);
    mismatch_ = false;
    for (int c = 1; c <= 5; ++c) {
        EXPECT_FALSE(ahead.Take(Digest(c)).made) << c;
        ahead.Release(Digest(c));
    }
    EXPECT_EQ(Copies(Digest(1)) + Copies(Digest(2)) + Copies(Digest(5)), 0);
    EXPECT_FALSE(ahead.WroteStore());
    // A failed content is not left claimed: the next file with it is copied.
    ahead.Offer("/src/c2", Digest(3), 10);
    EXPECT_TRUE(ahead.Take(Digest(3)).made);
}

TEST_F(CopyAheadTest, LoopWaitsForACopyUnderWayAndHoldsWhatItHandlesItself) {
    CopyAhead ahead(Options());
    Hold(true);
    std::thread helper([&] { ahead.Offer("/src/late", Digest(1), 10); });
    WaitStarted(1);
    std::thread release([&] {
        std::this_thread::sleep_for(50ms);
        Hold(false);
    });
    // The earlier file with the same content waits for that copy and takes it.
    EXPECT_TRUE(ahead.Take(Digest(1)).made);
    helper.join();
    release.join();

    // While the loop handles a content itself, no helper copies it.
    EXPECT_FALSE(ahead.Take(Digest(2)).made);
    ahead.Offer("/src/x", Digest(2), 10);
    EXPECT_EQ(Copies(Digest(2)), 0);
    ahead.Release(Digest(2));
    ahead.Offer("/src/x", Digest(2), 10);
    EXPECT_EQ(Copies(Digest(2)), 1);
}

TEST_F(CopyAheadTest, ReadBackFailureIsReported) {
    readBack_ = "something else";
    auto options = Options();
    options.verify = true;
    CopyAhead ahead(options);
    ahead.Offer("/src/a", Digest(1), 10);
    const CopyAhead::Made made = ahead.Take(Digest(1));
    EXPECT_TRUE(made.made);
    EXPECT_TRUE(made.verifyFailed);
}

TEST_F(CopyAheadTest, StopEndsCopiesUnderWayAndRefusesNewOnes) {
    auto ahead = std::make_unique<CopyAhead>(Options(1));
    Hold(true);
    std::thread first([&] { ahead->Offer("/src/a", Digest(1), 10); });
    WaitStarted(1);
    // A second offer waits for the only writer.
    std::thread second([&] { ahead->Offer("/src/b", Digest(2), 10); });
    std::this_thread::sleep_for(20ms);
    ahead->Stop();
    Hold(true);  // wakes the scripted copy, which sees the stop as the real one does between chunks
    first.join();
    second.join();
    ahead->Offer("/src/c", Digest(3), 10);
    EXPECT_EQ(Copies(Digest(1)) + Copies(Digest(2)) + Copies(Digest(3)), 0);
    EXPECT_FALSE(ahead->WroteStore());
    EXPECT_EQ(ahead->InFlightBytes(), 0);
    ahead.reset();  // returns: nothing is left running
}

}  // namespace
}  // namespace ark
