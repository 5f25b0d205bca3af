#include "platform/events.h"

#include <pthread.h>

#include <utility>

namespace ark {
namespace {

// One thread runs the program, so the pump needs no lock; DoEvents is called per 8 KiB block and
// must stay a single test of an empty function when nothing is installed.
std::function<void()> g_pump;
// The pump replaced last, kept alive until the next replacement: a pump may replace itself while
// it runs (a test pump that cancels once, say) without destroying the code being executed.
std::function<void()> g_retired;
thread_local bool t_helper = false;

}  // namespace

void DoEvents() {
    if (!t_helper && g_pump)
        g_pump();
}

void MarkHelperThread(const char* name) {
    t_helper = true;
    // Seen in top, perf and gdb; the kernel keeps at most 15 characters.
    if (name)
        ::pthread_setname_np(::pthread_self(), name);
}

std::function<void()> SetEventPump(std::function<void()> pump) {
    std::function<void()> previous = g_pump;
    g_retired = std::exchange(g_pump, std::move(pump));
    return previous;
}

}  // namespace ark
