#include "log/error_handler.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "platform/clock.h"
#include "platform/safe_open.h"
#include "platform/unique_fd.h"
#include "platform/version.h"

namespace ark {
namespace {

constexpr const char* kCrLf = "\r\n";

// The first `count` characters of UTF-8 text, never splitting a character.
std::string FirstCharacters(const std::string& text, std::size_t count) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (chars == count)
                return text.substr(0, i);
            ++chars;
        }
    }
    return text;
}

std::string CurrentFolder() {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    return ec ? std::string() : cwd.string();
}

// A slot of a stack of `slots` entries, or none when `depth` lies outside what `limit` keeps.
bool KeepsSlot(int depth, std::int16_t limit, std::size_t slots) {
    return depth >= 0 && depth <= limit && static_cast<std::size_t>(depth) < slots;
}

}  // namespace

CErrHandler::CErrHandler() = default;

CErrHandler::~CErrHandler() = default;

CErrHandler::Frames& CErrHandler::ThreadFrames() const {
    // One stack per thread: a helper thread's procedures never mix with those of the thread that
    // started it. Only the owning thread touches its entry; the lock guards the table, whose nodes
    // stay in place as others are added. A thread that ended left its stack empty (every frame is
    // popped on the way out), so a later thread given the same id starts from depth 0.
    Frames* found = nullptr;
    {
        std::lock_guard lock(stacksMutex_);
        found = &stacks_[std::this_thread::get_id()];
    }
    Frames& frames = *found;
    const std::uint64_t generation = stackGeneration_.load();
    if (frames.generation != generation) {
        const std::int16_t limit = maxProcStackItems_.load();
        // Slots 0 to limit + 2; a negative limit keeps no names at all.
        // The depth stays: the procedures running go on and pop their frames as they end.
        frames.names.assign(limit >= 0 ? static_cast<std::size_t>(limit) + 3 : 0, std::string());
        frames.generation = generation;
    }
    return frames;
}

void CErrHandler::SetMaxProcStackItems(std::int16_t value) {
    maxProcStackItems_.store(value);
    stackGeneration_.fetch_add(1);
}

std::string CErrHandler::Destination() const {
    std::lock_guard lock(mutex_);
    return destination_;
}

void CErrHandler::SetDestination(const std::string& path) {
    std::lock_guard lock(mutex_);
    destination_ = path;
}

void CErrHandler::SetTraceFolder(const std::string& folder) {
    std::lock_guard lock(traceMutex_);
    traceFolder_ = folder;
}

std::string CErrHandler::AppTitle() const {
    std::lock_guard lock(mutex_);
    return appTitle_;
}

void CErrHandler::SetAppTitle(const std::string& title) {
    std::lock_guard lock(mutex_);
    appTitle_ = title;
}

std::string CErrHandler::CurrentOperation() const {
    std::lock_guard lock(mutex_);
    return currentOperation_;
}

void CErrHandler::SetCurrentOperation(const std::string& text) {
    std::lock_guard lock(mutex_);
    currentOperation_ = text;
}

ErrorPresenter CErrHandler::SetPresenter(ErrorPresenter presenter) {
    std::lock_guard lock(mutex_);
    std::swap(presenter_, presenter);
    return presenter;
}

NoticePresenter CErrHandler::SetNoticePresenter(NoticePresenter presenter) {
    std::lock_guard lock(mutex_);
    std::swap(noticePresenter_, presenter);
    return presenter;
}

void CErrHandler::Notify(const std::string& text, int style, const std::string& title) {
    NoticePresenter presenter;
    {
        std::lock_guard lock(mutex_);
        presenter = noticePresenter_;
    }
    // Outside the lock: the window's box waits for the person, and other threads may fail meanwhile.
    if (presenter) {
        presenter(text, style, title);
        return;
    }
    std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
    std::fflush(stderr);
}

std::int32_t CErrHandler::ErrNumber() const {
    std::lock_guard lock(mutex_);
    return errNumber_;
}

std::int32_t CErrHandler::ErrLine() const {
    std::lock_guard lock(mutex_);
    return errLine_;
}

std::string CErrHandler::ErrDescription() const {
    std::lock_guard lock(mutex_);
    return errDescription_;
}

std::string CErrHandler::ErrProcedure() const {
    std::lock_guard lock(mutex_);
    return errProcedure_;
}

void CErrHandler::SetTraceExecution(bool on) {
    int failure = 0;
    {
        std::lock_guard lock(traceMutex_);
        traceFile_.reset();
        tracing_.store(false);
        if (!on)
            return;
        const std::string folder = traceFolder_.empty() ? ProgramFolder() : traceFolder_;
        const std::string path = folder + "/trace.log";
        std::remove(path.c_str());
        traceFile_.reset(std::fopen(path.c_str(), "wbe"));
        if (traceFile_)
            tracing_.store(true);
        else
            failure = errno;
    }
    if (failure != 0) {
        ErrorPresenter presenter;
        {
            std::lock_guard lock(mutex_);
            presenter = presenter_;
        }
        if (presenter)
            presenter("Error: " + std::to_string(failure) + ". " + std::strerror(failure), "TraceExecution",
                      false);
    }
}

void CErrHandler::Subscribe(ErrHandlerSubscriber* subscriber) {
    std::lock_guard lock(mutex_);
    if (subscriber && std::find(subscribers_.begin(), subscribers_.end(), subscriber) == subscribers_.end())
        subscribers_.push_back(subscriber);
}

void CErrHandler::Unsubscribe(ErrHandlerSubscriber* subscriber) {
    std::lock_guard lock(mutex_);
    subscribers_.erase(std::remove(subscribers_.begin(), subscribers_.end(), subscriber), subscribers_.end());
}

bool CErrHandler::ClearLog() {
    std::lock_guard lock(mutex_);
    std::remove(destination_.c_str());
    return true;
}

void CErrHandler::Push(const std::string& procedure) {
    Frames& frames = ThreadFrames();
    ++frames.depth;
    if (KeepsSlot(frames.depth, maxProcStackItems_.load(), frames.names.size()))
        frames.names[static_cast<std::size_t>(frames.depth)] = procedure;
    if (tracing_.load()) {
        std::lock_guard lock(traceMutex_);
        if (std::FILE* f = traceFile_.get()) {
            std::fwrite(kCrLf, 1, 2, f);
            std::fwrite(procedure.data(), 1, procedure.size(), f);
            std::fflush(f);
        }
    }
}

void CErrHandler::Pop() {
    Frames& frames = ThreadFrames();
    if (KeepsSlot(frames.depth, maxProcStackItems_.load(), frames.names.size()))
        frames.names[static_cast<std::size_t>(frames.depth)].clear();
    if (--frames.depth < 0)
        frames.depth = 0;
}

int CErrHandler::Depth() const {
    return ThreadFrames().depth;
}

std::string CErrHandler::TopProcedure() const {
    const Frames& frames = ThreadFrames();
    if (frames.depth < 1 || !KeepsSlot(frames.depth, maxProcStackItems_.load(), frames.names.size()))
        return {};
    return frames.names[static_cast<std::size_t>(frames.depth)];
}

void CErrHandler::HandleError(std::int32_t number, const std::string& description, std::int32_t line) {
    // One failure at a time, from capture to the last event: two threads failing together get two
    // whole reports one after the other, never one report with parts of both.
    std::lock_guard lock(mutex_);
    const Frames& frames = ThreadFrames();
    errNumber_ = number;
    errLine_ = line;
    errDescription_ = description;
    errProcedure_ = TopProcedure();
    if (appTitle_.empty())
        appTitle_ = AppVersion::kTitle;

    bool cancel = false;
    Raise([&cancel](ErrHandlerSubscriber& s) { s.BeforeHandlerCalled(cancel); });
    if (cancel)
        return;

    WriteReport(frames);

    if (displayMsgOnError_.load() && presenter_) {
        std::string text = std::string("The following error has occurred in procedure: ") + kCrLf +
                           errProcedure_ + " on line " + std::to_string(errLine_) + kCrLf + "Error (" +
                           std::to_string(errNumber_) + ") " + errDescription_;
        if (!currentOperation_.empty())
            text += kCrLf + std::string("Current Operation: ") + currentOperation_;
        // A copy: the presenter may replace itself while it shows the box.
        const ErrorPresenter presenter = presenter_;
        presenter(text, appTitle_, true);
    }

    Raise([](ErrHandlerSubscriber& s) { s.AfterHandlerCalled(); });
}

void CErrHandler::Raise(const std::function<void(ErrHandlerSubscriber&)>& event) {
    // Over a copy, and only to those still subscribed: a subscriber may unsubscribe itself or
    // another one (which may then be gone) while the event runs.
    const std::vector<ErrHandlerSubscriber*> subscribers = subscribers_;
    for (ErrHandlerSubscriber* subscriber : subscribers)
        if (std::find(subscribers_.begin(), subscribers_.end(), subscriber) != subscribers_.end())
            event(*subscriber);
}

void CErrHandler::WriteReport(const Frames& frames) {
    std::string r;
    auto line = [&r](const std::string& text) { r += text + kCrLf; };
    line(appTitle_ + " Application Error Information");
    line(std::string(36, '='));
    line("Current Time   : " + NowText());
    line("Error String   : " + FirstCharacters(errDescription_, 255));
    line("Error Number   : " + std::to_string(errNumber_));
    line("Error Line     : " + std::to_string(errLine_));
    line("Error Procedure: " + errProcedure_);
    line("");
    line("Procedure Stack");
    line(std::string(15, '-'));
    const std::vector<std::string>& stack = frames.names;
    for (std::size_t slot = 0; slot < stack.size(); ++slot) {
        if (stack[slot].empty())
            continue;
        std::string number = std::to_string(slot);
        if (number.size() < 2)
            number.insert(0, "0");
        line(number + std::string(2 * slot, ' ') + stack[slot]);
    }
    line("");
    if (!currentOperation_.empty())
        line("Current Operation: " + currentOperation_);
    if (includeExpandedInfo_) {
        line("");
        line("Additional Information");
        line(std::string(22, '-'));
        line("Current Directory: " + CurrentFolder());
        line(std::string("App Title: ") + AppVersion::kTitle);
        line(std::string("App CompanyName: ") + AppVersion::kCompanyName);
        line("App Major: " + std::to_string(AppVersion::kMajor));
        line("App Minor: " + std::to_string(AppVersion::kMinor));
        line("App Revision: " + std::to_string(AppVersion::kRevision));
        line("App Path: " + ProgramFolder());
        line(std::string("App ProductName: ") + AppVersion::kProductName);
    }

    // Every failure here is ignored: the report must never become a second error.
    std::error_code ec;
    const std::filesystem::path parent = std::filesystem::path(destination_).parent_path();
    if (!parent.empty())
        std::filesystem::create_directories(parent, ec);
    // The report replaces whatever entry has its name (unlink never follows a link), and the new
    // file is created exclusively: a link or FIFO planted in between is refused, never written
    // through or waited on.
    ::unlink(destination_.c_str());
    UniqueFd fd(OpenRegularFile(destination_, O_WRONLY | O_CREAT | O_EXCL, 0644));
    if (fd.get() >= 0)
        WriteAll(fd.get(), r.data(), r.size());
}

CErrHandler& ErrHandler() {
    static CErrHandler handler;
    return handler;
}

}  // namespace ark
