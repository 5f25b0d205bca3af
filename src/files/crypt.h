#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/checkpoint.h"
#include "platform/status.h"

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

// A file's digest, or why it has none.
struct FileDigest {
    // 32 lower-case hexadecimal digits; empty when the file could not be read.
    std::string md5;
    // The errno of a failure, for the caller to act on: 0 on success, EINVAL for anything but a
    // regular file, ENOENT when it has gone, kErrShortened when it was shortened while being read.
    int error = 0;
    // The failure as the error report tells it (raised in "HashFile"): "Not a regular file: PATH"
    // (number EINVAL), "File shortened while being read: PATH" (EIO), "ERRNO TEXT: PATH" (the errno).
    Status status;
};

// The digest of a file (never anything but a regular file or a link to one: FIFOs, sockets and
// devices are never read). `perBlock` is reached after each whole block of 8,192 bytes, on the
// calling thread. Reports nothing: the caller decides whether a failure is one to report.
FileDigest DigestFile(const std::string& path, const Checkpoint& perBlock = {});
// The digest alone, empty text when it cannot be read, for a caller to whom any failure only means
// "not that content".
std::string GetFileMD5(const std::string& path, const Checkpoint& perBlock = {});
// Algorithm code 3 selects MD5, the only one the system uses; other codes give empty text.
std::string HashFile(int algorithm, const std::string& path);

inline constexpr int kHashMd5 = 3;
inline constexpr std::size_t kBlockSize = 8192;

}  // namespace ark
