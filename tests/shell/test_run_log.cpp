// The start of the run log: a store whose log cannot be opened says so instead of running unrecorded.
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/clock.h"
#include "shell/run_log.h"
#include "shell/store.h"
#include "shell_fixture.h"

namespace ark::test {
namespace {

class RunLogStartTest : public ShellTest {};

TEST_F(RunLogStartTest, ALogThatCannotBeOpenedIsSaidOnStandardError) {
    const std::string store = UseStore();
    ASSERT_TRUE(CreateStoreAt(store).ok());
    const std::string today =
        Store::FromSettings().LogsPath() + "/ARK-" + FormatDateYmd(std::time(nullptr)) + ".LOG";
    const std::string victim = dir_ / "victim.txt";
    std::ofstream(victim) << "mine";
    std::filesystem::create_symlink(victim, today);

    testing::internal::CaptureStderr();
    StartRunLog(ProcessContext());
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(RunLog().IsOpen());
    EXPECT_NE(said.find("cannot write the run log " + today), std::string::npos) << said;
    EXPECT_EQ(ReadFile(victim), "mine");

    // Where there is no store yet there is no log to miss.
    UseStore("absent");
    testing::internal::CaptureStderr();
    StartRunLog(ProcessContext());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace ark::test
