// A tree backed up by the built program (`ark backup`, as cron starts it), then every file of the run
// restored below another folder through the restore engine, walking the run as the contents tree
// does (its folders, then each folder's files), and compared byte for byte with its source.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "catalogue/ado_sqlite.h"
#include "catalogue/text_rules.h"
#include "log/error_handler.h"
#include "make_store.h"
#include "platform/ui_ports.h"
#include "restore/restore.h"
#include "run_ark.h"
#include "test_support.h"

namespace ark::test {
namespace {

namespace fs = std::filesystem;

// Runs the built program with one word, without a display, on our registry; its exit status.
int RunArk(const std::string& word, const std::string& registry, const std::string& report,
           const std::string& out) {
    return test::RunArk(
        ARK_BINARY,
        {.args = {word}, .env = {"ARK_REGISTRY=" + registry, "ARK_ERROR_REPORT=" + report}, .outPath = out});
}

std::string RandomBytes(std::size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(gen() & 0xff);
    return bytes;
}

TEST(RestoreE2E, BackedUpTreeRestoresByteForByteBelowAnotherFolder) {
    TempDir dir;
    const std::string store = dir / "store", registry = dir / "registry.ini", report = dir / "ARKERR.LOG";
    WriteFile(registry,
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvan\\ARK\\Settings]\r\nBackupPath=" + store + "\r\n");
    ScopedEnv registryEnv("ARK_REGISTRY", registry);
    ScopedEnv reportEnv("ARK_ERROR_REPORT", report);
    auto ports = std::make_unique<ScriptedUiPorts>();
    ScriptedUiPorts* ui = ports.get();
    auto previousPorts = SetUiPorts(std::move(ports));

    const std::string source = dir / "home/Bob's stuff";
    const std::map<std::string, std::string> files = {
        {"notes.txt", "plain text\r\n"},
        {"Ünïcode ß/日本語.bin", RandomBytes(300000, 1)},
        {"a b/c d/it's deep.dat", RandomBytes(8192 * 3, 2)},
        {"a b/c d/copy of it.dat", RandomBytes(8192 * 3, 2)},  // the same content under another name
        {"a b/big.raw", RandomBytes(3 * 1024 * 1024 + 17, 3)},
    };
    for (const auto& [relative, content] : files)
        WriteFile(source + "/" + relative, content);

    const std::string out = dir / "ark.out";
    MakeStoreThroughEngine(registry, report);
    {
        ADOSQLite db;
        ASSERT_TRUE(db.Connect(Store::FromSettings().CataloguePath()));
        db.SetAction(kActionRaw);
        const Status added = db.Exec("INSERT INTO Sources (source) VALUES (" + SqlText(source) + ")");
        ASSERT_TRUE(added) << added.message();
    }
    ASSERT_EQ(RunArk("backup", registry, report, out), 0) << ReadFile(out);

    RunList runs;
    std::string error;
    ASSERT_TRUE(LoadRunList(Store::FromSettings(), runs, error)) << error;
    ASSERT_EQ(runs.runs.size(), 1u) << ReadFile(out);
    const std::int32_t bid = runs.runs[0].bid;

    const RunFolders folders = LoadRunFolders(Store::FromSettings(), bid);
    EXPECT_EQ(folders.source, source);
    const std::string target = dir / "restored";
    int restored = 0;
    for (const std::string& folder : folders.paths) {
        std::vector<FileNode> nodes;
        ASSERT_TRUE(LoadFolderFiles(Store::FromSettings(), bid, folder, nodes, error)) << error;
        for (const FileNode& node : nodes) {
            EXPECT_EQ(RestoreFile(ProcessContext(), bid, node.key, target, true), RestoreResult::Restored)
                << node.key;
            ++restored;
        }
    }
    EXPECT_EQ(restored, static_cast<int>(files.size()));
    for (const auto& [relative, content] : files) {
        const std::string path = target + "/" + relative;
        ASSERT_TRUE(Exists(path)) << path;
        EXPECT_TRUE(ReadFile(path) == content) << path << " differs from its source";
    }
    // Nothing but the restored files was written below the target.
    int written = 0;
    for (const auto& entry : fs::recursive_directory_iterator(target))
        written += entry.is_regular_file();
    EXPECT_EQ(written, static_cast<int>(files.size()));
    EXPECT_TRUE(ui->boxes.empty());
    SetUiPorts(std::move(previousPorts));
}

}  // namespace
}  // namespace ark::test
