#pragma once
// Driving the user's desktop as a person at the keyboard would: the pointer,
// its buttons, keys by Windows virtual-key code, one pixel of the screen and
// the clipboard. Every call acts at once on whatever window has the focus; no
// window is raised. Without a display every call fails at once, and no call
// may hang: a host bounds each one (kDesktopInputCallLimit).
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvel {

inline constexpr std::chrono::seconds kDesktopInputCallLimit{10};

enum class PointerButton { Left, Right };

struct PixelColor {
  uint8_t red = 0, green = 0, blue = 0;
  friend bool operator==(const PixelColor&, const PixelColor&) = default;
};

class DesktopInput {
 public:
  virtual ~DesktopInput() = default;
  // Screen coordinates in pixels from the top left of the whole desktop.
  virtual Status movePointer(int32_t x, int32_t y) = 0;
  virtual Status pressButton(PointerButton button, bool down) = 0;
  // A key by its Windows virtual-key code; a host presses only that key, so
  // the modifiers held are the ones the caller pressed.
  virtual Status pressKey(unsigned virtualKey, bool down) = 0;
  // The colour on screen at the point; the pointer does not move.
  virtual Result<PixelColor> pixel(int32_t x, int32_t y) = 0;
  // The clipboard's content, kept until another program takes it.
  virtual Status setClipboardText(std::string_view utf8) = 0;
  virtual Status setClipboardFiles(const std::vector<std::string>& paths) = 0;
};

// What a file list offers on an X clipboard: `text/uri-list` (one file URI a
// line, each ended by CR LF) and `x-special/gnome-copied-files` ("copy" and
// then one URI a line), the form file managers paste from.
std::string uriListClipboardText(const std::vector<std::string>& absolutePaths);
std::string copiedFilesClipboardText(const std::vector<std::string>& absolutePaths);

}  // namespace quorvel
