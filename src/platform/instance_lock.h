#pragma once

#include <string>

namespace ark {

// "Another instance is running": an exclusive, non-blocking flock on `path` (the registry file's
// path + ".lock"). Held for the object's life; instances that share a registry share a store.
class InstanceLock {
  public:
    explicit InstanceLock(const std::string& path);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // True when this object holds the lock (no other instance runs).
    bool Acquired() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

}  // namespace ark
