/*
 * Routes message boxes, folder choices and shell opens to whichever ports are current. Ui() looks
 * first at the calling thread's override, then at the installed ports, then at a headless
 * fallback. The scripted ports record a call before answering it from their queues, and share the
 * default answers with the headless ones.
 */
#include "platform/ui_ports.h"

#include <cstdio>
#include <utility>

namespace ark {
namespace {

std::unique_ptr<UiPorts> g_installed;
thread_local UiPorts* t_ports = nullptr;

// Takes the front of a queue, or nothing when it is empty.
template <typename T>
bool TakeFront(std::vector<T>& queue, T& out) {
    if (queue.empty())
        return false;
    out = std::move(queue.front());
    // Shifts the remaining entries down, so answers keep the order they were queued in.
    queue.erase(queue.begin());
    return true;
}

}  // namespace

MsgBoxAnswer DefaultAnswer(int style) {
    // The low three bits hold the button set; icon and default-button flags lie above them. For
    // example kYesNo + kQuestion + kDefaultButton2 is 292, and 292 & 7 is 4, which gives
    // kAnswerNo.
    switch (style & 0x7) {
        case kOkOnly:
            return kAnswerOk;
        case kYesNo:
            return kAnswerNo;
        default:
            // OK/Cancel, Yes/No/Cancel, Retry/Cancel: the box's way out that changes nothing.
            return kAnswerCancel;
    }
}

int HeadlessUiPorts::MsgBox(const std::string& prompt, int style, const std::string& title) {
    std::fprintf(stderr, "%s: %s\n", title.c_str(), prompt.c_str());
    std::fflush(stderr);
    return DefaultAnswer(style);
}

std::string HeadlessUiPorts::BrowseForFolder(const std::string&) {
    return {};
}

bool HeadlessUiPorts::ShellOpen(const std::string&, const std::string&, const std::string&) {
    return false;
}

int ScriptedUiPorts::MsgBox(const std::string& prompt, int style, const std::string& title) {
    boxes.push_back({prompt, style, title});
    int answer = 0;
    return TakeFront(answers, answer) ? answer : DefaultAnswer(style);
}

std::string ScriptedUiPorts::BrowseForFolder(const std::string& title) {
    browseTitles.push_back(title);
    std::string folder;
    // With the queue empty, `folder` stays empty, which callers read as a cancelled choice.
    TakeFront(folders, folder);
    return folder;
}

bool ScriptedUiPorts::ShellOpen(const std::string& target, const std::string& verb,
                                const std::string& folder) {
    opens.push_back({target, verb, folder});
    return shellOpenResult;
}

UiPorts& Ui() {
    static HeadlessUiPorts headless;
    if (t_ports)
        return *t_ports;
    return g_installed ? *g_installed : static_cast<UiPorts&>(headless);
}

std::unique_ptr<UiPorts> SetUiPorts(std::unique_ptr<UiPorts> ports) {
    // Ownership of the old ports passes to the caller. Dropping the result destroys them, and with
    // them any reference Ui() gave out earlier.
    return std::exchange(g_installed, std::move(ports));
}

// A null `ports` hides an outer override, so this thread uses the installed ports again until the
// scope ends.
ThreadUiPorts::ThreadUiPorts(UiPorts* ports) : previous_(std::exchange(t_ports, ports)) {}

ThreadUiPorts::~ThreadUiPorts() {
    // Scopes must end in reverse order and on the thread that began them, since `t_ports` is
    // separate for each thread.
    t_ports = previous_;
}

int MsgBox(const std::string& prompt, int style, const std::string& title) {
    return Ui().MsgBox(prompt, style, title);
}

}  // namespace ark
