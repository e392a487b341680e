#pragma once
// Opening the process's one window around App: options, callbacks, bound
// operations, and closing it on SIGTERM/SIGINT as its close button would.
#include "base/error.h"
#include "platform/window_shell.h"

namespace quorvel {

class App;

// Title, saved size with the profile's minimum, hidden start for the
// internal-browser host's modes, menu, background and theme.
WindowOptions appWindowOptions(App& app);

// Binds the operations and runs the window until it has closed and the stop has run.
Status runAppWindow(App& app, WindowShell& shell);

// From now on SIGTERM and SIGINT ask the window to close (through beforeClose,
// so the stop order runs). Call before any other thread starts.
void closeWindowOnTerminationSignals(App& app, WindowShell& shell);

}  // namespace quorvel
