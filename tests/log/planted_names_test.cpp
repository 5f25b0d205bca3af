// The run log and the error report are written only into regular files: a link planted at their
// name is not written through, and a FIFO there neither hangs the program nor receives the text.
#include <gtest/gtest.h>

#include <filesystem>

#include "fifo_guard.h"
#include "log/error_handler.h"
#include "log/logger.h"
#include "platform/ui_ports.h"
#include "test_support.h"

namespace ark {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

TEST(PlantedNames, RunLogLinkedElsewhereIsNotWrittenThrough) {
    TempDir dir;
    WriteFile(dir / "victim.txt", "precious\n");
    std::filesystem::create_symlink(dir / "victim.txt", dir / "ARK-20240101.LOG");
    CLogger log;
    log.SetLogFile(dir / "ARK-20240101.LOG");
    EXPECT_FALSE(log.StartLogger());
    log.Log(kLogBasic, "appended through the link");
    log.StopLogger();
    EXPECT_EQ(ReadFile(dir / "victim.txt"), "precious\n");
    // A dangling link would otherwise create its target.
    std::filesystem::create_symlink(dir / "made-by-the-log", dir / "ARK-20240102.LOG");
    log.SetLogFile(dir / "ARK-20240102.LOG");
    EXPECT_FALSE(log.StartLogger());
    EXPECT_FALSE(test::Exists(dir / "made-by-the-log"));
}

TEST(PlantedNames, RunLogThatIsAFifoIsRefusedWithoutWaiting) {
    TempDir dir;
    const std::string fifo = dir / "ARK-20240101.LOG";
    ASSERT_TRUE(test::MakeFifo(fifo));
    CLogger log;
    log.SetLogFile(fifo);
    bool started = true;
    EXPECT_TRUE(test::FinishesWithoutWaitingOn(fifo, [&] { started = log.StartLogger(); }));
    EXPECT_FALSE(started);
    EXPECT_FALSE(log.IsOpen());
}

class ErrorReportTest : public testing::Test {
  protected:
    ErrorReportTest() : previous_(SetUiPorts(std::make_unique<ScriptedUiPorts>())) {
        handler.SetDisplayMsgOnError(false);
    }
    ~ErrorReportTest() override { SetUiPorts(std::move(previous_)); }
    TempDir dir;
    CErrHandler handler;

  private:
    std::unique_ptr<UiPorts> previous_;
};

TEST_F(ErrorReportTest, ReportNameLinkedElsewhereLeavesTheTargetAlone) {
    WriteFile(dir / "victim.txt", "precious\n");
    std::filesystem::create_symlink(dir / "victim.txt", dir / "ARKERR.LOG");
    handler.SetDestination(dir / "ARKERR.LOG");
    handler.HandleError(5, "Invalid procedure call", 0);
    EXPECT_EQ(ReadFile(dir / "victim.txt"), "precious\n");
    // The report took the link's place as a file of its own.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(dir / "ARKERR.LOG")));
    EXPECT_NE(ReadFile(dir / "ARKERR.LOG").find("Invalid procedure call"), std::string::npos);
}

TEST_F(ErrorReportTest, ReportNameThatIsAFifoDoesNotHang) {
    const std::string fifo = dir / "ARKERR.LOG";
    ASSERT_TRUE(test::MakeFifo(fifo));
    handler.SetDestination(fifo);
    EXPECT_TRUE(
        test::FinishesWithoutWaitingOn(fifo, [&] { handler.HandleError(5, "Invalid procedure call", 0); }));
    EXPECT_NE(ReadFile(fifo).find("Invalid procedure call"), std::string::npos);
}

}  // namespace
}  // namespace ark
