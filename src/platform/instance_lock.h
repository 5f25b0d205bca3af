#pragma once

#include <string>

namespace ark {

// What an attempt to take a lock came to.
enum class LockState {
    kHeld,   // this object holds the lock
    kBusy,   // another process holds it
    kError,  // the lock file could not be opened or locked; Reason() says why
};

// An exclusive, non-blocking flock on a file, held for the object's life. Serves both the
// single-instance lock (the registry file's path + ".lock") and a store's job lock. A lock that
// another holds is told apart from one that cannot be made at all, which is a failure of its own and
// never "another instance".
class InstanceLock {
  public:
    // `createFolders`: make the lock file's missing folders first (the single-instance lock may be
    // the first file of the settings folder; a store's job lock must not create the store).
    explicit InstanceLock(const std::string& path, bool createFolders = true);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // True when this object holds the lock (no other instance runs).
    bool Acquired() const { return state_ == LockState::kHeld; }
    LockState State() const { return state_; }
    // Why the lock could not be made (kError), naming the file; empty otherwise.
    const std::string& Reason() const { return reason_; }

  private:
    int fd_ = -1;
    LockState state_ = LockState::kError;
    std::string reason_;
};

}  // namespace ark
