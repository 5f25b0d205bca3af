#pragma once

#include <functional>

namespace ark {

// Lets pending window messages run. Only the window's own long loops call it (filling the
// contents tree); the engine reaches a Checkpoint passed in instead. The host installs the pump:
// Qt's event processing (rate-limited) in the program, nothing in headless runs, a scripted
// callback in tests.
void DoEvents();

// Marks the calling thread as a helper of the engine: DoEvents does nothing on it, since only the
// program's own thread may run the message loop. `name`, when given, names the thread for the
// system's tools.
void MarkHelperThread(const char* name = nullptr);

// Installs the pump; an empty function restores the headless no-op. Returns the previous pump.
// A pump may replace itself while it runs.
std::function<void()> SetEventPump(std::function<void()> pump);

}  // namespace ark
