// `ark backup` as cron or ssh starts it: a separate process with no display, a registry stand-in
// and a store in a temporary folder, checked through the store's files, its catalogue and its log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/text_rules.h"
#include "catalogue_rows.h"
#include "run_ark.h"
#include "shell/store.h"
#include "test_support.h"

namespace ark::test {
namespace {

namespace fs = std::filesystem;

std::string Md5Hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < size; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// A store, a registry stand-in naming it and an error-report path, all inside one TempDir.
class BackupE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        store = dir / "store";
        registry = dir / "registry.ini";
        errorReport = dir / "ARKERR.LOG";
        WriteFile(registry,
                  "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvan\\ARK\\Settings]\r\nBackupPath=" + store + "\r\n");
    }

    std::string DbPath() const { return store + "/db/Backup.db"; }

    // Runs the built program with `word` as in a crontab: no display, our registry and report.
    int RunArk(const std::string& word) {
        const int status =
            test::RunArk(ARK_BINARY, {.args = {word},
                                      .env = {"ARK_REGISTRY=" + registry, "ARK_ERROR_REPORT=" + errorReport},
                                      .outPath = dir / "ark.out"});
        if (status < 0)
            ADD_FAILURE() << "output:\n" << ReadFile(dir / "ark.out");
        return status;
    }

    // A store with its catalogue, made as a person makes one (an unattended run never creates a
    // store), and the given folders in Sources.
    void MakeStore(const std::vector<std::string>& sources) {
        const Status made = CreateStoreAt(store);
        ASSERT_TRUE(made.ok()) << made.message();
        ASSERT_TRUE(Exists(DbPath()));
        for (const auto& s : sources)
            QueryRows(DbPath(), "INSERT INTO Sources (source) VALUES (" + SqlText(s) + ")");
    }

    // Every run log of the store, oldest name first, as one text.
    std::string LogText() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(store + "/Logs"))
            names.insert(e.path().string());
        std::string text;
        for (const auto& n : names)
            text += ReadFile(n);
        return text;
    }

    // Stored file path -> content, for everything below Files.
    std::map<std::string, std::string> StoredFiles() const {
        std::map<std::string, std::string> files;
        for (const auto& e : fs::recursive_directory_iterator(store + "/Files"))
            if (e.is_regular_file())
                files[e.path().string()] = ReadFile(e.path().string());
        return files;
    }

    std::string StoredPlace(const std::string& content) const {
        const std::string md5 = Md5Hex(content);
        return store + "/Files/" + md5.substr(0, 2) + "/" + md5.substr(2, 2) + "/" + md5 + ".ARK";
    }

    TempDir dir;
    std::string store, registry, errorReport;
};

// The three sources of the main scenario; "shared" has the same content in all three, and B holds
// it twice.
struct Tree {
    std::string a, b, c;
    std::map<std::string, std::string> files;  // full path -> content
};

Tree MakeTree(const TempDir& dir) {
    Tree t{dir / "src/Alpha", dir / "src/Beta", dir / "src/Gamma's", {}};
    auto add = [&](const std::string& path, const std::string& content) {
        WriteFile(path, content);
        t.files[path] = content;
    };
    add(t.a + "/notes.txt", "alpha notes\n");
    add(t.a + "/deep/er/photo.jpg", std::string(300000, '\x7f') + "alpha photo");
    add(t.a + "/shared.bin", "the shared content");
    add(t.b + "/report.doc", "beta report");
    add(t.b + "/copy/shared.bin", "the shared content");
    add(t.b + "/shared again.bin", "the shared content");
    add(t.c + "/only one.txt", "gamma's only file");
    add(t.c + "/sub/shared.bin", "the shared content");
    return t;
}

// Lines of the log after their "dd/mm/yyyy hh:mm:ss: " prefix.
std::vector<std::string> Messages(const std::string& log) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = log.find("\r\n", start)) != std::string::npos; start = end + 2) {
        const std::string line = log.substr(start, end - start);
        out.push_back(line.size() > 21 && line.compare(19, 2, ": ") == 0 ? line.substr(21) : line);
    }
    return out;
}

// The value logged after `label` for each occurrence, in order.
std::vector<std::string> Values(const std::vector<std::string>& messages, const std::string& label) {
    std::vector<std::string> out;
    for (const auto& m : messages)
        if (m.rfind(label, 0) == 0)
            out.push_back(m.substr(label.size()));
    return out;
}

bool Has(const std::vector<std::string>& messages, const std::string& text) {
    return std::find(messages.begin(), messages.end(), text) != messages.end();
}

TEST_F(BackupE2E, BacksUpEverySourceThenCopiesNothingTheSecondTime) {
    const Tree t = MakeTree(dir);
    MakeStore({t.a, t.b, t.c});

    ASSERT_EQ(RunArk("backup"), 0) << ReadFile(dir / "ark.out");

    // The store: one stored file per distinct content, under its digest, holding that content.
    std::map<std::string, std::string> expected;
    for (const auto& [path, content] : t.files)
        expected[StoredPlace(content)] = content;
    const auto stored = StoredFiles();
    EXPECT_EQ(stored, expected);

    // The catalogue: one run per source in list order, one row per file with its digest, paths and size.
    const Rows runs = QueryRows(DbPath(), "SELECT bid, source FROM Backups ORDER BY bid");
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0][1], t.a);
    EXPECT_EQ(runs[1][1], t.b);
    EXPECT_EQ(runs[2][1], t.c);
    const Rows files = QueryRows(DbPath(),
                                 "SELECT b.source, f.file, f.path, f.md5, f.backup, f.size FROM Files f "
                                 "JOIN Backups b ON b.bid = f.bid ORDER BY f.file");
    ASSERT_EQ(files.size(), t.files.size());
    for (const auto& row : files) {
        ASSERT_TRUE(t.files.count(row[1])) << row[1];
        const std::string& content = t.files.at(row[1]);
        EXPECT_EQ(row[1].rfind(row[0] + "/", 0), 0u) << row[1] << " recorded under " << row[0];
        EXPECT_EQ(row[2], fs::path(row[1]).parent_path().string() + "/");
        EXPECT_EQ(row[3], Md5Hex(content));
        EXPECT_EQ(row[4], StoredPlace(content));
        EXPECT_EQ(row[5], std::to_string(content.size()));
    }
    const Rows paths = QueryRows(DbPath(),
                                 "SELECT p.path FROM Paths p JOIN Backups b ON b.bid = p.bid "
                                 "WHERE b.source = " +
                                     SqlText(t.a) + " ORDER BY p.path");
    std::vector<std::string> aPaths;
    for (const auto& r : paths)
        aPaths.push_back(r[0]);
    EXPECT_EQ(aPaths, (std::vector<std::string>{t.a + "/", t.a + "/deep/", t.a + "/deep/er/"}));

    // The log: the command's lines around one run per source, then the unattended end.
    const auto log = LogText();
    for (std::size_t at = 0; (at = log.find('\n', at)) != std::string::npos; ++at)
        ASSERT_TRUE(at > 0 && log[at - 1] == '\r') << "a line of the log does not end in CR LF";
    auto m = Messages(log);
    std::vector<std::string> order;
    for (const auto& line : m)
        if (line == "Backup started" || line.rfind("Source: ", 0) == 0 ||
            line.rfind("Backup Complete. ", 0) == 0 || line == "Backup complete" ||
            line == "Unattended backup complete" || line == "Exiting ARK")
            order.push_back(line.rfind("Backup Complete. ", 0) == 0 ? "Backup Complete. " : line);
    EXPECT_EQ(order, (std::vector<std::string>{"Backup started", "Source: " + t.a, "Source: " + t.b,
                                               "Source: " + t.c, "Backup Complete. ", "Backup complete",
                                               "Unattended backup complete", "Exiting ARK"}));
    EXPECT_EQ(Values(m, "Total Files : "), (std::vector<std::string>{"3", "3", "2"}));
    EXPECT_EQ(Values(m, "Fil not copd: "), (std::vector<std::string>{"", "2", "1"}));
    const auto closing = Values(m, "Backup Complete. ");
    ASSERT_EQ(closing.size(), 1u);
    EXPECT_TRUE(closing[0].rfind("MB in 00:00:", 0) == 0) << closing[0];
    EXPECT_FALSE(Exists(errorReport)) << ReadFile(errorReport);

    // The second run stores nothing new and counts every file as already stored.
    ASSERT_EQ(RunArk("backup"), 0) << ReadFile(dir / "ark.out");
    EXPECT_EQ(StoredFiles(), stored);
    EXPECT_EQ(QueryRows(DbPath(), "SELECT bid FROM Backups").size(), 6u);
    EXPECT_EQ(QueryRows(DbPath(), "SELECT fid FROM Files").size(), 2 * t.files.size());
    m = Messages(LogText());
    EXPECT_EQ(Values(m, "Total Files : "), (std::vector<std::string>{"3", "3", "2", "3", "3", "2"}));
    EXPECT_EQ(Values(m, "Fil not copd: "), (std::vector<std::string>{"", "2", "1", "3", "3", "2"}));
}

TEST_F(BackupE2E, LimitOfTwoKeepsTheTwoNewestRunsOfEachSource) {
    const Tree t = MakeTree(dir);
    MakeStore({t.a, t.b, t.c});
    QueryRows(DbPath(), "INSERT INTO Setup (key, value) VALUES ('MaxBackups', '2')");

    for (int run = 0; run < 3; ++run)
        ASSERT_EQ(RunArk("backup"), 0) << ReadFile(dir / "ark.out");

    const Rows runs = QueryRows(DbPath(), "SELECT bid, source FROM Backups ORDER BY bid");
    std::map<std::string, std::vector<std::string>> bySource;
    for (const auto& r : runs)
        bySource[r[1]].push_back(r[0]);
    EXPECT_EQ(bySource[t.a], (std::vector<std::string>{"4", "7"}));
    EXPECT_EQ(bySource[t.b], (std::vector<std::string>{"5", "8"}));
    EXPECT_EQ(bySource[t.c], (std::vector<std::string>{"6", "9"}));
    EXPECT_EQ(runs.size(), 6u);
    // Today still has runs, so today's log stays.
    EXPECT_FALSE(LogText().empty());
}

TEST_F(BackupE2E, MissingSourceIsLoggedAndTheNextSourceStillRuns) {
    const Tree t = MakeTree(dir);
    const std::string gone = dir / "src/Gone";
    MakeStore({t.a, gone, t.c});

    ASSERT_EQ(RunArk("backup"), 0) << ReadFile(dir / "ark.out");

    const Rows runs = QueryRows(DbPath(), "SELECT source FROM Backups ORDER BY bid");
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0][0], t.a);
    EXPECT_EQ(runs[1][0], t.c);
    const auto m = Messages(LogText());
    EXPECT_TRUE(Has(m, gone + " not accessible. Skipping"));
    EXPECT_TRUE(Has(m, "Source: " + t.c));
    EXPECT_EQ(Values(m, "Backup Complete. ").size(), 1u);
}

TEST_F(BackupE2E, UnreachableStoreEndsWithAFailureStatus) {
    // The store's volume is absent: neither the store nor its parent folder exists.
    store = dir / "unplugged/drive/ARK";
    WriteFile(registry,
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvan\\ARK\\Settings]\r\nBackupPath=" + store + "\r\n");

    EXPECT_NE(RunArk("backup"), 0);
    EXPECT_FALSE(Exists(dir / "unplugged"));
}

}  // namespace
}  // namespace ark::test
