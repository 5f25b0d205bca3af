#pragma once

namespace ark {

class CErrHandler;

// Makes `handler` show its failures as the window shows them: a beep and a critical message box
// titled with the application's title, or a plain box for a notice about the handler itself
// (tracing that cannot start). Only the window installs it; every other front end writes the
// error report alone.
void InstallErrorBox(CErrHandler& handler);

}  // namespace ark
