/*
 * Checks the hotkey grabber against a private X server, with keys typed from outside by xdotool.
 * The fixture points DISPLAY at that server and clears the Wayland variables before the grabber is
 * opened, since the grabber finds its display through the environment. A second X connection plays
 * the rival program that holds or wants the same combination. Tests register an id with grab, type
 * keys, and compare the reported id and pressed pairs.
 */
#include "x11/xcb_hotkey_grabber.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <xcb/xcb.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// X keysyms of Latin letters equal their ASCII codes, so 0x62 is "b" and 0x6b is "k".
constexpr std::uint32_t kB = 0x62, kK = 0x6b;
constexpr unsigned kCtrlAlt = 3;

// A display of its own, reached as $DISPLAY, and a second X client on it.
class XcbHotkeyGrabberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(x_.display().empty()) << "Xvfb did not start";
    // Must come before the connect below: a null display name makes xcb read DISPLAY.
    display_.emplace("DISPLAY", x_.display());
    other_ = xcb_connect(nullptr, nullptr);
    ASSERT_EQ(xcb_connection_has_error(other_), 0);
  }
  void TearDown() override { xcb_disconnect(other_); }

  // Grabs Ctrl+Alt+<keycode of keysym> for the other client; true when the server took it.
  bool otherGrabs(std::uint32_t keysym) {
    const xcb_setup_t* setup = xcb_get_setup(other_);
    auto root = xcb_setup_roots_iterator(setup).data->root;
    auto* map = xcb_get_keyboard_mapping_reply(
        other_, xcb_get_keyboard_mapping(other_, setup->min_keycode, setup->max_keycode - setup->min_keycode + 1),
        nullptr);
    xcb_keycode_t code = 0;
    auto* syms = xcb_get_keyboard_mapping_keysyms(map);
    for (int i = 0; i < xcb_get_keyboard_mapping_keysyms_length(map); ++i)
      if (syms[i] == keysym) {
        // The symbols form one flat array with keysyms_per_keycode slots for each keycode. With a
        // first keycode of 8 and 7 slots, index 15 belongs to 8 + 15 / 7 = 10.
        code = static_cast<xcb_keycode_t>(setup->min_keycode + i / map->keysyms_per_keycode);
        break;
      }
    std::free(map);
    // The checked request waits for the server's verdict; a null error means the grab was
    // accepted.
    auto* e = xcb_request_check(other_, xcb_grab_key_checked(other_, 1, root, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1,
                                                             code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    std::free(e);
    return e == nullptr;
  }

  static void type(const std::string& keys) {
    // A failed assertion leaves only this helper, and the calling test goes on.
    ASSERT_EQ(std::system(("xdotool key --delay 20 " + keys).c_str()), 0) << keys;
  }

  // Collects until one wait of 300 ms brings nothing, so an expected empty list costs one full
  // wait.
  static std::vector<std::pair<int, bool>> events(GlobalHotkeyGrabber& g) {
    std::vector<std::pair<int, bool>> seen;
    while (auto e = g.waitForEvent(300ms)) seen.emplace_back(e->id, e->pressed);
    return seen;
  }

  // Declared first, so it is destroyed last: the environment is restored while the server still
  // exists.
  testing::Xvfb x_;
  // This server as the display, with no Wayland session to prefer; all put back after.
  std::optional<ScopedEnv> display_;
  ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
  ScopedEnv session_{"XDG_SESSION_TYPE", std::nullopt};
  xcb_connection_t* other_ = nullptr;
};

TEST_F(XcbHotkeyGrabberTest, ReportsPressesWhateverTheLockKeys) {
  auto grabber = openXcbHotkeyGrabber();
  ASSERT_TRUE(grabber) << grabber.error().text();
  ASSERT_TRUE((*grabber)->grab(1001, kB, kCtrlAlt));
  type("ctrl+alt+b");
  EXPECT_EQ(events(**grabber), (std::vector<std::pair<int, bool>>{{1001, true}, {1001, false}}));
  // Num Lock and Caps Lock on: the same combination still reaches the grab.
  type("Num_Lock Caps_Lock ctrl+alt+b Num_Lock Caps_Lock");
  EXPECT_EQ(events(**grabber), (std::vector<std::pair<int, bool>>{{1001, true}, {1001, false}}));
  // Same modifiers but a key that was not grabbed, so nothing may be reported.
  type("ctrl+alt+k");
  EXPECT_TRUE(events(**grabber).empty());
}

TEST_F(XcbHotkeyGrabberTest, AHeldKeyGoesUpOnce) {
  auto grabber = openXcbHotkeyGrabber();
  ASSERT_TRUE(grabber);
  ASSERT_TRUE((*grabber)->grab(1001, kB, kCtrlAlt));
  // Long enough for the server's key repeat to start.
  ASSERT_EQ(std::system("xdotool keydown ctrl+alt+b sleep 1.2 keyup b keyup alt keyup ctrl"), 0);
  auto seen = events(**grabber);
  // Two presses and the final release are the least that shows a repeat.
  ASSERT_GE(seen.size(), 3u) << "the key did not repeat";
  EXPECT_EQ(seen.back(), (std::pair<int, bool>{1001, false}));
  seen.pop_back();
  // With the last release taken off, a release between two repeats would fail here.
  for (auto e : seen) EXPECT_EQ(e, (std::pair<int, bool>{1001, true}));
}

TEST_F(XcbHotkeyGrabberTest, ACombinationAnotherClientHoldsIsRefused) {
  ASSERT_TRUE(otherGrabs(kK));
  auto grabber = openXcbHotkeyGrabber();
  ASSERT_TRUE(grabber);
  auto refused = (*grabber)->grab(1001, kK, kCtrlAlt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "a combinação já é usada por outro programa");
  EXPECT_EQ(refused.error().kind(), ErrorKind::InUse);
  // The refused grab left none of its lock variants behind.
  auto released = (*grabber)->ungrab(1001);
  ASSERT_TRUE(released);
  EXPECT_FALSE(*released);
}

TEST_F(XcbHotkeyGrabberTest, UngrabFreesTheCombinationForOthers) {
  auto grabber = openXcbHotkeyGrabber();
  ASSERT_TRUE(grabber);
  ASSERT_TRUE((*grabber)->grab(1001, kB, kCtrlAlt));
  // The same attempt is made before and after the ungrab, which shows that the server's state
  // changed and not only the grabber's own record.
  EXPECT_FALSE(otherGrabs(kB));
  auto released = (*grabber)->ungrab(1001);
  ASSERT_TRUE(released);
  EXPECT_TRUE(*released);
  EXPECT_TRUE(otherGrabs(kB));
}

TEST_F(XcbHotkeyGrabberTest, RefusesWaylandAndAMissingDisplay) {
  const std::pair<const char*, const char*> cases[] = {
      {"XDG_SESSION_TYPE", "wayland"},
      {"WAYLAND_DISPLAY", "wayland-0"},
      {"DISPLAY", ":999999"},
  };
  for (auto [name, value] : cases) {
    // Restored at the end of each pass, so a case changes one variable only and the others keep
    // the fixture's values.
    ScopedEnv set(name, value);
    auto grabber = openXcbHotkeyGrabber();
    EXPECT_FALSE(grabber) << name;
    if (!grabber) {
      EXPECT_EQ(grabber.error().kind(), ErrorKind::NotInstalled) << name;
    }
  }
}

}  // namespace
}  // namespace quorvel
