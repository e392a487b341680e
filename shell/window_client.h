#pragma once
// The window process's side of the web host: a WindowShell whose window is
// shown by the host of this data root, started here when none runs.
#include <memory>

#include "platform/window_shell.h"

namespace quorvel {

std::unique_ptr<WindowShell> makeWindowShell();

// A message box for failures outside any window (start-up); blocks until it
// is closed. When the host cannot be reached the text goes to stderr.
void showStandaloneMessageBox(const MessageBoxOptions& options);

}  // namespace quorvel
