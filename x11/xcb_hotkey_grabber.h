#pragma once
// System-wide hotkeys on the X display: key grabs on the root window, over a
// connection of the grabber's own.
#include <memory>

#include "base/error.h"
#include "platform/global_hotkey_grabber.h"

namespace quorvel {

// Opens $DISPLAY. A Wayland session is refused: X grabs there see only the
// keys typed into X windows, so a hotkey would seem to work and then not.
Result<std::unique_ptr<GlobalHotkeyGrabber>> openXcbHotkeyGrabber();

}  // namespace quorvel
