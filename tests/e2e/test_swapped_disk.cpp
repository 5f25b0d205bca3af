// The source's disk plugged in again at another device node, and another disk mounted in its place,
// on real file systems (ext4 and vfat images on loop devices): the first is a normal night, the
// second a suspect change that keeps the good runs until it is accepted. Needs root and loop
// devices; skipped without them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "catalogue/text_rules.h"
#include "catalogue_rows.h"
#include "make_store.h"
#include "run_ark.h"
#include "test_support.h"

namespace ark::test {
namespace {

namespace fs = std::filesystem;

// The output of a shell command line, or nothing when it failed.
bool Shell(const std::string& command, std::string* output = nullptr) {
    std::FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe)
        return false;
    std::string text;
    char buffer[256];
    while (std::fgets(buffer, sizeof(buffer), pipe))
        text += buffer;
    const int status = ::pclose(pipe);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    if (output)
        *output = text;
    return status == 0;
}

// Loop devices attached and one mount point, all undone when the test ends (also when it fails).
class LoopDisks {
  public:
    explicit LoopDisks(std::string mountPoint) : mountPoint_(std::move(mountPoint)) {
        fs::create_directories(mountPoint_);
    }
    ~LoopDisks() {
        Unmount();
        for (const std::string& device : devices_)
            Shell("losetup -d " + device);
    }
    LoopDisks(const LoopDisks&) = delete;
    LoopDisks& operator=(const LoopDisks&) = delete;

    // Attaches `image` to a free loop device and answers it (empty on failure). A device that is
    // still attached is never handed out again, so an image attached twice gets another node.
    std::string Attach(const std::string& image) {
        std::string device;
        if (!Shell("losetup -f --show " + image, &device) || device.empty())
            return {};
        devices_.push_back(device);
        return device;
    }
    bool Mount(const std::string& device) {
        mounted_ = Shell("mount " + device + " " + mountPoint_);
        return mounted_;
    }
    void Unmount() {
        if (mounted_ && !Shell("umount " + mountPoint_))
            Shell("umount -l " + mountPoint_);
        mounted_ = false;
    }

  private:
    std::string mountPoint_;
    std::vector<std::string> devices_;
    bool mounted_ = false;
};

// A kind of file system: its mkfs command lines (without the image), which must give two different
// file systems, and the image size it needs.
struct FileSystemKind {
    const char* name;
    const char* first;
    const char* second;
    const char* size;
};

class SwappedDisk : public ::testing::TestWithParam<FileSystemKind> {
  protected:
    void SetUp() override {
        if (::geteuid() != 0 || !fs::exists("/dev/loop-control"))
            GTEST_SKIP() << "needs root and loop devices";
        const std::string mkfs = GetParam().first;
        for (const std::string& tool :
             {std::string("losetup"), std::string("mount"), mkfs.substr(0, mkfs.find(' '))})
            if (!Shell("command -v " + tool))
                GTEST_SKIP() << "needs " << tool;
        WriteFile(registry,
                  "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvan\\ARK\\Settings]\r\nBackupPath=" + store + "\r\n");
        MakeStoreThroughEngine(registry, errorReport);
        QueryRows(Db(), "INSERT INTO Sources (source) VALUES (" + SqlText(source) + ")");
        QueryRows(Db(), "INSERT INTO Setup (key, value) VALUES ('MaxBackups', '1')");
    }

    std::string Db() const { return store + "/db/Backup.db"; }

    // A sparse image made with the mkfs command line `mkfs`.
    std::string MakeImage(const std::string& name, const std::string& mkfs) {
        const std::string image = dir / name;
        if (!Shell(std::string("truncate -s ") + GetParam().size + " " + image) || !Shell(mkfs + " " + image))
            return {};
        return image;
    }

    // `ark backup` as a timer starts it; its exit status, its output in `output`.
    int Backup(std::string* output = nullptr) { return Program(ARK_BINARY, {"backup"}, output); }
    int Ctl(const std::vector<std::string>& args, std::string* output = nullptr) {
        std::vector<std::string> all{"--store", store};
        all.insert(all.end(), args.begin(), args.end());
        return Program(ARKCTL_BINARY, all, output);
    }
    int Program(const std::string& program, const std::vector<std::string>& args, std::string* output) {
        const std::string out = dir / "program.out";
        fs::remove(out);
        const int status =
            RunArk(program, {.args = args,
                             .env = {"ARK_REGISTRY=" + registry, "ARK_ERROR_REPORT=" + errorReport},
                             .dropPrefixes = {"ARK_"},
                             .outPath = out});
        if (output)
            *output = ReadFile(out);
        return status;
    }
    std::vector<std::string> Runs() const {
        return QueryColumn(Db(), "SELECT bid FROM Backups ORDER BY bid");
    }
    std::string RunLogs() const {
        std::string text;
        for (const auto& entry : fs::directory_iterator(store + "/Logs"))
            text += ReadFile(entry.path().string());
        return text;
    }
    static dev_t DeviceOf(const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
    }

    TempDir dir;
    const std::string store = dir / "store";
    const std::string registry = dir / "registry.ini";
    const std::string errorReport = dir / "ARKERR.LOG";
    const std::string mountPoint = dir / "disk";
    const std::string source = mountPoint + "/data";
    // Declared after the folder, so that it is unmounted before the folder is removed.
    LoopDisks disks{mountPoint};
};

TEST_P(SwappedDisk, ReplugIsANormalNightAnotherDiskKeepsTheGoodRuns) {
    const FileSystemKind kind = GetParam();
    const std::string own = MakeImage("own.img", kind.first);
    const std::string other = MakeImage("other.img", kind.second);
    ASSERT_FALSE(own.empty());
    ASSERT_FALSE(other.empty());
    const std::string first = disks.Attach(own);
    if (first.empty() || !disks.Mount(first))
        GTEST_SKIP() << "no " << kind.name << " on loop devices here";
    for (int i = 0; i < 30; ++i)
        WriteFile(source + "/file" + std::to_string(i), "the content of file " + std::to_string(i));
    std::string out;
    ASSERT_EQ(Backup(&out), 0) << out;
    const std::vector<std::string> good = QueryColumn(Db(), "SELECT md5 FROM Files");
    ASSERT_EQ(good.size(), 30u);
    const dev_t firstDevice = DeviceOf(mountPoint);

    // Plugged in again at another node, with a few files added and one gone: a normal night.
    disks.Unmount();
    const std::string second = disks.Attach(own);
    ASSERT_FALSE(second.empty());
    ASSERT_NE(second, first);
    ASSERT_TRUE(disks.Mount(second));
    ASSERT_NE(DeviceOf(mountPoint), firstDevice);
    WriteFile(source + "/new", "a file of today");
    fs::remove(source + "/file0");
    ASSERT_EQ(Backup(&out), 0) << out;
    const std::vector<std::string> lastGood = Runs();
    ASSERT_EQ(lastGood.size(), 1u);

    // Another disk in its place, holding a folder of the same name with the same files: the run is
    // recorded, suspect, and the good run stays beside it through the purge and a compaction.
    disks.Unmount();
    const std::string third = disks.Attach(other);
    ASSERT_TRUE(disks.Mount(third));
    for (int i = 1; i < 30; ++i)
        WriteFile(source + "/file" + std::to_string(i), "the content of file " + std::to_string(i));
    WriteFile(source + "/new", "a file of today");
    EXPECT_EQ(Backup(&out), 3) << out;
    EXPECT_EQ(Backup(&out), 3) << out;
    EXPECT_NE(RunLogs().find("Suspect change of " + source +
                             ": it lies on another file system than at its last good backup: "),
              std::string::npos);
    EXPECT_EQ(Ctl({"compact"}, &out), 0) << out;
    std::vector<std::string> runs = Runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0], lastGood[0]);
    for (const std::string& md5 : QueryColumn(Db(), "SELECT md5 FROM Files WHERE bid = " + lastGood[0]))
        EXPECT_TRUE(
            fs::exists(store + "/Files/" + md5.substr(0, 2) + "/" + md5.substr(2, 2) + "/" + md5 + ".ARK"))
            << md5;

    // The listing tells the suspect run from the good one.
    EXPECT_EQ(Ctl({"runs"}, &out), 0) << out;
    const auto lineOf = [&out](const std::string& bid) {
        const std::size_t at = out.find("\n" + std::string(6 - bid.size(), ' ') + bid + "  ");
        return at == std::string::npos ? std::string() : out.substr(at + 1, out.find('\n', at + 1) - at - 1);
    };
    ASSERT_FALSE(lineOf(runs[0]).empty()) << out;
    EXPECT_EQ(lineOf(runs[0]).find("(suspect)"), std::string::npos) << out;
    EXPECT_NE(lineOf(runs[1]).find("(suspect)"), std::string::npos) << out;
    // arkctl says how to accept it; accepted, the new disk is the source and the limit counts again.
    EXPECT_EQ(Ctl({"backup"}, &out), 3);
    EXPECT_NE(out.find("arkctl backup --accept-change " + source), std::string::npos) << out;
    EXPECT_EQ(Ctl({"backup", "--accept-change", source}, &out), 0) << out;
    runs = Runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(Backup(&out), 0) << out;
}

// XFS, FAT and exFAT build f_fsid from the device number: only their UUIDs say which disk it is.
INSTANTIATE_TEST_SUITE_P(
    FileSystems, SwappedDisk,
    ::testing::Values(FileSystemKind{"ext4", "mkfs.ext4 -q -F", "mkfs.ext4 -q -F", "32M"},
                      FileSystemKind{"xfs", "mkfs.xfs -q -f", "mkfs.xfs -q -f", "320M"},
                      FileSystemKind{"vfat", "mkfs.vfat -i 1234ABCD", "mkfs.vfat -i 5678EF01", "32M"}),
    [](const ::testing::TestParamInfo<FileSystemKind>& info) { return info.param.name; });

}  // namespace
}  // namespace ark::test
