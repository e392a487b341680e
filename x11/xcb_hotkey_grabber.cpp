#include "x11/xcb_hotkey_grabber.h"

#include <poll.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorvel {
namespace {

constexpr std::uint32_t kNumLockKeysym = 0xff7f;
// How long a release waits for the press that would make it a key repeat.
constexpr std::chrono::milliseconds kRepeatGap{10};

// Bits in the numbering of the hotkey seam: Alt 1, Control 2, Shift 4, Win 8.
std::uint16_t xModifiers(unsigned bits) {
  std::uint16_t mask = 0;
  if (bits & 1) mask |= XCB_MOD_MASK_1;
  if (bits & 2) mask |= XCB_MOD_MASK_CONTROL;
  if (bits & 4) mask |= XCB_MOD_MASK_SHIFT;
  if (bits & 8) mask |= XCB_MOD_MASK_4;
  return mask;
}

Error xError(const xcb_generic_error_t& e) {
  if (e.error_code == XCB_ACCESS)
    return Error("a combinação já é usada por outro programa", ErrorKind::InUse);
  return Error("o servidor X recusou o pedido (erro " + std::to_string(e.error_code) + ")");
}

struct Grab {
  std::vector<xcb_keycode_t> keycodes;
  std::uint16_t modifiers = 0;
};

class XcbHotkeyGrabber final : public GlobalHotkeyGrabber {
 public:
  XcbHotkeyGrabber(xcb_connection_t* c, xcb_window_t root) : c_(c), root_(root) { readKeyboard(); }
  ~XcbHotkeyGrabber() override {
    std::free(pending_);
    xcb_disconnect(c_);  // the server drops this client's grabs
  }

  Status grab(int id, std::uint32_t keysym, unsigned modifiers) override {
    readKeyboard();  // the layout may have changed since the last grab
    Grab g{keycodesOf(keysym), xModifiers(modifiers)};
    if (g.keycodes.empty()) return fail("a tecla não existe no teclado atual", ErrorKind::NotFound);
    std::vector<xcb_void_cookie_t> cookies;
    for (auto code : g.keycodes)
      for (auto extra : lockVariants())
        cookies.push_back(xcb_grab_key_checked(c_, 1, root_, g.modifiers | extra, code, XCB_GRAB_MODE_ASYNC,
                                               XCB_GRAB_MODE_ASYNC));
    auto refused = firstError(cookies);
    if (refused) {
      release(g);  // the variants that did succeed
      return fail(*refused);
    }
    grabs_[id] = std::move(g);
    return ok();
  }

  Result<bool> ungrab(int id) override {
    auto it = grabs_.find(id);
    if (it == grabs_.end()) return false;
    if (auto released = release(it->second); !released) return fail(released.error());
    grabs_.erase(it);
    return true;
  }

  std::optional<GlobalKeyEvent> waitForEvent(std::chrono::milliseconds timeout) override {
    xcb_generic_event_t* event = next(timeout);
    while (event) {
      auto found = keyEvent(*event);
      std::free(event);
      if (found) return found;
      event = next(std::chrono::milliseconds(0));
    }
    return std::nullopt;
  }

 private:
  // Every reply is read, so that no error of these requests is left queued.
  std::optional<Error> firstError(const std::vector<xcb_void_cookie_t>& cookies) {
    std::optional<Error> refused;
    for (auto cookie : cookies) {
      if (auto* e = xcb_request_check(c_, cookie)) {
        if (!refused) refused = xError(*e);
        std::free(e);
      }
    }
    return refused;
  }

  // Caps Lock and Num Lock change the state a press carries; each grab is
  // made with them on and off.
  std::vector<std::uint16_t> lockVariants() const {
    std::vector<std::uint16_t> v{0, XCB_MOD_MASK_LOCK};
    if (numLock_) v.insert(v.end(), {numLock_, static_cast<std::uint16_t>(numLock_ | XCB_MOD_MASK_LOCK)});
    return v;
  }

  Status release(const Grab& g) {
    std::vector<xcb_void_cookie_t> cookies;
    for (auto code : g.keycodes)
      for (auto extra : lockVariants())
        cookies.push_back(xcb_ungrab_key_checked(c_, code, root_, g.modifiers | extra));
    auto refused = firstError(cookies);
    if (refused) return fail(*refused);
    return ok();
  }

  void readKeyboard() {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    first_ = setup->min_keycode;
    const int count = setup->max_keycode - setup->min_keycode + 1;
    keysyms_.clear();
    perCode_ = 0;
    if (auto* map = xcb_get_keyboard_mapping_reply(c_, xcb_get_keyboard_mapping(c_, first_, count), nullptr)) {
      perCode_ = map->keysyms_per_keycode;
      auto* syms = xcb_get_keyboard_mapping_keysyms(map);
      keysyms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(map));
      std::free(map);
    }
    // NumLock's bit is whichever modifier row holds its key.
    numLock_ = 0;
    const auto numLockCodes = keycodesOf(kNumLockKeysym);
    if (auto* mods = xcb_get_modifier_mapping_reply(c_, xcb_get_modifier_mapping(c_), nullptr)) {
      auto* codes = xcb_get_modifier_mapping_keycodes(mods);
      for (int row = 0; row < 8; ++row)
        for (int k = 0; k < mods->keycodes_per_modifier; ++k)
          for (auto nl : numLockCodes)
            if (codes[row * mods->keycodes_per_modifier + k] == nl) numLock_ = static_cast<std::uint16_t>(1 << row);
      std::free(mods);
    }
  }

  std::vector<xcb_keycode_t> keycodesOf(std::uint32_t keysym) const {
    std::vector<xcb_keycode_t> codes;
    if (perCode_ == 0) return codes;
    for (std::size_t i = 0; i < keysyms_.size(); ++i) {
      // The first two columns: the key alone and with Shift.
      if (i % perCode_ < 2 && keysyms_[i] == keysym) {
        auto code = static_cast<xcb_keycode_t>(first_ + i / perCode_);
        if (codes.empty() || codes.back() != code) codes.push_back(code);
      }
    }
    return codes;
  }

  xcb_generic_event_t* next(std::chrono::milliseconds timeout) {
    if (pending_) return std::exchange(pending_, nullptr);
    if (auto* e = xcb_poll_for_event(c_)) return e;
    if (xcb_connection_has_error(c_)) {
      std::this_thread::sleep_for(timeout);  // a lost display: no busy loop
      return nullptr;
    }
    pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(timeout.count())) <= 0) return nullptr;
    return xcb_poll_for_event(c_);
  }

  // The event after a release: the press of a repeat follows it at once, but
  // not always in the same read.
  xcb_generic_event_t* eventSoon() {
    if (auto* e = xcb_poll_for_event(c_)) return e;
    pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(kRepeatGap.count())) <= 0) return nullptr;
    return xcb_poll_for_event(c_);
  }

  std::optional<GlobalKeyEvent> keyEvent(const xcb_generic_event_t& e) {
    const auto type = e.response_type & 0x7f;
    if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) return std::nullopt;
    const auto& key = reinterpret_cast<const xcb_key_press_event_t&>(e);
    if (type == XCB_KEY_RELEASE) {
      // The server's key repeat sends a release and a press of the same
      // moment; that release is no release.
      if (auto* after = eventSoon()) {
        const auto& next = reinterpret_cast<const xcb_key_press_event_t&>(*after);
        if ((after->response_type & 0x7f) == XCB_KEY_PRESS && next.detail == key.detail && next.time == key.time) {
          std::free(after);
          return idOf(key).transform([](int id) { return GlobalKeyEvent{id, true}; });
        }
        pending_ = after;
      }
      // A loaded machine can keep the repeat's press from coming within the
      // gap: the server itself tells whether the key is still held.
      if (stillDown(key.detail)) return std::nullopt;
    }
    if (type == XCB_KEY_PRESS) {
      auto id = idOf(key);
      if (id) down_[key.detail] = *id;
      return id.transform([](int pressed) { return GlobalKeyEvent{pressed, true}; });
    }
    // The modifiers may go up first: the key's release belongs to the grab
    // its press matched.
    auto it = down_.find(key.detail);
    if (it == down_.end()) return std::nullopt;
    GlobalKeyEvent released{it->second, false};
    down_.erase(it);
    return released;
  }

  // Whether the server holds the key down now (its repeat's release is no release).
  bool stillDown(xcb_keycode_t code) {
    auto* reply = xcb_query_keymap_reply(c_, xcb_query_keymap(c_), nullptr);
    if (!reply) return false;
    const bool down = (reply->keys[code / 8] >> (code % 8)) & 1;
    std::free(reply);
    return down;
  }

  std::optional<int> idOf(const xcb_key_press_event_t& key) const {
    const std::uint16_t relevant =
        XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;
    const std::uint16_t mods = key.state & relevant;
    for (const auto& [id, g] : grabs_) {
      if (g.modifiers != mods) continue;
      for (auto code : g.keycodes)
        if (code == key.detail) return id;
    }
    return std::nullopt;
  }

  xcb_connection_t* c_;
  xcb_window_t root_;
  std::map<int, Grab> grabs_;
  std::map<xcb_keycode_t, int> down_;  // keys pressed as a grab, by keycode
  std::vector<xcb_keysym_t> keysyms_;
  xcb_keycode_t first_ = 0;
  std::size_t perCode_ = 0;
  std::uint16_t numLock_ = 0;
  xcb_generic_event_t* pending_ = nullptr;
};

bool waylandSession() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (type && std::strcmp(type, "wayland") == 0) || (wayland && *wayland);
}

}  // namespace

Result<std::unique_ptr<GlobalHotkeyGrabber>> openXcbHotkeyGrabber() {
  if (waylandSession())
    return fail("teclas de atalho globais não funcionam numa sessão Wayland", ErrorKind::NotInstalled);
  int screenNumber = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return fail("não há tela X disponível", ErrorKind::NotInstalled);
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    xcb_disconnect(c);
    return fail("não há tela X disponível", ErrorKind::NotInstalled);
  }
  return std::make_unique<XcbHotkeyGrabber>(c, it.data->root);
}

}  // namespace quorvel
