#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "skills/global_hotkeys/hotkey_manager.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"
#include "x11/xcb_hotkey_grabber.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// The manager over real X grabs, as the window process puts them together.
TEST(HotkeyManagerOnX, AHeldCombinationFiresOnceAndAHeldOneIsRefused) {
  testing::Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  ScopedEnv display("DISPLAY", x.display());
  ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  ScopedEnv session("XDG_SESSION_TYPE", std::nullopt);

  std::mutex mu;
  std::condition_variable arrived;
  std::vector<std::string> fired;
  {
    HotkeyManager manager(openXcbHotkeyGrabber, [&](const HotkeyRegistration& r) {
      std::lock_guard lock(mu);
      fired.push_back(r.id + " " + r.accelerator);
      arrived.notify_all();
    });
    HotkeyManager other(openXcbHotkeyGrabber, nullptr);  // another X client
    ASSERT_TRUE(other.registerHotkey({"x", "Ctrl+Alt+K", "f", "none", std::nullopt}));
    auto refused = manager.registerHotkey({"k", "ctrl-alt-k", "f", "none", std::nullopt});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "não foi possível registrar a tecla de atalho: a combinação já é usada por outro programa");

    auto added = manager.registerHotkey({"b", "alt+ctrl+b", "f", "none", std::nullopt});
    ASSERT_TRUE(added) << added.error().text();
    // Held past the start of the key repeat, then a second, short press.
    ASSERT_EQ(std::system("xdotool keydown ctrl+alt+b sleep 1.2 keyup b keyup alt keyup ctrl sleep 0.2 "
                          "key ctrl+alt+b"),
              0);
    // A last combination pressed after them comes after every event they caused:
    // once it fired, a wrong third one would have too.
    ASSERT_TRUE(manager.registerHotkey({"m", "ctrl+alt+m", "f", "none", std::nullopt}));
    ASSERT_EQ(std::system("xdotool key ctrl+alt+m"), 0);
    std::unique_lock lock(mu);
    ASSERT_TRUE(arrived.wait_for(lock, 20s, [&] { return !fired.empty() && fired.back().starts_with("m "); }));
  }
  EXPECT_EQ(fired, (std::vector<std::string>{"b Ctrl+Alt+B", "b Ctrl+Alt+B", "m Ctrl+Alt+M"}));
}

}  // namespace
}  // namespace quorvel
