#pragma once
// The window process's side of the web host: a WindowShell whose window is
// shown by the host of this data root, started here when none runs.
#include <memory>
#include <optional>

#include "core/launch/webview_prerequisite.h"
#include "platform/window_shell.h"

namespace quorvel {

std::unique_ptr<WindowShell> makeWindowShell();

// The WebKitGTK of the web host that shows the shell's window, reached (and
// started when none runs) for it; none when the host did not say.
Result<std::optional<RuntimeVersion>> hostWebKitVersion(WindowShell& shell);

// A message box for failures outside any window (start-up); blocks until it
// is closed. When the host cannot be reached the text goes to stderr.
void showStandaloneMessageBox(const MessageBoxOptions& options);

}  // namespace quorvel
