#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace ark {

// The kind of a failure, for a caller that acts on it (an exit code, a retry, a different message)
// rather than only showing the text.
enum class StatusCode {
    kOk,
    kFailed,           // no more precise kind applies
    kInvalidArgument,  // what the caller asked for cannot be done as given (a bad path, a bad value)
    kNotFound,         // a file, folder, run or catalogue that should be there is not
    kNotReady,         // the store is not configured, or its disk is absent
    kCorruption,       // the catalogue or a stored copy is damaged
    kReadOnly,         // the store or the catalogue cannot be written
    kBusy,             // another job or program holds what is needed (a lock)
    kIoError,          // the disk failed a read or a write
    kNoSpace,          // the disk is full
    kCancelled,        // the person (or a signal) asked the work to stop
};

// A short English name of `code` ("not found"), for logs and test messages.
const char* StatusCodeName(StatusCode code);

// The code that fits an errno value (ENOSPC: kNoSpace, EIO: kIoError, ...); kFailed for others.
StatusCode StatusCodeOfErrno(int err);

// An error as a value: where a bool would lose the reason, a Status carries it, and the caller
// decides what the user sees.
class Status {
  public:
    Status() = default;
    static Status Ok() { return Status(); }
    static Status Error(std::string message) { return Status(StatusCode::kFailed, std::move(message)); }
    // `code` kOk is taken as kFailed: an error must never read as success.
    static Status Error(StatusCode code, std::string message) {
        return Status(code == StatusCode::kOk ? StatusCode::kFailed : code, std::move(message));
    }
    // The same with the number a report of the failure is to carry (an errno, or one of the
    // program's own numbers): the layer that failed knows it, the caller that reports does not.
    static Status Error(StatusCode code, std::string message, std::int32_t number) {
        Status status = Error(code, std::move(message));
        status.number_ = number;
        return status;
    }
    // The kind follows `err` (see StatusCodeOfErrno) and `err` is its number; the message is the
    // caller's.
    static Status FromErrno(int err, std::string message) {
        return Error(StatusCodeOfErrno(err), std::move(message), err);
    }

    bool ok() const { return code_ == StatusCode::kOk; }
    explicit operator bool() const { return ok(); }
    StatusCode code() const { return code_; }
    const std::string& message() const { return message_; }
    // The number the error report gives this failure; 0 when it has none of its own.
    std::int32_t number() const { return number_; }

  private:
    Status(StatusCode code, std::string message) : code_(code), message_(std::move(message)) {}
    StatusCode code_ = StatusCode::kOk;
    std::string message_;
    std::int32_t number_ = 0;
};

// A value, or the failure that left none: what a function returns that can fail and has an answer.
// `value` is its type's default when `status` is not ok.
template <typename T>
struct Result {
    T value{};
    Status status;
    bool ok() const { return status.ok(); }
};

}  // namespace ark
