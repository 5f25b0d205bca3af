#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace ark {

InstanceLock::InstanceLock(const std::string& path, bool createFolders) {
    if (createFolders) {
        std::error_code ec;
        std::filesystem::path parent = std::filesystem::path(path).parent_path();
        if (!parent.empty())
            std::filesystem::create_directories(parent, ec);
    }
    // A link planted at the lock's name would make the open create or lock a file elsewhere.
    int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        reason_ = "Cannot create the lock file " + path + ": " +
                  (errno == ELOOP ? std::string("it is a link") : std::string(std::strerror(errno)));
        return;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        reason_ = "Cannot use the lock file " + path + ": it is not a regular file";
        return;
    }
    int rc;
    do
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int number = errno;
        ::close(fd);
        if (number == EWOULDBLOCK) {
            state_ = LockState::kBusy;
            return;
        }
        reason_ = "Cannot lock " + path + ": " + std::strerror(number);
        return;
    }
    fd_ = fd;
    state_ = LockState::kHeld;
}

InstanceLock::~InstanceLock() {
    // Closing the descriptor releases the lock; the file stays for the next instance.
    if (fd_ >= 0)
        ::close(fd_);
}

}  // namespace ark
