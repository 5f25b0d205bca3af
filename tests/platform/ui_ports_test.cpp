/*
 * Checks the replaceable layer behind message boxes, folder pickers, opening of documents and
 * beeps. The headless version writes boxes to standard error and gives the default answer; the
 * scripted one records calls and answers from queues filled beforehand. SetUiPorts swaps the
 * installed object and hands back the previous one, and shorthands such as MsgBox go to whichever
 * is installed, so a test that installs its own has to restore the default.
 */
#include "platform/ui_ports.h"

#include <gtest/gtest.h>

namespace ark {
namespace {

TEST(UiPorts, DefaultAnswerChangesNothing) {
    struct Case {
        int style;
        int answer;
    };
    // The default is the answer that declines: Cancel where the box offers it, otherwise No, and
    // OK only when it is the sole button. Icon bits such as kCritical are combined with the button
    // bits and must not change the result.
    const Case cases[] = {
        {kOkOnly, kAnswerOk},
        {kOkOnly | kCritical, kAnswerOk},
        {kOkCancel, kAnswerCancel},
        {kOkCancel | kExclamation, kAnswerCancel},
        {kYesNo, kAnswerNo},
        {kYesNo | kQuestion, kAnswerNo},
        {3 /* Yes/No/Cancel */, kAnswerCancel},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DefaultAnswer(c.style), c.answer) << c.style;
}

TEST(UiPorts, HeadlessBoxWritesTitleAndTextToStandardErrorAndNeverWaits) {
    HeadlessUiPorts ports;
    testing::internal::CaptureStderr();
    const int yesNo =
        ports.MsgBox("Delete the run?\r\nIt cannot be undone.", kYesNo | kQuestion, "ARK - Hoardwell");
    const int ok = ports.MsgBox("Done", kOkOnly, "ARK");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(yesNo, kAnswerNo);
    EXPECT_EQ(ok, kAnswerOk);
    // The prompt passes through unchanged, its CR LF included; the title goes in front and one
    // newline ends each box.
    EXPECT_EQ(err, "ARK - Hoardwell: Delete the run?\r\nIt cannot be undone.\nARK: Done\n");
    EXPECT_EQ(ports.BrowseForFolder("Pick"), "");
    EXPECT_FALSE(ports.ShellOpen("https://example.org", "open", ""));
}

TEST(UiPorts, ScriptedPortsRecordCallsAndAnswerFromTheirQueues) {
    ScriptedUiPorts ports;
    ports.answers = {kAnswerYes};
    ports.folders = {"/chosen"};
    EXPECT_EQ(ports.MsgBox("first", kYesNo, "T1"), kAnswerYes);
    EXPECT_EQ(ports.MsgBox("second", kYesNo, "T2"), kAnswerNo);  // queue empty: the default
    ASSERT_EQ(ports.boxes.size(), 2u);
    EXPECT_EQ(ports.boxes[1].prompt, "second");
    EXPECT_EQ(ports.boxes[1].style, kYesNo);
    EXPECT_EQ(ports.boxes[1].title, "T2");
    EXPECT_EQ(ports.BrowseForFolder("Where?"), "/chosen");
    EXPECT_EQ(ports.BrowseForFolder("Again?"), "");
    EXPECT_EQ(ports.browseTitles, (std::vector<std::string>{"Where?", "Again?"}));
    ports.shellOpenResult = false;
    EXPECT_FALSE(ports.ShellOpen("manual.pdf", "open", "/opt"));
    ASSERT_EQ(ports.opens.size(), 1u);
    EXPECT_EQ(ports.opens[0].folder, "/opt");
}

TEST(UiPorts, InstalledPortsServeTheShorthandsUntilReplaced) {
    auto scripted = std::make_unique<ScriptedUiPorts>();
    // Taken before the move, because ownership then passes to SetUiPorts. The pointer stays valid
    // to the end of the test, as the object comes back into a local owner below.
    ScriptedUiPorts* seen = scripted.get();
    scripted->answers = {kAnswerOk};
    EXPECT_EQ(SetUiPorts(std::move(scripted)), nullptr);  // the headless default was in use
    EXPECT_EQ(MsgBox("text", kOkCancel, "title"), kAnswerOk);
    Ui().Beep();
    EXPECT_EQ(seen->beeps, 1);
    ASSERT_EQ(seen->boxes.size(), 1u);

    // Null installs the headless version again, so the shorthands still have an object to call.
    auto back = SetUiPorts(nullptr);
    EXPECT_EQ(back.get(), seen);
    EXPECT_NE(dynamic_cast<HeadlessUiPorts*>(&Ui()), nullptr);
}

}  // namespace
}  // namespace ark
