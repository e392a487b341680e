#pragma once
// The desktop of $DISPLAY driven through the XTest extension: the pointer,
// buttons 1 and 3, keys, one pixel of the root window, and the clipboard,
// which a small process of its own holds (x11/xcb_clipboard_owner.h).
#include <chrono>
#include <filesystem>
#include <memory>

#include "platform/desktop_input.h"

namespace quorvel {

class ProcessLauncher;

struct XcbDesktopInputOptions {
  // The executable started with kClipboardOwnerArgument; empty: this process's own.
  std::filesystem::path clipboardOwnerExe{};
  ProcessLauncher* launcher = nullptr;  // null: the system's
  std::chrono::milliseconds callLimit = kDesktopInputCallLimit;
};

// Connects on first use, and again after the X server went away; without a
// display every call fails at once.
std::unique_ptr<DesktopInput> makeXcbDesktopInput(XcbDesktopInputOptions options = {});

}  // namespace quorvel
