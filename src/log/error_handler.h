#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace ark {

// Receives the two events of HandleError. A subscriber that sets `cancel` in BeforeHandlerCalled
// takes the failure over: no report is written, no message shown and no AfterHandlerCalled raised.
// The failure is already captured when either event arrives (ErrNumber, ErrProcedure, ...).
class ErrHandlerSubscriber {
  public:
    virtual ~ErrHandlerSubscriber() = default;
    // `cancel` is false on entry, and shared by every subscriber in turn.
    virtual void BeforeHandlerCalled(bool& cancel) = 0;
    virtual void AfterHandlerCalled() = 0;
};

// How the window shows a failure: `text` in a box titled `title`; `critical` for a failure of the
// program (HandleError: a beep and a critical box), off for a notice about the handler itself.
// Installed by the window only (src/ui/); without one nothing is shown, the report still written.
using ErrorPresenter = std::function<void(const std::string& text, const std::string& title, bool critical)>;

// How the window shows the engine's other messages: notices and errors with texts of their own that
// are not failures of the program ("Exec error: ...", "Restored file failed verification ..."), as
// `text` in a box of `style` (the message-box style flags) titled `title`. Installed by the window
// only; they ask nothing, so nothing waits for an answer.
using NoticePresenter = std::function<void(const std::string& text, int style, const std::string& title)>;

// The system's single way of failing, and the error sink every front end injects: a stack of the
// procedures running, a current-step text, and HandleError, which writes the error report (only the
// latest) and, where the window installed its presenter, shows it. Safe to use from any thread:
// each thread has its own procedure stack (a failure's report names what its own thread was
// running), and failures are handled one at a time, each captured, reported and shown whole.
class CErrHandler {
  public:
    CErrHandler();
    ~CErrHandler();
    CErrHandler(const CErrHandler&) = delete;
    CErrHandler& operator=(const CErrHandler&) = delete;

    std::string Destination() const;
    void SetDestination(const std::string& path);
    bool DisplayMsgOnError() const { return displayMsgOnError_.load(); }
    void SetDisplayMsgOnError(bool on) { displayMsgOnError_.store(on); }
    bool IncludeExpandedInfo() const { return includeExpandedInfo_.load(); }
    void SetIncludeExpandedInfo(bool on) { includeExpandedInfo_.store(on); }
    std::int16_t MaxProcStackItems() const { return maxProcStackItems_.load(); }
    // Re-creates the stack empty with slots 0 to value + 2 (every thread's, at its next use).
    void SetMaxProcStackItems(std::int16_t value);
    bool TraceExecution() const { return tracing_.load(); }
    // True: (re)creates trace.log in the program's folder; every Push is then appended to it.
    void SetTraceExecution(bool on);
    // Overrides the trace file's folder (tests); empty text returns to the program's folder.
    void SetTraceFolder(const std::string& folder);

    std::string AppTitle() const;
    void SetAppTitle(const std::string& title);
    std::string CurrentOperation() const;
    void SetCurrentOperation(const std::string& text);

    // How failures are shown (the window's box); an empty one shows nothing. Answers the previous.
    ErrorPresenter SetPresenter(ErrorPresenter presenter);
    // How notices are shown (the window's box); an empty one writes them to standard error.
    // Answers the previous.
    NoticePresenter SetNoticePresenter(NoticePresenter presenter);
    // Tells the person `text`: through the notice presenter, or where no front end installed one
    // (arkctl, the unattended words) as "title: text" on standard error, where those front ends
    // write their errors. Writes no report. Runs the presenter on the calling thread.
    void Notify(const std::string& text, int style, const std::string& title);

    // Not owned; a subscriber must unsubscribe before it is destroyed. Subscribing twice has no
    // further effect. Events go to the subscribers in the order they subscribed.
    void Subscribe(ErrHandlerSubscriber* subscriber);
    void Unsubscribe(ErrHandlerSubscriber* subscriber);

    bool ClearLog();
    void Push(const std::string& procedure);
    void Pop();
    // Captures the failure and raises BeforeHandlerCalled; unless a subscriber cancels, writes the
    // report to Destination, has the presenter show the message when DisplayMsgOnError is on, then
    // raises AfterHandlerCalled. The events and the presenter run on the calling thread.
    void HandleError(std::int32_t number, const std::string& description, std::int32_t line = 0);

    // The failure captured by the last HandleError (of any thread).
    std::int32_t ErrNumber() const;
    std::int32_t ErrLine() const;
    std::string ErrDescription() const;
    std::string ErrProcedure() const;
    // The calling thread's stack depth.
    int Depth() const;
    // The name at the top of the calling thread's stack (empty when depth is 0 or above the limit).
    std::string TopProcedure() const;

  private:
    // The calling thread's procedure stack: slots 0 to the limit + 2, and its depth.
    struct Frames {
        std::uint64_t generation = 0;
        std::vector<std::string> names;
        int depth = 0;
    };
    struct FileCloser {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    Frames& ThreadFrames() const;
    // Callers hold mutex_.
    void WriteReport(const Frames& frames);
    void Raise(const std::function<void(ErrHandlerSubscriber&)>& event);

    // Bumped by SetMaxProcStackItems: each thread's stack is then re-created at its next use.
    std::atomic<std::uint64_t> stackGeneration_ = 1;
    std::atomic<std::int16_t> maxProcStackItems_ = 100;
    std::atomic<bool> includeExpandedInfo_ = true;
    std::atomic<bool> displayMsgOnError_ = true;
    std::atomic<bool> tracing_ = false;
    // Held through a whole HandleError; recursive because a subscriber or the presenter may read
    // the captured failure, change a setting or unsubscribe from inside an event.
    mutable std::recursive_mutex mutex_;
    std::mutex traceMutex_;
    mutable std::mutex stacksMutex_;
    mutable std::unordered_map<std::thread::id, Frames> stacks_;
    ErrorPresenter presenter_;
    NoticePresenter noticePresenter_;
    std::string destination_ = "C:\\ERRORS.TXT";
    std::string appTitle_;
    std::string currentOperation_;
    std::int32_t errNumber_ = 0;
    std::int32_t errLine_ = 0;
    std::string errDescription_;
    std::string errProcedure_;
    std::string traceFolder_;
    std::unique_ptr<std::FILE, FileCloser> traceFile_;
    std::vector<ErrHandlerSubscriber*> subscribers_;
};

// The global error handler, alive for the whole program.
CErrHandler& ErrHandler();

// Registers a procedure for its scope: Push on construction, Pop on every way out.
class ProcScope {
  public:
    // On the global handler, for code not yet given one.
    explicit ProcScope(const char* name) : ProcScope(ErrHandler(), name) {}
    ProcScope(CErrHandler& handler, const char* name) : handler_(handler) { handler_.Push(name); }
    ~ProcScope() { handler_.Pop(); }
    ProcScope(const ProcScope&) = delete;
    ProcScope& operator=(const ProcScope&) = delete;

  private:
    CErrHandler& handler_;
};

}  // namespace ark
