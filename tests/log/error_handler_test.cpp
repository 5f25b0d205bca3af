/*
 * Drives CErrHandler through failures, pushes, pops, traces and notices, and checks what comes
 * out: the report file, the message boxes, the captured failure and the trace. The fixture gives
 * each test its own folder, scripted UI ports and handler, with the report path and presenter set
 * before the test body runs. A failure goes from HandleError to the subscribers' before-event,
 * then to the report and the presenter, then to the after-event, and a cancel in the before-event
 * ends it there. The procedure stack belongs to the calling thread, while the captured failure and
 * the report are shared by the threads. ProcScope is tested apart, on the process-wide handler.
 */
#include "log/error_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui_ports.h"
#include "platform/version.h"
#include "test_support.h"

namespace ark {
namespace {

using test::ReadFile;
using test::TempDir;

// Any number: these failures are made up by the tests.
constexpr std::int32_t kFailureNumber = 5;

// Installs scripted ports for a test and puts the previous ones back.
class ScriptedUi {
  public:
    ScriptedUi() {
        auto ports = std::make_unique<ScriptedUiPorts>();
        // Taken before the move below: afterwards the installed ports own the object, and this
        // plain pointer is how a test still reaches its recorded boxes and beeps.
        ports_ = ports.get();
        previous_ = SetUiPorts(std::move(ports));
    }
    // Putting the previous ports back also takes out the scripted ones, so ports_ must not be used
    // after this.
    ~ScriptedUi() { SetUiPorts(std::move(previous_)); }
    ScriptedUiPorts* operator->() { return ports_; }

  private:
    // Not owned; it points at the ports handed to SetUiPorts and is good while they stay
    // installed.
    ScriptedUiPorts* ports_;
    std::unique_ptr<UiPorts> previous_;
};

class ErrHandlerTest : public testing::Test {
  protected:
    TempDir dir;
    ScriptedUi ui;
    CErrHandler handler;
    // Built from dir, so dir has to stay declared above it: members are initialized in declaration
    // order.
    std::string report = dir / "ARKERR.LOG";
    void SetUp() override {
        // The handler gets the path by this call, so a test that changes report must call
        // SetDestination again.
        handler.SetDestination(report);
        handler.SetPresenter(BoxThroughPorts);
    }

    // Shows a failure through the scripted ports as the window's presenter does.
    static void BoxThroughPorts(const std::string& text, const std::string& title, bool critical) {
        // The beep belongs to critical messages alone, which lets tests count beeps to tell an
        // error box from a plain one.
        if (critical)
            Ui().Beep();
        MsgBox(text, critical ? kCritical | kOkOnly : kOkOnly, title);
    }

    // The report with its timestamp replaced by "T".
    std::string Report() const {
        // The pattern takes two-digit day and month fields, a four-digit year and a time to the
        // second; a report stamped in another form keeps its time and fails the exact comparisons.
        return std::regex_replace(ReadFile(report), std::regex(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d)"), "T");
    }
};

// The extra block a report ends with while expanded info is on. Folder and program path are read
// at run time, but the title, company and version 1.1.3 are written out, so a change of any of
// them has to be made here too.
std::string ExpandedBlock() {
    return "\r\nAdditional Information\r\n----------------------\r\n"
           "Current Directory: " +
           std::filesystem::current_path().string() +
           "\r\nApp Title: ARK\r\nApp CompanyName: Corvan\r\nApp Major: 1\r\nApp Minor: 1\r\n"
           "App Revision: 3\r\nApp Path: " +
           ProgramFolder() + "\r\nApp ProductName: ARK\r\n";
}

TEST_F(ErrHandlerTest, ReportAndMessageNameTheFailingProcedureAndTheStack) {
    handler.SetAppTitle("Hoardwell");
    handler.Push("A");
    handler.Push("B");
    handler.SetCurrentOperation("AddBackupRecord");
    handler.HandleError(10001, "Disk full", 0);

    // The whole text is compared, so spacing and line ends count. The stack is numbered from 01
    // with two spaces of indent per level: A at level 1 gets two, B at level 2 gets four.
    EXPECT_EQ(Report(),
              "Hoardwell Application Error Information\r\n"
              "====================================\r\n"
              "Current Time   : T\r\n"
              "Error String   : Disk full\r\n"
              "Error Number   : 10001\r\n"
              "Error Line     : 0\r\n"
              "Error Procedure: B\r\n"
              "\r\n"
              "Procedure Stack\r\n"
              "---------------\r\n"
              "01  A\r\n"
              "02    B\r\n"
              "\r\n"
              "Current Operation: AddBackupRecord\r\n" +
                  ExpandedBlock());
    ASSERT_EQ(ui->boxes.size(), 1u);
    EXPECT_EQ(ui->boxes[0].prompt,
              "The following error has occurred in procedure: \r\nB on line 0\r\nError (10001) Disk full\r\n"
              "Current Operation: AddBackupRecord");
    EXPECT_EQ(ui->boxes[0].style, kCritical | kOkOnly);
    EXPECT_EQ(ui->boxes[0].title, "Hoardwell");
    EXPECT_EQ(ui->beeps, 1);
    // The failing procedure is the top of the stack at the time of the failure, here B, pushed
    // last.
    EXPECT_EQ(handler.ErrProcedure(), "B");
    EXPECT_EQ(handler.Depth(), 2);  // the failing procedures pop themselves
}

TEST_F(ErrHandlerTest, WithoutOperationOrExpandedInfoTheReportEndsAfterTheStack) {
    // Both optional parts are absent here: no operation was set, and the expanded block is
    // switched off.
    handler.SetIncludeExpandedInfo(false);
    handler.HandleError(-5, "Bad thing", 42);
    // Empty title: the application's own. Empty stack: the block is one empty line.
    EXPECT_EQ(handler.AppTitle(), "ARK");
    // The number is signed and the line is printed as given; with nothing on the stack the
    // procedure field stays empty but its label is still written.
    EXPECT_EQ(Report(),
              "ARK Application Error Information\r\n====================================\r\n"
              "Current Time   : T\r\nError String   : Bad thing\r\nError Number   : -5\r\n"
              "Error Line     : 42\r\nError Procedure: \r\n\r\nProcedure Stack\r\n---------------\r\n\r\n");
    ASSERT_EQ(ui->boxes.size(), 1u);
    EXPECT_EQ(ui->boxes[0].prompt,
              "The following error has occurred in procedure: \r\n on line 42\r\nError (-5) Bad thing");
    EXPECT_EQ(ui->boxes[0].title, "ARK");
}

TEST_F(ErrHandlerTest, SecondFailureReplacesTheReport) {
    handler.SetIncludeExpandedInfo(false);
    // Longer than the second failure on purpose: if the file were overwritten without being cut, a
    // tail of x characters would remain and the search for "xxx" below would find it.
    handler.HandleError(1, std::string(300, 'x') + " a much longer first description");
    handler.HandleError(2, "short");
    const std::string text = Report();
    EXPECT_NE(text.find("Error String   : short\r\n"), std::string::npos);
    EXPECT_EQ(text.find("xxx"), std::string::npos);
    EXPECT_EQ(text.find("Error Number   : 1\r\n"), std::string::npos);
    EXPECT_EQ(handler.ErrNumber(), 2);
}

TEST_F(ErrHandlerTest, ErrorStringKeepsTheFirst255Characters) {
    handler.SetIncludeExpandedInfo(false);
    // 254 ASCII characters, then two-byte characters: the cut falls after the first "é".
    handler.HandleError(3, std::string(254, 'a') + "ééé");
    // The text has 257 characters, so 255 leaves 254 letters and one "é", which is 256 bytes in
    // UTF-8. A limit counted in bytes would split that character.
    EXPECT_NE(ReadFile(report).find("Error String   : " + std::string(254, 'a') + "é\r\n"),
              std::string::npos);
    EXPECT_EQ(handler.ErrDescription(), std::string(254, 'a') + "ééé");  // only the report is cut
}

TEST_F(ErrHandlerTest, QuietHandlerStillWritesTheReportIntoAMissingFolder) {
    handler.SetDisplayMsgOnError(false);
    report = dir / "state/Corvan/ARK/ARKERR.LOG";
    // SetUp has already passed the old path, so the new one must be handed over. None of its three
    // folders exists yet; the handler has to create them before writing.
    handler.SetDestination(report);
    handler.HandleError(7, "unattended");
    EXPECT_NE(ReadFile(report).find("Error Number   : 7\r\n"), std::string::npos);
    EXPECT_TRUE(ui->boxes.empty());
    EXPECT_EQ(ui->beeps, 0);
}

TEST_F(ErrHandlerTest, UnwritableReportIsIgnoredAndTheMessageStillShown) {
    // A regular file stands where the report's folder should be, so neither creating the folder
    // nor opening the report can succeed, whatever rights the test runs with.
    test::WriteFile(dir / "file", "x");
    handler.SetDestination(dir / "file/ARKERR.LOG");
    handler.HandleError(8, "nowhere to write");
    EXPECT_EQ(ui->boxes.size(), 1u);
    // The file in the way must come through unchanged.
    EXPECT_EQ(ReadFile(dir / "file"), "x");
}

TEST_F(ErrHandlerTest, StackKeepsOnlyTheLimitAndPopStopsAtZero) {
    // A Pop with nothing pushed must leave the depth at zero, not below it, or the next Push would
    // land at the wrong level.
    handler.Pop();
    EXPECT_EQ(handler.Depth(), 0);
    // One more than the 100 names the stack keeps by default, so the last push goes over the
    // limit.
    for (int i = 1; i <= 101; ++i)
        handler.Push("P" + std::to_string(i));
    EXPECT_EQ(handler.Depth(), 101);
    EXPECT_EQ(handler.TopProcedure(), "");  // the 101st is counted, not kept
    handler.SetIncludeExpandedInfo(false);
    handler.HandleError(9, "deep");
    // The failure happened in P101, whose name was not kept, so the procedure is empty and P100 is
    // not blamed in its place.
    EXPECT_EQ(handler.ErrProcedure(), "");
    const std::string text = ReadFile(report);
    // Level 100 has 2 x 100 = 200 spaces of indent, and the blank line right after it shows that
    // it is the last entry listed.
    EXPECT_NE(text.find("100" + std::string(200, ' ') + "P100\r\n\r\n"), std::string::npos);
    EXPECT_EQ(text.find("P101"), std::string::npos);
    // This takes off the uncounted-for name's level, 101 to 100, and so brings P100 back to the
    // top. Pushes past the limit must be counted for pushes and pops to stay paired.
    handler.Pop();
    EXPECT_EQ(handler.TopProcedure(), "P100");
    // 50 more pops than the 100 levels left, to reach the floor from a full stack as well.
    for (int i = 0; i < 150; ++i)
        handler.Pop();
    EXPECT_EQ(handler.Depth(), 0);
    EXPECT_EQ(handler.TopProcedure(), "");
}

TEST_F(ErrHandlerTest, NewLimitRecreatesTheStackEmpty) {
    handler.Push("Outer");
    // The names are dropped but the depth of 1 stays, since Outer is still running and will pop
    // itself later.
    handler.SetMaxProcStackItems(2);
    EXPECT_EQ(handler.MaxProcStackItems(), 2);
    EXPECT_EQ(handler.TopProcedure(), "");
    // Goes to level 2, the last one the new limit keeps; TooDeep at level 3 is counted without its
    // name.
    handler.Push("Inner");
    handler.Push("TooDeep");
    handler.Pop();
    EXPECT_EQ(handler.TopProcedure(), "Inner");
    handler.SetIncludeExpandedInfo(false);
    handler.HandleError(1, "x");
    // Level 1 lost its name with the old stack and is left out of the list, while Inner keeps its
    // number 02 and its four spaces.
    EXPECT_NE(ReadFile(report).find("---------------\r\n02    Inner\r\n\r\n"), std::string::npos);
}

TEST_F(ErrHandlerTest, ClearLogDeletesTheReport) {
    handler.HandleError(1, "x");
    ASSERT_TRUE(test::Exists(report));
    EXPECT_TRUE(handler.ClearLog());
    EXPECT_FALSE(test::Exists(report));
    // A report that is already gone counts as cleared, so calling this twice is no failure.
    EXPECT_TRUE(handler.ClearLog());
}

TEST_F(ErrHandlerTest, TraceWritesEveryPushToANewFile) {
    // Left from an earlier run, to show that switching the trace on starts the file afresh and
    // does not append.
    test::WriteFile(dir / "trace.log", "old run");
    handler.SetTraceFolder(dir.Path());
    handler.SetTraceExecution(true);
    ASSERT_TRUE(handler.TraceExecution());
    handler.Push("frmMain Form_Load");
    handler.Push("CBackup_Exec");
    handler.Pop();
    // The line break comes before each name, not after it, and Pop writes nothing. The file is
    // read while tracing is still on, so a Push has to reach it at once and not wait in a buffer.
    EXPECT_EQ(ReadFile(dir / "trace.log"), "\r\nfrmMain Form_Load\r\nCBackup_Exec");
    handler.SetTraceExecution(false);
    handler.Push("untraced");
    EXPECT_EQ(ReadFile(dir / "trace.log"), "\r\nfrmMain Form_Load\r\nCBackup_Exec");
    EXPECT_TRUE(ui->boxes.empty());
}

TEST_F(ErrHandlerTest, TraceFileThatCannotBeCreatedIsReportedAndTracingStaysOff) {
    // Unlike the report's folder, a missing trace folder is not created, so opening the trace file
    // fails with error 2.
    handler.SetTraceFolder(dir / "missing");
    handler.SetTraceExecution(true);
    // The flag tells whether tracing really runs, not what was last asked for.
    EXPECT_FALSE(handler.TraceExecution());
    ASSERT_EQ(ui->boxes.size(), 1u);
    EXPECT_EQ(ui->boxes[0].title, "TraceExecution");
    EXPECT_EQ(ui->boxes[0].prompt, "Error: 2. No such file or directory");
    EXPECT_EQ(ui->boxes[0].style, kOkOnly);
    handler.Push("A");  // no file, no failure
}

// Writes down what it saw at each event: the flag on entry, the failure captured so far, and how
// far the handling had got (report written, boxes shown); it cancels when told to.
class RecordingSubscriber : public ErrHandlerSubscriber {
  public:
    RecordingSubscriber(const CErrHandler& handler, const std::string& report, const ScriptedUiPorts& ui,
                        bool cancels)
        : handler_(handler), report_(report), ui_(ui), cancels_(cancels) {}
    void BeforeHandlerCalled(bool& cancel) override {
        // Recorded before the flag is touched, so the entry shows what earlier subscribers left in
        // it.
        events.push_back(Seen("before", cancel));
        if (cancels_)
            cancel = true;
    }
    void AfterHandlerCalled() override { events.push_back(Seen("after", false)); }

    std::vector<std::string> events;

  private:
    // Asks the handler for the captured failure from inside its own events, so those getters must
    // not wait for the handling to finish. The flags print as 0 or 1.
    std::string Seen(const std::string& event, bool cancel) const {
        return event + " cancel=" + std::to_string(cancel) + " " + std::to_string(handler_.ErrNumber()) +
               " " + handler_.ErrDescription() + " in " + handler_.ErrProcedure() +
               " report=" + std::to_string(test::Exists(report_)) +
               " boxes=" + std::to_string(ui_.boxes.size());
    }
    // The handler and the ports are held by reference and must outlive the subscriber; as they are
    // looked at anew for each event, the entries show the progress made between them.
    const CErrHandler& handler_;
    std::string report_;
    const ScriptedUiPorts& ui_;
    bool cancels_;
};

TEST_F(ErrHandlerTest, EventsComeBeforeAndAfterTheHandlingAndSeeTheFailure) {
    RecordingSubscriber first(handler, report, *ui.operator->(), false);
    RecordingSubscriber second(handler, report, *ui.operator->(), false);
    handler.Subscribe(&first);
    handler.Subscribe(&second);
    handler.Subscribe(&first);  // once is enough
    handler.Push("CBackup_Exec");
    handler.HandleError(10001, "Disk full");

    // The before-event already knows the failure but finds no report and no box; the after-event
    // finds one of each. One pair per subscriber also shows that the repeated Subscribe added
    // nothing.
    const std::vector<std::string> expected = {
        "before cancel=0 10001 Disk full in CBackup_Exec report=0 boxes=0",
        "after cancel=0 10001 Disk full in CBackup_Exec report=1 boxes=1",
    };
    EXPECT_EQ(first.events, expected);
    EXPECT_EQ(second.events, expected);

    // Unsubscribed: told nothing more.
    handler.Unsubscribe(&second);
    handler.HandleError(2, "again");
    // Two events for each of the two failures make four; the other subscriber stays at the two it
    // had.
    EXPECT_EQ(first.events.size(), 4u);
    EXPECT_EQ(second.events.size(), 2u);
    // The handler is a fixture member and outlives these local subscribers, so they are taken off
    // before they go out of scope.
    handler.Unsubscribe(&first);
}

TEST_F(ErrHandlerTest, ACancellingSubscriberStopsTheReportAndTheMessage) {
    RecordingSubscriber cancelling(handler, report, *ui.operator->(), true);
    RecordingSubscriber later(handler, report, *ui.operator->(), false);
    handler.Subscribe(&cancelling);
    handler.Subscribe(&later);
    handler.Push("ADOSQLite_Exec");
    handler.HandleError(5, "Locked");

    EXPECT_FALSE(test::Exists(report));
    EXPECT_TRUE(ui->boxes.empty());
    EXPECT_EQ(ui->beeps, 0);
    // The flag is shared: the next subscriber sees it set, and nobody hears of an after-event.
    EXPECT_EQ(cancelling.events,
              std::vector<std::string>{"before cancel=0 5 Locked in ADOSQLite_Exec report=0 boxes=0"});
    EXPECT_EQ(later.events,
              std::vector<std::string>{"before cancel=1 5 Locked in ADOSQLite_Exec report=0 boxes=0"});
    // The failure is still captured and the stack untouched.
    EXPECT_EQ(handler.ErrNumber(), 5);
    EXPECT_EQ(handler.Depth(), 1);
    handler.Unsubscribe(&cancelling);
    handler.Unsubscribe(&later);
}

// A helper thread's failure is reported with what that thread was running, not with the stack of
// the thread that started it, and its pushes leave the other thread's stack as it was.
TEST_F(ErrHandlerTest, EachThreadKeepsItsOwnProcedureStack) {
    // Keeps the helper thread's failure away from the scripted ports; the report is what this test
    // looks at.
    handler.SetDisplayMsgOnError(false);
    handler.Push("CBackup_Exec");
    std::thread helper([this] {
        EXPECT_EQ(handler.Depth(), 0);
        handler.Push("CopyAhead");
        handler.Push("FSCopyFile");
        handler.HandleError(kFailureNumber, "Input/output error");
        handler.Pop();
        handler.Pop();
    });
    // Reading the captured failure and the report below needs the helper to be finished.
    helper.join();

    EXPECT_EQ(handler.Depth(), 1);
    EXPECT_EQ(handler.TopProcedure(), "CBackup_Exec");
    // The stack is kept per thread but the last failure is not: this thread sees the procedure the
    // helper failed in.
    EXPECT_EQ(handler.ErrProcedure(), "FSCopyFile");
    const std::string report = Report();
    EXPECT_NE(report.find("01  CopyAhead\r\n02    FSCopyFile\r\n"), std::string::npos) << report;
    EXPECT_EQ(report.find("CBackup_Exec"), std::string::npos) << report;
}

// Failures of several threads at once are handled one after the other: the events of one failure
// are never interleaved with another's, and the last report is one whole report.
TEST_F(ErrHandlerTest, FailuresOfSeveralThreadsAreHandledOneAtATime) {
    handler.SetDisplayMsgOnError(false);
    struct Counting : ErrHandlerSubscriber {
        // Failures now between their before- and after-event; it may not pass 1.
        std::atomic<int> inside{0};
        std::atomic<int> overlaps{0};
        std::atomic<int> handled{0};
        void BeforeHandlerCalled(bool&) override {
            // fetch_add returns the value before adding, so anything but 0 means another failure's
            // events are still open.
            if (inside.fetch_add(1) != 0)
                overlaps.fetch_add(1);
        }
        void AfterHandlerCalled() override {
            inside.fetch_sub(1);
            handled.fetch_add(1);
        }
    } counting;
    handler.Subscribe(&counting);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([this, t] {
            for (int n = 0; n < 20; ++n) {
                handler.Push("Worker" + std::to_string(t));
                // The thread's number goes into the error number, the text and the procedure name,
                // so a report mixed from two failures would disagree with itself.
                handler.HandleError(t, "failure of worker " + std::to_string(t));
                handler.Pop();
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    handler.Unsubscribe(&counting);

    // 6 threads with 20 failures each; worker 0 reports error number 0, and that is handled like
    // the others.
    EXPECT_EQ(counting.handled.load(), 120);
    EXPECT_EQ(counting.overlaps.load(), 0);
    const std::string report = Report();
    std::smatch m;
    // Which worker comes last is not fixed, so its digit is read from the report and the other two
    // fields are held against it. One digit is enough for workers 0 to 5.
    ASSERT_TRUE(std::regex_search(report, m, std::regex(R"(Error String   : failure of worker (\d)\r\n)")))
        << report;
    const std::string worker = m[1].str();
    EXPECT_NE(report.find("Error Number   : " + worker + "\r\n"), std::string::npos) << report;
    EXPECT_NE(report.find("Error Procedure: Worker" + worker + "\r\n"), std::string::npos) << report;
}

// Only a front end that installs a presenter (the window) shows anything; the report is written
// either way.
TEST_F(ErrHandlerTest, WithoutAPresenterTheReportIsWrittenAndNothingShown) {
    // An empty function takes away the presenter that SetUp installed.
    handler.SetPresenter({});
    handler.Push("CBackup_Exec");
    handler.HandleError(10001, "Disk full");
    EXPECT_TRUE(ui->boxes.empty());
    EXPECT_NE(Report().find("Error String   : Disk full"), std::string::npos);
    handler.Pop();
}

// A notice goes to the front end's presenter with its style and title, and nowhere else; where no
// front end installed one (arkctl, the unattended words) it is written to standard error, as those
// write their errors. No report either way: a notice is no failure of the program.
TEST_F(ErrHandlerTest, NoticesGoToThePresenterOrElseToStandardError) {
    std::vector<std::string> shown;
    handler.SetNoticePresenter([&](const std::string& text, int style, const std::string& title) {
        shown.push_back(title + "|" + std::to_string(style) + "|" + text);
    });
    // Started before Notify, so that the empty result proves a presented notice is not written to
    // standard error as well.
    testing::internal::CaptureStderr();
    handler.Notify("Exec error: disk I/O error", kCritical, "ARK");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(shown, std::vector<std::string>{"ARK|16|Exec error: disk I/O error"});

    handler.SetNoticePresenter({});
    testing::internal::CaptureStderr();
    handler.Notify("Please define the backup path to proceed", kOkOnly | kInformation, "ARK");
    // Standard error gets the title and the text; the style has no place there.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ARK: Please define the backup path to proceed\n");
    EXPECT_EQ(shown.size(), 1u);
    EXPECT_TRUE(ui->boxes.empty());
    EXPECT_FALSE(std::filesystem::exists(report));
}

TEST(ProcScope, PushesOnTheGlobalHandlerForItsScope) {
    // The global handler is shared by the whole process, so depths are compared with the one found
    // here and not with zero.
    const int before = ErrHandler().Depth();
    {
        ProcScope outer("CBackup_Exec");
        EXPECT_EQ(ErrHandler().TopProcedure(), "CBackup_Exec");
        {
            ProcScope inner("ADOSQLite_Exec");
            EXPECT_EQ(ErrHandler().Depth(), before + 2);
        }
        // Leaving the inner scope pops its name and uncovers the outer one, with no call to Pop
        // here.
        EXPECT_EQ(ErrHandler().TopProcedure(), "CBackup_Exec");
    }
    EXPECT_EQ(ErrHandler().Depth(), before);
    EXPECT_EQ(&ErrHandler(), &ErrHandler());
}

}  // namespace
}  // namespace ark
