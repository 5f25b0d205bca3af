#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/checkpoint.h"

namespace ark {

// Incremental MD5 over OpenSSL's EVP interface.
class Md5 {
  public:
    Md5();
    ~Md5();
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;

    void Reset();
    void Update(const void* data, std::size_t size);
    // 32 lower-case hexadecimal digits; the object is reset afterwards.
    std::string HexDigest();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The digest of a file as 32 lower-case hexadecimal digits; empty text when it cannot be read
// (also for anything but a regular file or a link to one: FIFOs, sockets and devices are never read).
// `perBlock` is reached after each whole block of 8,192 bytes, on the calling thread.
std::string GetFileMD5(const std::string& path, const Checkpoint& perBlock = {});
// The same, with the errno of a failure in `error` (0 on success; EINVAL for anything but a regular
// file, ENOENT when it has gone, EIO also when it was shortened while being read).
std::string GetFileMD5(const std::string& path, int& error, const Checkpoint& perBlock = {});
// Algorithm code 3 selects MD5, the only one the system uses; other codes give empty text.
std::string HashFile(int algorithm, const std::string& path);

inline constexpr int kHashMd5 = 3;
inline constexpr std::size_t kBlockSize = 8192;

}  // namespace ark
