#include "x11/xcb_desktop_input.h"

#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "x11/xcb_clipboard_owner.h"

namespace quorvel {
namespace {

using Clock = std::chrono::steady_clock;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using XcbReply = std::unique_ptr<T, FreeDeleter>;

// Lower-case keysyms, so that a letter goes without Shift: "ctrl+a" is never Ctrl+Shift+A.
std::optional<uint32_t> keysymOf(unsigned vk) {
  if (vk >= 'A' && vk <= 'Z') return vk - 'A' + 'a';
  if (vk >= '0' && vk <= '9') return vk;
  if (vk >= 112 && vk <= 135) return 0xffbe + (vk - 112);  // F1 to F24
  static const std::map<unsigned, uint32_t> named = {
      {16, 0xffe1} /* Shift_L */,   {17, 0xffe3} /* Control_L */, {18, 0xffe9} /* Alt_L */,
      {91, 0xffeb} /* Super_L */,   {13, 0xff0d} /* Return */,    {9, 0xff09} /* Tab */,
      {27, 0xff1b} /* Escape */,    {32, 0x0020} /* space */,     {8, 0xff08} /* BackSpace */,
      {46, 0xffff} /* Delete */,    {45, 0xff63} /* Insert */,    {36, 0xff50} /* Home */,
      {35, 0xff57} /* End */,       {33, 0xff55} /* Prior */,     {34, 0xff56} /* Next */,
      {38, 0xff52} /* Up */,        {40, 0xff54} /* Down */,      {37, 0xff51} /* Left */,
      {39, 0xff53} /* Right */,     {93, 0xff67} /* Menu */,      {44, 0xff61} /* Print */,
  };
  auto it = named.find(vk);
  if (it == named.end()) return std::nullopt;
  return it->second;
}

int shiftOf(uint32_t mask) { return mask ? __builtin_ctz(mask) : 0; }

uint8_t component(uint32_t pixel, uint32_t mask) {
  if (!mask) return 0;
  uint32_t value = (pixel & mask) >> shiftOf(mask);
  uint32_t top = mask >> shiftOf(mask);
  return static_cast<uint8_t>(top == 255 ? value : value * 255 / top);
}

// Through Xwayland, XTest reaches only X windows and the root shows none of
// the others: a move or a paste would seem to work and do nothing.
bool waylandSession() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (type && std::string_view(type) == "wayland") || (wayland && *wayland);
}

// The display to drive, or why there is none.
Result<std::string> displayName() {
  if (waylandSession()) return fail("o bot de interação não funciona numa sessão Wayland", ErrorKind::NotInstalled);
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return fail("nenhuma tela X disponível: DISPLAY não está definido", ErrorKind::NotFound);
  return std::string(display);
}

std::string xErrorText(const xcb_generic_error_t& e) {
  if (e.error_code == 8) return "o ponto está fora da tela";  // BadMatch of GetImage
  return "o servidor X recusou o pedido (erro " + std::to_string(e.error_code) + ")";
}

constexpr std::string_view kNoAnswer = "o servidor X não respondeu a tempo";
// How long a call waits for a server that already missed a limit.
constexpr std::chrono::milliseconds kStalledGrace{200};

// A connection being opened on a thread of its own: xcb_connect waits for the
// server's greeting without a limit, and a stopped server never sends it.
struct Opening {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false, abandoned = false;
  xcb_connection_t* c = nullptr;
  int screen = 0;
};

class XcbDesktopInput final : public DesktopInput {
 public:
  explicit XcbDesktopInput(XcbDesktopInputOptions options) : options_(std::move(options)) {}
  ~XcbDesktopInput() override {
    std::lock_guard lock(mu_);
    // The lent keycodes get their empty mapping back.
    const auto until = Clock::now() + std::chrono::seconds(1);
    for (auto code : spares_)
      if (c_) (void)remap(code, 0, until);
    disconnect();
    for (auto& [thread, opening] : abandoned_) thread.join();
  }

  Status movePointer(int32_t x, int32_t y) override {
    std::lock_guard lock(mu_);
    auto deadline = Clock::now() + options_.callLimit;
    if (auto s = connect(deadline); !s) return s;
    // The server keeps the pointer on the screen; beyond 16 bits the protocol cannot say it.
    auto clamp = [](int32_t v) { return static_cast<int16_t>(std::clamp<int32_t>(v, -32768, 32767)); };
    return checked(xcb_test_fake_input_checked(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, clamp(x),
                                               clamp(y), 0),
                   deadline);
  }

  Status pressButton(PointerButton button, bool down) override {
    std::lock_guard lock(mu_);
    auto deadline = Clock::now() + options_.callLimit;
    if (auto s = connect(deadline); !s) return s;
    uint8_t detail = button == PointerButton::Right ? 3 : 1;
    return checked(xcb_test_fake_input_checked(c_, down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, detail,
                                               XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0),
                   deadline);
  }

  Status pressKey(unsigned virtualKey, bool down) override {
    std::lock_guard lock(mu_);
    auto deadline = Clock::now() + options_.callLimit;
    auto keysym = keysymOf(virtualKey);
    if (!keysym) return fail("a tecla " + std::to_string(virtualKey) + " não existe no X", ErrorKind::NotFound);
    if (auto s = connect(deadline); !s) return s;
    xcb_keycode_t keycode = 0;
    if (auto held = held_.find(virtualKey); !down && held != held_.end()) {
      keycode = held->second;  // released as it was pressed, whatever the map says now
    } else {
      auto found = keycodeFor(*keysym, deadline);
      if (!found) return fail(found.error());
      keycode = *found;
    }
    auto s = checked(xcb_test_fake_input_checked(c_, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode,
                                                 XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0),
                     deadline);
    if (s && down) held_[virtualKey] = keycode;
    if (s && !down) held_.erase(virtualKey);
    return s;
  }

  Result<PixelColor> pixel(int32_t x, int32_t y) override {
    std::lock_guard lock(mu_);
    auto deadline = Clock::now() + options_.callLimit;
    if (auto s = connect(deadline); !s) return fail(s.error());
    if (x < 0 || y < 0 || x >= screenWidth_ || y >= screenHeight_) return fail("o ponto está fora da tela", ErrorKind::Invalid);
    auto cookie = xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, static_cast<int16_t>(x),
                                static_cast<int16_t>(y), 1, 1, ~0u);
    auto reply = await<xcb_get_image_reply_t>(cookie.sequence, deadline);
    if (!reply) return fail(reply.error());
    const uint8_t* data = xcb_get_image_data(reply->get());
    int length = xcb_get_image_data_length(reply->get());
    int bytes = (bitsPerPixel_ + 7) / 8;
    if (bytes < 1 || bytes > 4 || length < bytes) return fail("formato de imagem do servidor X não suportado");
    uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) {
      int at = lsbFirst_ ? bytes - 1 - i : i;
      value = (value << 8) | data[at];
    }
    return PixelColor{component(value, redMask_), component(value, greenMask_), component(value, blueMask_)};
  }

  Status setClipboardText(std::string_view utf8) override {
    std::string text(utf8);
    std::vector<ClipboardOffer> offers = {
        {"UTF8_STRING", text}, {"text/plain;charset=utf-8", text}, {"TEXT", text}};
    // STRING is Latin-1: offered only when the text is ASCII, the same bytes in both.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      offers.push_back({"STRING", text});
      offers.push_back({"text/plain", text});
    }
    return offer(offers);
  }

  Status setClipboardFiles(const std::vector<std::string>& paths) override {
    std::vector<std::string> absolute;
    for (const auto& p : paths) {
      std::error_code ec;
      auto full = std::filesystem::absolute(p, ec);
      if (ec) return fail(systemError(ec.value()).wrap(p));
      absolute.push_back(full.lexically_normal().string());
    }
    return offer({{"text/uri-list", uriListClipboardText(absolute)},
                  {"x-special/gnome-copied-files", copiedFilesClipboardText(absolute)}});
  }

 private:
  Result<std::pair<xcb_connection_t*, int>> open(const std::string& display, Clock::time_point deadline) {
    // A server that has not greeted the last opening yet gets no second one.
    if (!abandoned_.empty()) {
      auto& last = *abandoned_.back().second;
      std::unique_lock lock(last.mu);
      if (!last.cv.wait_until(lock, std::min(deadline, Clock::now() + kStalledGrace), [&] { return last.done; }))
        return fail(std::string(kNoAnswer), ErrorKind::Timeout);
    }
    std::erase_if(abandoned_, [](auto& s) {
      std::lock_guard lock(s.second->mu);
      if (s.second->done) s.first.join();
      return s.second->done;
    });
    auto opening = std::make_shared<Opening>();
    std::thread thread([opening, display] {
      int screen = 0;
      xcb_connection_t* c = xcb_connect(display.c_str(), &screen);
      std::lock_guard lock(opening->mu);
      if (opening->abandoned) {
        xcb_disconnect(c);
      } else {
        opening->c = c;
        opening->screen = screen;
      }
      opening->done = true;
      opening->cv.notify_all();
    });
    std::unique_lock lock(opening->mu);
    if (!opening->cv.wait_until(lock, deadline, [&] { return opening->done; })) {
      opening->abandoned = true;
      lock.unlock();
      abandoned_.emplace_back(std::move(thread), std::move(opening));
      return fail(std::string(kNoAnswer), ErrorKind::Timeout);
    }
    lock.unlock();
    thread.join();
    return std::pair{opening->c, opening->screen};
  }

  Status connect(Clock::time_point deadline) {
    if (c_ && stalled_) {
      void* reply = nullptr;
      xcb_generic_error_t* error = nullptr;
      const int got = waitFor(*stalled_, std::min(deadline, Clock::now() + kStalledGrace), &reply, &error);
      std::free(reply);
      std::free(error);
      if (got == 0) return fail(std::string(kNoAnswer), ErrorKind::Timeout);
      stalled_.reset();
    }
    if (c_ && !xcb_connection_has_error(c_)) return ok();
    disconnect();
    auto display = displayName();
    if (!display) return fail(display.error());
    auto opened = open(*display, deadline);
    if (!opened) return fail(opened.error());
    c_ = opened->first;
    const int screen = opened->second;
    if (xcb_connection_has_error(c_)) {
      disconnect();
      return fail("não foi possível abrir a tela X " + *display, ErrorKind::NotFound);
    }
    const xcb_setup_t* setup = xcb_get_setup(c_);
    auto it = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
    const xcb_screen_t* s = it.data;
    root_ = s->root;
    screenWidth_ = s->width_in_pixels;
    screenHeight_ = s->height_in_pixels;
    minKeycode_ = setup->min_keycode;
    maxKeycode_ = setup->max_keycode;
    lsbFirst_ = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
      if (f.data->depth == s->root_depth) bitsPerPixel_ = f.data->bits_per_pixel;
    for (auto d = xcb_screen_allowed_depths_iterator(s); d.rem; xcb_depth_next(&d))
      for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
        if (v.data->visual_id == s->root_visual) {
          redMask_ = v.data->red_mask;
          greenMask_ = v.data->green_mask;
          blueMask_ = v.data->blue_mask;
        }
    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(c_, &xcb_test_id);
    if (!xtest || !xtest->present) {
      disconnect();
      return fail("o servidor X não oferece a extensão XTEST", ErrorKind::NotInstalled);
    }
    return ok();
  }

  void disconnect() {
    if (c_) xcb_disconnect(c_);
    c_ = nullptr;
    stalled_.reset();
    held_.clear();
    spares_.clear();
  }

  // 1: the request's reply or error is in; 0: not by the deadline; -1: the connection ended.
  int waitFor(unsigned sequence, Clock::time_point deadline, void** reply, xcb_generic_error_t** error) {
    xcb_flush(c_);
    for (;;) {
      if (xcb_poll_for_reply(c_, sequence, reply, error)) return xcb_connection_has_error(c_) ? -1 : 1;
      if (xcb_connection_has_error(c_)) return -1;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return 0;
      pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left));
    }
  }

  // The reply of one request, waited for no later than the deadline. Past it
  // the request is left in flight: until its answer comes, the calls that
  // follow fail at once instead of each waiting its whole limit.
  template <class Reply>
  Result<XcbReply<Reply>> await(unsigned sequence, Clock::time_point deadline) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    const int got = waitFor(sequence, deadline, &reply, &error);
    XcbReply<Reply> answer(static_cast<Reply*>(reply));
    XcbReply<xcb_generic_error_t> refused(error);
    if (got == 0) {
      stalled_ = sequence;
      return fail(std::string(kNoAnswer), ErrorKind::Timeout);
    }
    if (got < 0) {
      disconnect();
      return fail("a conexão com o servidor X terminou", ErrorKind::Closed);
    }
    if (refused) return fail(xErrorText(*refused));
    return answer;
  }

  // A request without a reply: the round trip after it says whether the server took it.
  Status checked(xcb_void_cookie_t cookie, Clock::time_point deadline) {
    auto sync = await<xcb_get_input_focus_reply_t>(xcb_get_input_focus(c_).sequence, deadline);
    if (!sync) {
      if (c_) xcb_discard_reply(c_, cookie.sequence);
      return fail(sync.error());
    }
    if (XcbReply<xcb_generic_error_t> e{xcb_request_check(c_, cookie)}) return fail(xErrorText(*e));
    return ok();
  }

  // The key whose plain (unshifted) symbol is the keysym, or a spare keycode
  // lent to it while no key of the map has it.
  Result<xcb_keycode_t> keycodeFor(uint32_t keysym, Clock::time_point deadline) {
    const uint8_t count = static_cast<uint8_t>(maxKeycode_ - minKeycode_ + 1);
    auto map = await<xcb_get_keyboard_mapping_reply_t>(
        xcb_get_keyboard_mapping(c_, minKeycode_, count).sequence, deadline);
    if (!map) return fail(map.error());
    const int per = (*map)->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map->get());
    const int length = xcb_get_keyboard_mapping_keysyms_length(map->get());
    if (per == 0) return fail("o teclado do servidor X não tem teclas");
    std::optional<xcb_keycode_t> empty;
    for (int i = 0; i + per <= length; i += per) {
      auto code = static_cast<xcb_keycode_t>(minKeycode_ + i / per);
      if (syms[i] == keysym) return code;
      if (std::all_of(syms + i, syms + i + per, [](xcb_keysym_t k) { return k == 0; })) empty = code;
    }
    // A keycode lent before is lent again unless it is held down right now
    // (a modifier the map lacks, under the main key); else one more empty one.
    auto held = [&](xcb_keycode_t code) {
      return std::any_of(held_.begin(), held_.end(), [&](const auto& h) { return h.second == code; });
    };
    auto reuse = std::find_if(spares_.begin(), spares_.end(), [&](xcb_keycode_t code) { return !held(code); });
    xcb_keycode_t lent = reuse != spares_.end() ? *reuse : empty.value_or(0);
    if (!lent) return fail("o teclado do servidor X não tem tecla livre para este símbolo", ErrorKind::NotFound);
    if (reuse == spares_.end()) spares_.push_back(lent);
    if (auto s = remap(lent, keysym, deadline); !s) return fail(s.error());
    return lent;
  }

  Status remap(xcb_keycode_t keycode, uint32_t keysym, Clock::time_point deadline) {
    const xcb_keysym_t syms[2] = {keysym, keysym};
    return checked(xcb_change_keyboard_mapping_checked(c_, 1, keycode, 2, syms), deadline);
  }

  Status offer(const std::vector<ClipboardOffer>& offers) {
    auto deadline = Clock::now() + options_.callLimit;
    if (auto display = displayName(); !display) return fail(display.error());
    ProcessLauncher& launcher = options_.launcher ? *options_.launcher : systemProcessLauncher();
    return startClipboardOwner(launcher, options_.clipboardOwnerExe, offers, deadline);
  }

  XcbDesktopInputOptions options_;
  std::mutex mu_;
  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = XCB_WINDOW_NONE;
  int screenWidth_ = 0, screenHeight_ = 0;
  uint8_t minKeycode_ = 8, maxKeycode_ = 255;
  bool lsbFirst_ = true;
  int bitsPerPixel_ = 32;
  uint32_t redMask_ = 0, greenMask_ = 0, blueMask_ = 0;
  std::map<unsigned, xcb_keycode_t> held_;  // virtual key -> the keycode it went down with
  std::vector<xcb_keycode_t> spares_;  // keycodes lent to keysyms the map lacks
  std::optional<unsigned> stalled_;  // a request the server has not answered in time
  // Openings that outlived their call; each ends once the server answers.
  std::vector<std::pair<std::thread, std::shared_ptr<Opening>>> abandoned_;
};

}  // namespace

std::unique_ptr<DesktopInput> makeXcbDesktopInput(XcbDesktopInputOptions options) {
  return std::make_unique<XcbDesktopInput>(std::move(options));
}

}  // namespace quorvel
