// The forecast reads every Files row's digest on several connections at once into flat sets: what
// it gathers must be exactly what one pass over the rows gives, whatever the split.
#include "catalogue/digest_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "catalogue/ado_sqlite.h"
#include "catalogue_rows.h"
#include "test_support.h"

namespace ark::test {
namespace {

Digest Numbered(unsigned n) {
    Digest digest{};
    digest[0] = static_cast<std::uint8_t>(n);
    digest[1] = static_cast<std::uint8_t>(n >> 8);
    digest[15] = 0x5a;
    return digest;
}

TEST(DigestSetTest, HoldsEachDigestOnceThroughGrowthAndMerge) {
    DigestSet set;
    for (unsigned n = 1; n <= 20000; ++n)
        EXPECT_TRUE(set.insert(Numbered(n)));
    EXPECT_FALSE(set.insert(Numbered(7)));
    EXPECT_EQ(set.size(), 20000u);
    // Digests that all pick the same slot: one long run of probes, given as a batch.
    std::vector<Digest> clustered(2000);
    for (unsigned n = 0; n < clustered.size(); ++n) {
        clustered[n][15] = static_cast<std::uint8_t>(n + 1);
        clustered[n][14] = static_cast<std::uint8_t>((n + 1) >> 8);
    }
    DigestSet other;
    other.insert(clustered.data(), clustered.size());
    other.insert(clustered.data(), clustered.size());
    const Digest zero{};  // the all-zero digest is a digest like any other
    EXPECT_FALSE(other.contains(zero));
    EXPECT_TRUE(other.insert(zero));
    EXPECT_FALSE(other.insert(zero));
    EXPECT_EQ(other.size(), 2001u);
    set.merge(other);
    EXPECT_EQ(set.size(), 22001u);
    for (unsigned n = 1; n <= 20000; n += 997)
        EXPECT_TRUE(set.contains(Numbered(n)));
    EXPECT_TRUE(set.contains(clustered.back()));
    EXPECT_TRUE(set.contains(zero));
    EXPECT_FALSE(set.contains(Numbered(20001)));
}

TEST(DigestScanTest, EverySplitGathersWhatTheRowsHold) {
    TempDir dir;
    const std::string db = dir / "Backup.db";
    {
        ADOSQLite created;
        ASSERT_TRUE(created.Connect(db, true));
    }
    QueryRows(db,
              "CREATE TABLE Backups (bid INTEGER PRIMARY KEY, source TEXT, datebk DATETIME);"
              "CREATE TABLE Files (fid INTEGER PRIMARY KEY, bid INTEGER, md5 TEXT, path TEXT, file TEXT, "
              "backup TEXT, size TEXT, filedate DATETIME);"
              "INSERT INTO Backups (bid) VALUES (1), (2), (3);");
    // Runs 1-3 and the rows of a deleted run 4 waiting for the compaction; digests shared between
    // runs, and texts that are no digest.
    const std::string a(32, 'a'), b(32, 'b'), c(32, 'c'), d(32, 'd'), e(32, 'e');
    const std::vector<std::pair<int, std::string>> rows = {
        {1, a},     {1, b}, {2, b}, {2, c},      {2, c}, {3, a}, {3, std::string(32, 'A')},
        {3, "abc"}, {4, d}, {2, e}, {1, "NULL"}, {3, c},
    };
    for (const auto& [bid, md5] : rows)
        QueryRows(db, "INSERT INTO Files (bid, md5) VALUES (" + std::to_string(bid) + ", " +
                          (md5 == "NULL" ? md5 : "'" + md5 + "'") + ");");
    const auto parsed = [](const std::string& text) {
        Digest digest{};
        EXPECT_TRUE(ParseDigestText(text, digest));
        return digest;
    };
    Digest ignored{};
    EXPECT_FALSE(ParseDigestText(std::string(32, 'A'), ignored));
    EXPECT_FALSE(ParseDigestText(std::string(31, 'a') + "g", ignored));

    for (const std::int64_t rowsPerPart : {1000, 5, 2, 1}) {
        SCOPED_TRACE(rowsPerPart);
        RunDigests digests;
        ASSERT_TRUE(ScanRunDigests(db, {2}, digests, rowsPerPart).ok());
        EXPECT_EQ(digests.ofChosen.size(), 3u);
        for (const std::string& in : {b, c, e})
            EXPECT_TRUE(digests.ofChosen.contains(parsed(in)));
        EXPECT_EQ(digests.ofOthers.size(), 3u);
        for (const std::string& in : {a, b, c})
            EXPECT_TRUE(digests.ofOthers.contains(parsed(in)));
        EXPECT_FALSE(digests.ofOthers.contains(parsed(d)));  // only a deleted run has it
    }
    RunDigests none;
    EXPECT_FALSE(ScanRunDigests(dir / "missing.db", {}, none).ok());
}

// The compaction keeps every stored copy some row names, whatever run it belongs to: what the
// split reads must be every row's digest and every folder of a copy, whatever the split.
TEST(DigestScanTest, EverySplitGathersEveryRowsDigestAndCopyFolders) {
    TempDir dir;
    const std::string db = dir / "Backup.db";
    {
        ADOSQLite created;
        ASSERT_TRUE(created.Connect(db, true));
    }
    QueryRows(db,
              "CREATE TABLE Files (fid INTEGER PRIMARY KEY, bid INTEGER, md5 TEXT, path TEXT, file TEXT, "
              "backup TEXT, size TEXT, filedate DATETIME);"
              "CREATE INDEX IDX_Files_2 ON Files (bid, path);");
    const std::string a(32, 'a'), b(32, 'b'), c(32, 'c');
    // A deleted run's row (bid 9) counts like any other; texts that are no digest of this program
    // are kept as they stand, and a copy's folder in upper case is matched lower-cased.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {a, "/s/Files/aa/aa/" + a + ".ARK"},      {b, "/s/Files/bb/bb/" + b + ".ARK"},
        {a, "/s/Files/aa/aa/" + a + ".ARK"},      {"ABC", "/s/OLD/ABC.ARK"},
        {c, "/s/Files/cc/cc/" + c + ".ARK"},      {b, "flat-name"},
        {"NULL", "/s/Files/aa/aa/" + a + ".ARK"},
    };
    int bid = 0;
    for (const auto& [md5, backup] : rows)
        QueryRows(db, "INSERT INTO Files (bid, md5, backup) VALUES (" + std::to_string(++bid % 3 ? 1 : 9) +
                          ", " + (md5 == "NULL" ? md5 : "'" + md5 + "'") + ", '" + backup + "');");
    for (const std::int64_t rowsPerPart : {1000, 3, 2, 1}) {
        SCOPED_TRACE(rowsPerPart);
        RecordedCopies copies;
        ASSERT_TRUE(ScanRecordedCopies(db, copies, rowsPerPart).ok());
        for (const std::string& held : {a, b, c, std::string("ABC"), std::string()})
            EXPECT_TRUE(copies.HoldsDigest(held)) << held;
        for (const std::string& not_held : {std::string(32, 'd'), std::string("abc"), std::string(32, 'A')})
            EXPECT_FALSE(copies.HoldsDigest(not_held)) << not_held;
        EXPECT_EQ(copies.folders,
                  (std::unordered_set<std::string>{"/", "/s/", "/s/files/", "/s/files/aa/", "/s/files/aa/aa/",
                                                   "/s/files/bb/", "/s/files/bb/bb/", "/s/files/cc/",
                                                   "/s/files/cc/cc/", "/s/old/"}));
    }
    RecordedCopies none;
    EXPECT_FALSE(ScanRecordedCopies(dir / "missing.db", none).ok());
}

}  // namespace
}  // namespace ark::test
