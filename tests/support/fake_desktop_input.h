#pragma once
// A DesktopInput for unit tests: one line per call in `calls`, a pixel colour
// the test sets, and a call that fails when its line starts with `failOn`.
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "platform/desktop_input.h"

namespace quorvel {

class FakeDesktopInput : public DesktopInput {
 public:
  PixelColor colour;
  std::string failOn;  // a call whose line starts with this fails with `failure`
  std::string failure = "no display";
  std::chrono::microseconds delay{0};  // each call takes this long, to let runs overlap

  // "move 10 20", "button left down", "key 17 up", "pixel 5 6",
  // "clipboard text olá", "clipboard files /a /b".
  std::vector<std::string> calls;

  Status movePointer(int32_t x, int32_t y) override;
  Status pressButton(PointerButton button, bool down) override;
  Status pressKey(unsigned virtualKey, bool down) override;
  Result<PixelColor> pixel(int32_t x, int32_t y) override;
  Status setClipboardText(std::string_view utf8) override;
  Status setClipboardFiles(const std::vector<std::string>& paths) override;

 private:
  Status record(std::string line);
  std::mutex mu_;
};

}  // namespace quorvel
