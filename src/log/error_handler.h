#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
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

// The system's single way of failing: a stack of the procedures running, a current-step text, and
// HandleError, which writes the error report (only the latest) and, interactively, shows it.
class CErrHandler {
  public:
    CErrHandler();
    ~CErrHandler();
    CErrHandler(const CErrHandler&) = delete;
    CErrHandler& operator=(const CErrHandler&) = delete;

    const std::string& Destination() const { return destination_; }
    void SetDestination(const std::string& path) { destination_ = path; }
    bool DisplayMsgOnError() const { return displayMsgOnError_; }
    void SetDisplayMsgOnError(bool on) { displayMsgOnError_ = on; }
    bool IncludeExpandedInfo() const { return includeExpandedInfo_; }
    void SetIncludeExpandedInfo(bool on) { includeExpandedInfo_ = on; }
    std::int16_t MaxProcStackItems() const { return maxProcStackItems_; }
    // Re-creates the stack empty with slots 0 to value + 2.
    void SetMaxProcStackItems(std::int16_t value);
    bool TraceExecution() const { return traceFile_ != nullptr; }
    // True: (re)creates trace.log in the program's folder; every Push is then appended to it.
    void SetTraceExecution(bool on);
    // Overrides the trace file's folder (tests); empty text returns to the program's folder.
    void SetTraceFolder(const std::string& folder) { traceFolder_ = folder; }

    const std::string& AppTitle() const { return appTitle_; }
    void SetAppTitle(const std::string& title) { appTitle_ = title; }
    const std::string& CurrentOperation() const { return currentOperation_; }
    void SetCurrentOperation(const std::string& text) { currentOperation_ = text; }

    // Not owned; a subscriber must unsubscribe before it is destroyed. Subscribing twice has no
    // further effect. Events go to the subscribers in the order they subscribed.
    void Subscribe(ErrHandlerSubscriber* subscriber);
    void Unsubscribe(ErrHandlerSubscriber* subscriber);

    bool ClearLog();
    void Push(const std::string& procedure);
    void Pop();
    // Captures the failure and raises BeforeHandlerCalled; unless a subscriber cancels, writes the
    // report to Destination, beeps and shows the critical message box when DisplayMsgOnError is
    // on, then raises AfterHandlerCalled.
    void HandleError(std::int32_t number, const std::string& description, std::int32_t line = 0);

    // The failure captured by the last HandleError.
    std::int32_t ErrNumber() const { return errNumber_; }
    std::int32_t ErrLine() const { return errLine_; }
    const std::string& ErrDescription() const { return errDescription_; }
    const std::string& ErrProcedure() const { return errProcedure_; }
    int Depth() const { return depth_; }
    // The name at the top of the stack (empty when depth is 0 or above the limit).
    std::string TopProcedure() const;

  private:
    struct FileCloser {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    void WriteReport();
    void Raise(const std::function<void(ErrHandlerSubscriber&)>& event);

    std::int16_t maxProcStackItems_ = 100;
    bool includeExpandedInfo_ = true;
    bool displayMsgOnError_ = true;
    std::string destination_ = "C:\\ERRORS.TXT";
    std::string appTitle_;
    std::string currentOperation_;
    std::vector<std::string> stack_;
    int depth_ = 0;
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
    explicit ProcScope(const char* name) { ErrHandler().Push(name); }
    ~ProcScope() { ErrHandler().Pop(); }
    ProcScope(const ProcScope&) = delete;
    ProcScope& operator=(const ProcScope&) = delete;
};

}  // namespace ark
