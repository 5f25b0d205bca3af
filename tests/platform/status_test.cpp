/*
 * Checks that a status built as an error tests as failed whatever it was given, and that errno
 * values are turned into a small set of kinds. Kind and message are compared separately, since a
 * caller can branch on the first and show the second.
 */
#include "platform/status.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace ark {
namespace {

// An error never reads as success, whatever code the caller passed, and keeps its message.
TEST(Status, AnErrorIsNeverOkAndKeepsItsKindAndMessage) {
    EXPECT_TRUE(Status().ok());
    EXPECT_EQ(Status::Ok().code(), StatusCode::kOk);

    const Status plain = Status::Error("Disk gone");
    EXPECT_FALSE(plain.ok());
    EXPECT_FALSE(static_cast<bool>(plain));
    EXPECT_EQ(plain.code(), StatusCode::kFailed);
    EXPECT_EQ(plain.message(), "Disk gone");

    EXPECT_EQ(Status::Error(StatusCode::kBusy, "held").code(), StatusCode::kBusy);
    // Error turns kOk into kFailed, so a caller that labels a failure wrongly still gets a failing
    // status.
    const Status mislabelled = Status::Error(StatusCode::kOk, "broken");
    EXPECT_FALSE(mislabelled.ok());
    EXPECT_EQ(mislabelled.code(), StatusCode::kFailed);
    // An empty message still fails: the kind alone carries the failure.
    EXPECT_FALSE(Status::Error("").ok());
}

TEST(Status, ErrnoValuesMapToTheKindsACallerActsOn) {
    // Several causes can share a kind, as EROFS and EACCES do. EXDEV has no kind of its own and
    // falls back to kFailed, and so does 0: a failure reported without a cause is still a failure.
    const struct {
        int err;
        StatusCode code;
    } cases[] = {
        {ENOSPC, StatusCode::kNoSpace}, {EDQUOT, StatusCode::kNoSpace},      {EIO, StatusCode::kIoError},
        {EROFS, StatusCode::kReadOnly}, {EACCES, StatusCode::kReadOnly},     {ENOENT, StatusCode::kNotFound},
        {EAGAIN, StatusCode::kBusy},    {ECANCELED, StatusCode::kCancelled}, {0, StatusCode::kFailed},
        {EXDEV, StatusCode::kFailed},
    };
    for (const auto& c : cases) {
        const Status status = Status::FromErrno(c.err, "write");
        EXPECT_FALSE(status.ok()) << c.err;
        EXPECT_EQ(status.code(), c.code) << c.err << ": " << StatusCodeName(status.code());
    }
}

}  // namespace
}  // namespace ark
