#pragma once

#include <QObject>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace ark {

// Runs the window's engine jobs, one at a time, on a worker thread, so that the window's own
// thread only paints and takes clicks while a long backup, restore or compaction goes on.
//
// The job talks to the window only through OnWindow: each listener event and each question runs
// on the window's thread while the job waits for it, so the window sees the events in the job's
// order, and a cancel set by a click the window took before the job's next step is honoured
// there. Message boxes the engine raises on the worker reach the window's ports the same way.
// Once the window is going away (Abandon), waiting calls return their fallback at once, which
// for a question is the answer that changes nothing.
class JobRunner : public QObject {
  public:
    explicit JobRunner(QObject* parent = nullptr);
    ~JobRunner() override;
    JobRunner(const JobRunner&) = delete;
    JobRunner& operator=(const JobRunner&) = delete;

    // Starts `work` on the worker thread; `done` runs on the window's thread after `work` has
    // returned (also when it threw, after the exception has been handed to `failed`, on the
    // window's thread). False, and nothing started, while another job runs.
    bool Start(const char* threadName, std::function<void()> work, std::function<void()> done,
               std::function<void(const std::string&)> failed = {});
    // From Start until `done` has run (asked on the window's thread).
    bool Running() const { return running_; }

    // From the worker: runs `fn` on the window's thread and waits for it; once abandoned, returns
    // `fallback` without running it. On the window's thread `fn` simply runs.
    template <class R>
    R OnWindow(const std::function<R()>& fn, R fallback) {
        std::optional<R> result;
        Relay([&] { result = fn(); });
        return result ? std::move(*result) : std::move(fallback);
    }
    void OnWindow(const std::function<void()>& fn) { Relay(fn); }

    // Called on the window's thread after each relayed call has run: a place for tests to look at
    // the window exactly where the job waits.
    void SetAfterEach(std::function<void()> hook) { afterEach_ = std::move(hook); }

    // Lets the window's events run until no job runs any more (its `done` has run).
    void WaitUntilIdle();

    // The window is going away: relayed calls stop reaching it, the worker is waited for, and
    // `done` is not run. Ask the job to stop first, or this waits for its natural end.
    void Abandon();

    // True on the thread of the window (the thread this runner lives on).
    bool OnWindowThread() const;

  private:
    void Relay(const std::function<void()>& fn);

    bool running_ = false;
    std::thread worker_;
    std::function<void()> afterEach_;
    std::mutex mutex_;
    std::condition_variable answered_;
    bool abandoned_ = false;        // guarded by mutex_
    std::uint64_t generation_ = 0;  // guarded by mutex_: which Start a posted end belongs to
};

}  // namespace ark
