#include "log/logger.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace ark {
namespace {

using test::ReadFile;
using test::TempDir;

// The file's lines with their timestamps replaced by "T", so expectations can be exact.
std::string Normalised(const std::string& content) {
    static const std::regex stamp(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d: )");
    return std::regex_replace(content, stamp, "T: ");
}

class LoggerTest : public testing::Test {
  protected:
    TempDir dir;
    std::string path = dir / "ARK-20240101.LOG";
    CLogger log;
    void SetUp() override {
        log.SetLogFile(path);
        ASSERT_TRUE(log.StartLogger());
    }
};

TEST_F(LoggerTest, MessagesAreWrittenUpToTheChosenLevelWithCrLf) {
    log.Log(kLogBasic, "basic");
    log.Log(kLogAdvanced, "dropped at level 1");
    log.SetLogLevel(kLogTrace);
    log.Log(kLogAdvanced, "advanced");
    log.Log(kLogTrace, "trace");
    log.Log(4, "above every level");
    log.BlankLine();
    log.Log(kLogBasic, "Grüße 'quoted' = ünicode");
    // Each line is in the file as soon as it is logged: a crash keeps what came before.
    EXPECT_EQ(Normalised(ReadFile(path)),
              "T: basic\r\nT: LogLevel switched to 3\r\nT: advanced\r\nT: trace\r\n \r\n"
              "T: Grüße 'quoted' = ünicode\r\n");
    EXPECT_TRUE(std::regex_match(ReadFile(path).substr(0, 21),
                                 std::regex(R"([0-3]\d/[01]\d/\d{4} [0-2]\d:[0-5]\d:[0-5]\d: )")));
}

// A file name may hold any byte but '/': one with a line break must not forge a line of its own.
TEST_F(LoggerTest, NamesWithControlBytesAreEscapedOthersWrittenAsTheyAre) {
    const struct {
        const char* message;
        const char* written;
    } cases[] = {
        {"FIL: /src/a\\b: c.txt", "FIL: /src/a\\b: c.txt"},  // no control byte: exactly as given
        {"FIL: /src/x\r\nBackup Complete", "FIL: /src/x\\x0d\\nBackup Complete"},
        {"FIL: /src/a\\b\tc", "FIL: /src/a\\\\b\\tc"},  // once escaped, the backslash too
        {"FIL: /src/bad\xff\xfe", "FIL: /src/bad\\xff\\xfe"},
        {"FIL: /src/ü", "FIL: /src/ü"},
    };
    std::string expected;
    for (const auto& c : cases) {
        log.Log(kLogBasic, c.message);
        expected += std::string("T: ") + c.written + "\r\n";
    }
    EXPECT_EQ(Normalised(ReadFile(path)), expected);
}

TEST_F(LoggerTest, LevelSwitchIsLoggedOnlyWhileOpen) {
    log.SetLogLevel(kLogAdvanced);
    log.StopLogger();
    log.SetLogLevel(kLogTrace);
    EXPECT_EQ(log.LogLevel(), kLogTrace);
    log.Log(kLogBasic, "closed");
    log.BlankLine();
    EXPECT_EQ(Normalised(ReadFile(path)), "T: LogLevel switched to 2\r\n");
}

TEST_F(LoggerTest, RestartAppendsToTheSameFile) {
    log.BlankLine();
    log.Log(kLogBasic, "ARK 1.1.3 Started");
    log.StopLogger();
    CLogger second;
    second.SetLogFile(path);
    ASSERT_TRUE(second.StartLogger());
    second.BlankLine();
    second.Log(kLogBasic, "ARK 1.1.3 Started");
    second.StopLogger();
    EXPECT_EQ(Normalised(ReadFile(path)), " \r\nT: ARK 1.1.3 Started\r\n \r\nT: ARK 1.1.3 Started\r\n");
}

TEST_F(LoggerTest, ClearLogDeletesOnlyAClosedLog) {
    log.Log(kLogBasic, "x");
    log.ClearLog();
    EXPECT_TRUE(test::Exists(path));
    log.StopLogger();
    log.ClearLog();
    EXPECT_FALSE(test::Exists(path));
    log.ClearLog();  // nothing left to delete: ignored
}

TEST(Logger, UnopenableFileLeavesTheLogClosedAndDropsMessages) {
    TempDir dir;
    CLogger log;
    EXPECT_FALSE(log.IsOpen());
    log.StopLogger();                               // never started: nothing happens
    log.SetLogFile(dir / "Logs/ARK-20240101.LOG");  // the Logs folder does not exist yet
    EXPECT_FALSE(log.StartLogger());
    EXPECT_FALSE(log.IsOpen());
    log.Log(kLogBasic, "lost");
    log.BlankLine();
    log.SetLogLevel(kLogTrace);
    EXPECT_FALSE(test::Exists(dir / "Logs"));
    EXPECT_EQ(log.LogFile(), dir / "Logs/ARK-20240101.LOG");
}

TEST(Logger, DestroyingAnOpenLogClosesItWithEverythingWritten) {
    TempDir dir;
    {
        CLogger log;
        log.SetLogFile(dir / "a.log");
        ASSERT_TRUE(log.StartLogger());
        log.Log(kLogBasic, "last words");
    }
    EXPECT_EQ(Normalised(ReadFile(dir / "a.log")), "T: last words\r\n");
}

// A job's helper threads log straight into the run log: every line arrives whole, with its own
// line end, none is lost, and each thread's lines keep their order.
TEST_F(LoggerTest, LinesFromManyThreadsArriveWholeInTheirOrderAndNoneIsLost) {
    constexpr int kThreads = 8;
    constexpr int kLines = 400;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([this, t] {
            for (int n = 0; n < kLines; ++n) {
                log.Log(kLogBasic, "thread " + std::to_string(t) + " line " + std::to_string(n));
                if (n % 100 == 0)
                    log.BlankLine();
            }
        });
    for (std::thread& thread : threads)
        thread.join();

    const std::string text = Normalised(ReadFile(path));
    std::vector<int> next(kThreads, 0);
    int blanks = 0;
    static const std::regex shape(R"(T: thread (\d) line (\d+))");
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find("\r\n", at);
        ASSERT_NE(end, std::string::npos) << "a line without its CR LF at " << at;
        const std::string line = text.substr(at, end - at);
        at = end + 2;
        if (line == " ") {
            ++blanks;
            continue;
        }
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << "a torn line: " << line;
        const int t = std::stoi(m[1].str());
        EXPECT_EQ(std::stoi(m[2].str()), next[t]) << line;
        next[t] = std::stoi(m[2].str()) + 1;
    }
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(next[t], kLines) << "thread " << t;
    EXPECT_EQ(blanks, kThreads * (kLines / 100));
}

TEST(Logger, GlobalRunLogIsOneObject) {
    EXPECT_EQ(&RunLog(), &RunLog());
    EXPECT_EQ(RunLog().LogLevel(), kLogBasic);
}

}  // namespace
}  // namespace ark
