/*
 * Turns status codes into short log names and errno values into status codes, both by plain
 * switches that keep no state.
 */
#include "platform/status.h"

#include <cerrno>

namespace ark {

const char* StatusCodeName(StatusCode code) {
    switch (code) {
        case StatusCode::kOk:
            return "ok";
        case StatusCode::kFailed:
            return "failed";
        case StatusCode::kInvalidArgument:
            return "invalid argument";
        case StatusCode::kNotFound:
            return "not found";
        case StatusCode::kNotReady:
            return "not ready";
        case StatusCode::kCorruption:
            return "corruption";
        case StatusCode::kReadOnly:
            return "read-only";
        case StatusCode::kBusy:
            return "busy";
        case StatusCode::kIoError:
            return "I/O error";
        case StatusCode::kNoSpace:
            return "no space";
        case StatusCode::kCancelled:
            return "cancelled";
    }
    // Reached only by a value outside the enumerators. Without a default label above, the compiler
    // can warn when a new code gets no name.
    return "failed";
}

StatusCode StatusCodeOfErrno(int err) {
    switch (err) {
        case 0:
            // A caller that reports a failure with errno left at 0 still failed.
            return StatusCode::kFailed;
        case ENOSPC:
        // A used-up quota counts as a full disk, even if the disk itself still has room.
        case EDQUOT:
            return StatusCode::kNoSpace;
        case EIO:
        case ENXIO:
        case ENODEV:
            return StatusCode::kIoError;
        // Refused permission shares the code of a read-only file system: errno does not tell
        // whether a read or a write was refused.
        case EROFS:
        case EACCES:
        case EPERM:
            return StatusCode::kReadOnly;
        case ENOENT:
        case ENOTDIR:
            return StatusCode::kNotFound;
        case EBUSY:
        // On Linux this is the same number as EAGAIN, so adding a case for that too would not
        // compile there.
        case EWOULDBLOCK:
            return StatusCode::kBusy;
        case EINVAL:
        case ENAMETOOLONG:
        case ELOOP:
            return StatusCode::kInvalidArgument;
        case ECANCELED:
            return StatusCode::kCancelled;
        default:
            return StatusCode::kFailed;
    }
}

}  // namespace ark
