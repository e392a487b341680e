#pragma once
// Combinations grabbed for the whole desktop, so that a press reaches this
// process whichever window has the focus.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace quorvel {

struct GlobalKeyEvent {
  int id = 0;            // the id the combination was grabbed under
  bool pressed = true;   // false: the key went up
};

// One grabber belongs to one thread: it is made, used and destroyed there,
// because a display connection must not be shared with other threads.
class GlobalHotkeyGrabber {
 public:
  virtual ~GlobalHotkeyGrabber() = default;
  // Grabs `keysym` (X numbering) with `modifiers` (Alt 1, Control 2, Shift 4,
  // Win 8) under `id`. A combination another program holds is an error whose
  // text is the system's reason.
  virtual Status grab(int id, std::uint32_t keysym, unsigned modifiers) = 0;
  // Releases the combination of `id`; false when it was not held.
  virtual Result<bool> ungrab(int id) = 0;
  // The next press or release of a grabbed combination, waiting at most
  // `timeout`. A held key may report several presses before its release.
  virtual std::optional<GlobalKeyEvent> waitForEvent(std::chrono::milliseconds timeout) = 0;
};

// Called on the thread that will use the grabber; an error (no display, a
// session whose windows X cannot see) is the reason every grab then gives.
using GlobalHotkeyGrabberFactory = std::function<Result<std::unique_ptr<GlobalHotkeyGrabber>>()>;

}  // namespace quorvel
