// A window for the desktop-input tests: red at (100, 100) to (300, 300) with
// a blue right half, holding the keyboard focus. It prints one line per thing
// that reaches it:
//   ready
//   button <n> <root x> <root y>
//   key <state mask> <keysym in hex>
//   targets <name> <name> ...                 (after Ctrl+V)
//   paste <target> <bytes in hex>             (text/uri-list when offered, else UTF8_STRING)
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The one connection, which the helpers below use as well: main opens it before it calls any of
// them.
xcb_connection_t* c;

// Creates the atom if the server does not have it yet (only_if_exists is 0). A failed request
// gives 0, which is XCB_ATOM_NONE.
xcb_atom_t atom(const char* name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::string(name).size()), name),
                                  nullptr);
  xcb_atom_t a = r ? r->atom : 0;
  std::free(r);
  return a;
}

std::string atomName(xcb_atom_t a) {
  auto* r = xcb_get_atom_name_reply(c, xcb_get_atom_name(c, a), nullptr);
  if (!r) return "?";
  // The name in the reply has no closing NUL, so its length must be given.
  std::string name(xcb_get_atom_name_name(r), static_cast<size_t>(xcb_get_atom_name_name_length(r)));
  std::free(r);
  return name;
}

// The server's key table, flat: each keycode has a row of `per` keysyms, the first row being that
// of keycode `min`.
struct Keymap {
  uint8_t min = 8;
  int per = 0;
  std::vector<xcb_keysym_t> syms;
  void read() {
    const xcb_setup_t* s = xcb_get_setup(c);
    min = s->min_keycode;
    auto* r = xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, s->min_keycode, static_cast<uint8_t>(s->max_keycode - s->min_keycode + 1)),
        nullptr);
    per = r->keysyms_per_keycode;
    auto* k = xcb_get_keyboard_mapping_keysyms(r);
    syms.assign(k, k + xcb_get_keyboard_mapping_keysyms_length(r));
    std::free(r);
  }
  // Column 0 is the plain key, column 1 the shifted one. With min 8 and per 7, keycode 55 is at
  // (55 - 8) * 7 = 329, shifted at 330. An empty shifted entry falls back to the plain one; a
  // place past the table gives 0.
  xcb_keysym_t at(xcb_keycode_t code, bool shift) const {
    size_t i = static_cast<size_t>(code - min) * static_cast<size_t>(per) + (shift ? 1 : 0);
    xcb_keysym_t k = i < syms.size() ? syms[i] : 0;
    return k || !shift ? k : at(code, false);
  }
};

}  // namespace

int main() {
  c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) return 1;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_atom_t clipboard = atom("CLIPBOARD"), targets = atom("TARGETS"), utf8 = atom("UTF8_STRING"),
                   uriList = atom("text/uri-list"), into = atom("TEST_PASTE");
  xcb_window_t win = xcb_generate_id(c), half = xcb_generate_id(c);
  // The values must follow the order of the mask's bits: background, override-redirect, events.
  // Override-redirect keeps a window manager from moving or framing the window, so the coordinates
  // hold.
  const uint32_t values[] = {0xff0000, 1, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_BUTTON_PRESS |
                                              XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, 100, 100, 200, 200, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  const uint32_t blue = 0x0000ff;
  // Placed relative to its parent, so it covers x 200 to 300 on the screen. It selects no events:
  // a click on it passes up to win and is reported there.
  xcb_create_window(c, XCB_COPY_FROM_PARENT, half, win, 100, 0, 100, 200, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXEL, &blue);
  xcb_map_window(c, half);
  xcb_map_window(c, win);
  xcb_flush(c);
  Keymap keys;
  keys.read();
  // Null means the connection broke, which is how the program ends.
  while (auto* e = xcb_wait_for_event(c)) {
    // The top bit marks events another client sent, as a clipboard owner does with its
    // SelectionNotify; it is masked off so they match too.
    switch (e->response_type & 0x7f) {
      case XCB_MAP_NOTIFY:
        // X refuses the focus to a window that is not viewable, so this waits for the map event.
        xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, win, XCB_CURRENT_TIME);
        // A round trip: its reply comes after the server has handled the focus request, so "ready"
        // is not printed too early.
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        std::printf("ready\n");
        break;
      case XCB_MAPPING_NOTIFY:
        keys.read();
        break;
      case XCB_BUTTON_PRESS: {
        auto* b = reinterpret_cast<xcb_button_press_event_t*>(e);
        std::printf("button %d %d %d\n", b->detail, b->root_x, b->root_y);
        break;
      }
      case XCB_KEY_PRESS: {
        auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
        xcb_keysym_t sym = keys.at(k->detail, k->state & XCB_MOD_MASK_SHIFT);
        std::printf("key %u 0x%x\n", k->state, sym);
        // A paste takes two steps: ask for the list of targets here, then for the data once that
        // list has arrived.
        if (sym == 'v' && (k->state & XCB_MOD_MASK_CONTROL))
          xcb_convert_selection(c, win, clipboard, targets, into, k->time);
        break;
      }
      case XCB_SELECTION_NOTIFY: {
        auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(e);
        if (n->property == XCB_ATOM_NONE) {
          std::printf("paste %s refused\n", atomName(n->target).c_str());
          break;
        }
        // The 1 deletes the property once read, leaving it free for the next conversion. The
        // length counts units of four bytes.
        auto* p = xcb_get_property_reply(c, xcb_get_property(c, 1, win, into, XCB_GET_PROPERTY_TYPE_ANY, 0, 1u << 24),
                                         nullptr);
        if (!p) break;
        auto* data = static_cast<const uint8_t*>(xcb_get_property_value(p));
        int length = xcb_get_property_value_length(p);
        if (n->target == targets) {
          auto* list = reinterpret_cast<const xcb_atom_t*>(data);
          bool files = false;
          std::string line = "targets";
          for (int i = 0; i < length / 4; ++i) {
            line += " " + atomName(list[i]);
            files = files || list[i] == uriList;
          }
          std::printf("%s\n", line.c_str());
          xcb_convert_selection(c, win, clipboard, files ? uriList : utf8, into, n->time);
        } else {
          std::string hex;
          char two[3];
          for (int i = 0; i < length; ++i) {
            std::snprintf(two, sizeof two, "%02x", data[i]);
            hex += two;
          }
          std::printf("paste %s %s\n", atomName(n->target).c_str(), hex.c_str());
        }
        std::free(p);
        break;
      }
      default:
        break;
    }
    // Into a pipe stdout is buffered in blocks; without the flush a waiting reader would not see
    // the line.
    std::fflush(stdout);
    std::free(e);
    // Sends the requests queued above before the loop blocks on the next event.
    xcb_flush(c);
  }
  return 0;
}
