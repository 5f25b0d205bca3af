/*
 * Checks how text is prepared for the catalogue: values become quoted SQL literals, and paths take
 * a stored form that must decode to the same path.
 */
#include "catalogue/text_rules.h"

#include <gtest/gtest.h>

namespace ark {
namespace {

// The outer quotes are part of the result, so two apostrophes become four plus two, six in all.
// Other bytes pass through unchanged, even invalid UTF-8.
TEST(TextRules, SqlTextDoublesEveryApostrophe) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "''"},
        {"plain", "'plain'"},
        {"Bob's", "'Bob''s'"},
        {"''", "''''''"},
        {"x'); DROP TABLE Files; --", "'x''); DROP TABLE Files; --'"},
        {"caf\xc3\xa9 \xff", "'caf\xc3\xa9 \xff'"},
    };
    for (const auto& [text, literal] : cases)
        EXPECT_EQ(SqlText(text), literal) << text;
}

TEST(TextRules, StoredPathIsThePathItselfOnPosix) {
    // '/' is the separator here, so the Windows substitution could not be undone.
    for (const std::string path : {"/home/Bob's files/a.txt", "/a/b/", "", " lead'/'trail "}) {
        EXPECT_EQ(EncodeStoredPath(path), path);
        EXPECT_EQ(DecodeStoredPath(path), path);
    }
}

// An apostrophe is stored as a slash, which Windows file names cannot contain, so decoding is
// unambiguous. Two in a row give two slashes.
TEST(TextRules, WindowsStoredPathForm) {
    EXPECT_EQ(EncodeStoredPathWindows("C:\\Docs\\Bob's.txt"), "C:\\Docs\\Bob/s.txt");
    EXPECT_EQ(DecodeStoredPathWindows("C:\\Docs\\Bob/s.txt"), "C:\\Docs\\Bob's.txt");
    EXPECT_EQ(EncodeStoredPathWindows("C:\\Bob's files\\it''s\\"), "C:\\Bob/s files\\it//s\\");
    EXPECT_EQ(EncodeStoredPathWindows("C:\\plain\\"), "C:\\plain\\");
    EXPECT_EQ(DecodeStoredPathWindows("C:\\plain\\"), "C:\\plain\\");
    const std::string path = "D:\\'lead\\trail'\\x";
    EXPECT_EQ(DecodeStoredPathWindows(EncodeStoredPathWindows(path)), path);
    EXPECT_EQ(EncodeStoredPathWindows(path).find('\''), std::string::npos);
}

}  // namespace
}  // namespace ark
