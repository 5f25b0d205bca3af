#include "log/error_handler.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/clock.h"
#include "platform/safe_open.h"
#include "platform/ui_ports.h"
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

}  // namespace

CErrHandler::CErrHandler() {
    SetMaxProcStackItems(maxProcStackItems_);
}

CErrHandler::~CErrHandler() = default;

void CErrHandler::SetMaxProcStackItems(std::int16_t value) {
    maxProcStackItems_ = value;
    // Slots 0 to value + 2; a negative limit keeps no names at all.
    stack_.assign(value >= 0 ? static_cast<std::size_t>(value) + 3 : 0, std::string());
}

void CErrHandler::SetTraceExecution(bool on) {
    traceFile_.reset();
    if (!on)
        return;
    const std::string folder = traceFolder_.empty() ? ProgramFolder() : traceFolder_;
    const std::string path = folder + "/trace.log";
    std::remove(path.c_str());
    traceFile_.reset(std::fopen(path.c_str(), "wbe"));
    if (!traceFile_) {
        const int number = errno;
        MsgBox("Error: " + std::to_string(number) + ". " + std::strerror(number), kOkOnly, "TraceExecution");
    }
}

void CErrHandler::Subscribe(ErrHandlerSubscriber* subscriber) {
    if (subscriber && std::find(subscribers_.begin(), subscribers_.end(), subscriber) == subscribers_.end())
        subscribers_.push_back(subscriber);
}

void CErrHandler::Unsubscribe(ErrHandlerSubscriber* subscriber) {
    subscribers_.erase(std::remove(subscribers_.begin(), subscribers_.end(), subscriber), subscribers_.end());
}

bool CErrHandler::ClearLog() {
    std::remove(destination_.c_str());
    return true;
}

void CErrHandler::Push(const std::string& procedure) {
    ++depth_;
    if (depth_ <= maxProcStackItems_ && static_cast<std::size_t>(depth_) < stack_.size())
        stack_[static_cast<std::size_t>(depth_)] = procedure;
    if (traceFile_) {
        std::FILE* f = traceFile_.get();
        std::fwrite(kCrLf, 1, 2, f);
        std::fwrite(procedure.data(), 1, procedure.size(), f);
        std::fflush(f);
    }
}

void CErrHandler::Pop() {
    if (depth_ >= 0 && depth_ <= maxProcStackItems_ && static_cast<std::size_t>(depth_) < stack_.size())
        stack_[static_cast<std::size_t>(depth_)].clear();
    if (--depth_ < 0)
        depth_ = 0;
}

std::string CErrHandler::TopProcedure() const {
    if (depth_ < 1 || depth_ > maxProcStackItems_ || static_cast<std::size_t>(depth_) >= stack_.size())
        return {};
    return stack_[static_cast<std::size_t>(depth_)];
}

void CErrHandler::HandleError(std::int32_t number, const std::string& description, std::int32_t line) {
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

    WriteReport();

    if (displayMsgOnError_) {
        std::string text = std::string("The following error has occurred in procedure: ") + kCrLf +
                           errProcedure_ + " on line " + std::to_string(errLine_) + kCrLf + "Error (" +
                           std::to_string(errNumber_) + ") " + errDescription_;
        if (!currentOperation_.empty())
            text += kCrLf + std::string("Current Operation: ") + currentOperation_;
        Ui().Beep();
        MsgBox(text, kCritical | kOkOnly, appTitle_);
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

void CErrHandler::WriteReport() {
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
    for (std::size_t slot = 0; slot < stack_.size(); ++slot) {
        if (stack_[slot].empty())
            continue;
        std::string number = std::to_string(slot);
        if (number.size() < 2)
            number.insert(0, "0");
        line(number + std::string(2 * slot, ' ') + stack_[slot]);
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
