/*
 * Turns each desktop call into one text line and passes it to record(), which stores it and
 * decides whether the call succeeds. The formatting here fixes the wording that tests compare
 * against and that failOn matches.
 */
#include "tests/support/fake_desktop_input.h"

#include <thread>
#include <utility>

#include <fmt/core.h>

namespace quorvel {

Status FakeDesktopInput::record(std::string line) {
  // The wait comes before the lock, so calls from several threads wait side by side rather than in
  // turn.
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  std::lock_guard lock(mu_);
  // Tested before the line is moved away; an empty failOn must be excluded because every string
  // starts with it. With "button left", "button left down" fails and "button right up" succeeds,
  // yet both are recorded.
  bool fails = !failOn.empty() && line.starts_with(failOn);
  calls.push_back(std::move(line));
  if (fails) return fail(failure);
  return ok();
}

Status FakeDesktopInput::movePointer(int32_t x, int32_t y) { return record(fmt::format("move {} {}", x, y)); }

Status FakeDesktopInput::pressButton(PointerButton button, bool down) {
  return record(fmt::format("button {} {}", button == PointerButton::Left ? "left" : "right", down ? "down" : "up"));
}

Status FakeDesktopInput::pressKey(unsigned virtualKey, bool down) {
  return record(fmt::format("key {} {}", virtualKey, down ? "down" : "up"));
}

Result<PixelColor> FakeDesktopInput::pixel(int32_t x, int32_t y) {
  if (auto s = record(fmt::format("pixel {} {}", x, y)); !s) return fail(s.error());
  return colour;
}

Status FakeDesktopInput::setClipboardText(std::string_view utf8) {
  return record(fmt::format("clipboard text {}", utf8));
}

Status FakeDesktopInput::setClipboardFiles(const std::vector<std::string>& paths) {
  std::string line = "clipboard files";
  for (const auto& p : paths) line += " " + p;
  return record(std::move(line));
}

}  // namespace quorvel
