/*
 * Runs the session's copies on helper threads fed from one queue. Submit appends an entry, Work
 * takes the oldest, and Await waits until that entry is ready or dropped. The queue and the
 * entries' states change under mutex_, while the copying runs outside it. The queue holds bare
 * pointers, so an entry must stay alive and in place until its copy is ready or dropped.
 */
#include "restore/copy_pool.h"

#include "platform/events.h"

namespace ark {

CopyPool::CopyPool(const RestoreSession& session, unsigned threads) : session_(session) {
    try {
        for (unsigned i = 0; i < threads; ++i)
            threads_.emplace_back([this] { Work(); });
    } catch (...) {
        // The destructor does not run after a throwing constructor, and destroying a joinable
        // std::thread ends the program, so the helpers already started are joined here.
        Shutdown();
        throw;
    }
}

CopyPool::~CopyPool() {
    Shutdown();
}

void CopyPool::Submit(InFlight& entry) {
    {
        std::lock_guard lock(mutex_);
        entry.state = InFlight::State::kQueued;
        queue_.push_back(&entry);
    }
    work_.notify_one();
}

bool CopyPool::Await(InFlight& entry) {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] {
        return entry.state != InFlight::State::kQueued && entry.state != InFlight::State::kRunning;
    });
    return entry.state != InFlight::State::kDropped;
}

void CopyPool::DropQueued() {
    std::lock_guard lock(mutex_);
    for (InFlight* entry : queue_)
        entry->state = InFlight::State::kDropped;
    queue_.clear();
    done_.notify_all();
}

void CopyPool::Work() {
    MarkHelperThread("ark-restore");
    while (true) {
        InFlight* entry = nullptr;
        {
            std::unique_lock lock(mutex_);
            work_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            // The wait ends with an empty queue only when the pool is stopping.
            if (queue_.empty())
                return;
            entry = queue_.front();
            queue_.pop_front();
            entry->state = InFlight::State::kRunning;
        }
        session_.Copy(entry->prepared);
        {
            std::lock_guard lock(mutex_);
            entry->state = InFlight::State::kReady;
        }
        // Waiters for different entries share done_, so waking just one could wake the wrong one.
        done_.notify_all();
    }
}

void CopyPool::Shutdown() {
    // Dropping first means the joins wait only for copies already under way.
    DropQueued();
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    work_.notify_all();
    for (std::thread& thread : threads_)
        if (thread.joinable())
            thread.join();
    threads_.clear();
}

}  // namespace ark
