#pragma once

namespace ark {

class CErrHandler;

// Makes `handler` show its failures as the window shows them: a beep and a critical message box
// titled with the application's title, or a plain box for a notice about the handler itself
// (tracing that cannot start); and the engine's notices as boxes of their own style. Only the
// window installs it; every other front end writes the error report alone, and notices to
// standard error.
void InstallErrorBox(CErrHandler& handler);

}  // namespace ark
