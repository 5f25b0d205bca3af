#pragma once

// Runs an operation that must not wait on a FIFO, with a rescue: when it has not finished in time,
// the FIFO's other end is opened (and closed) so that a blocked open or read returns and the test
// fails instead of hanging.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

namespace ark::test {

inline bool MakeFifo(const std::string& path) {
    return ::mkfifo(path.c_str(), 0644) == 0;
}

// True when `operation` finished within `seconds` without help.
inline bool FinishesWithoutWaitingOn(const std::string& fifo, const std::function<void()>& operation,
                                     int seconds = 3) {
    // A writer released by the rescue may write into a FIFO whose reader is gone.
    ::signal(SIGPIPE, SIG_IGN);
    auto done = std::async(std::launch::async, operation);
    if (done.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready) {
        done.get();
        return true;
    }
    // O_RDWR never blocks on a FIFO and serves as either end.
    const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    done.wait_for(std::chrono::seconds(1));
    if (fd >= 0)
        ::close(fd);
    done.wait();
    return false;
}

}  // namespace ark::test
