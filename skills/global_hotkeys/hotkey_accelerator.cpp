/*
 * Turns an accelerator text into modifier bits, a virtual key and one canonical spelling, and maps
 * virtual keys to the X keysyms that a grab needs. The parser splits the text at plus signs, looks
 * each word up as a modifier, takes the one remaining word as the main key and rebuilds the text
 * in a fixed order. The virtual key joins the two halves: a key that hotkeyVirtualKey accepts also
 * needs a keysym, so a new named key needs a row in both tables. Nothing here keeps state between
 * calls.
 */
#include "skills/global_hotkeys/hotkey_accelerator.h"

#include <array>
#include <utility>

#include "base/ascii.h"
#include "base/identifier.h"

namespace quorvel {
namespace {

struct ModifierWord {
  std::string_view word;
  unsigned bit;
};

// Words are compared exactly and must be upper-case, as the parser upper-cases each part first.
// Several words may share a bit.
constexpr ModifierWord kModifierWords[] = {
    {"CTRL", kHotkeyControl}, {"CONTROL", kHotkeyControl}, {"CONTROLE", kHotkeyControl},
    {"ALT", kHotkeyAlt},      {"SHIFT", kHotkeyShift},     {"WIN", kHotkeyWin},
    {"WINDOWS", kHotkeyWin},  {"CMD", kHotkeyWin},         {"COMMAND", kHotkeyWin},
    {"META", kHotkeyWin},
};

// The order the canonical text always uses, whatever order the app wrote.
constexpr std::pair<unsigned, std::string_view> kCanonicalModifiers[] = {
    {kHotkeyControl, "Ctrl"}, {kHotkeyAlt, "Alt"}, {kHotkeyShift, "Shift"}, {kHotkeyWin, "Win"}};

struct NamedKey {
  std::string_view word;
  std::string_view displayName;
  unsigned virtualKey;
};

// Aliases share a code and a display name, so "del" and "delete" both come back as "Delete". A
// word here cannot contain a space or a hyphen, because the parser removes the one and splits at
// the other: "Page Up" is found as PAGEUP, but "Page-Up" becomes two main keys and fails.
constexpr NamedKey kNamedKeys[] = {
    {"ESC", "Esc", 0x1B},          {"ESCAPE", "Esc", 0x1B},       {"SPACE", "Space", 0x20},
    {"ENTER", "Enter", 0x0D},      {"RETURN", "Enter", 0x0D},     {"TAB", "Tab", 0x09},
    {"BACKSPACE", "Backspace", 0x08}, {"DELETE", "Delete", 0x2E}, {"DEL", "Delete", 0x2E},
    {"INSERT", "Insert", 0x2D},    {"INS", "Insert", 0x2D},       {"HOME", "Home", 0x24},
    {"END", "End", 0x23},          {"PAGEUP", "PageUp", 0x21},    {"PGUP", "PageUp", 0x21},
    {"PAGEDOWN", "PageDown", 0x22}, {"PGDN", "PageDown", 0x22},   {"UP", "Up", 0x26},
    {"DOWN", "Down", 0x28},        {"LEFT", "Left", 0x25},        {"RIGHT", "Right", 0x27},
};

constexpr unsigned kVirtualKeyF1 = 0x70;
// Function keys are numbered in sequence in both systems, so one offset serves both: F5 is 0x70 +
// 4 = 0x74 and 0xffbe + 4 = 0xffc2.
constexpr std::uint32_t kKeysymF1 = 0xffbe;

struct NamedKeysym {
  unsigned virtualKey;
  X11Keysym keysym;
};

// Keyed by virtual key, so aliases need no rows of their own.
constexpr NamedKeysym kNamedKeysyms[] = {
    {0x1B, {0xff1b, "Escape"}}, {0x20, {0x0020, "space"}},    {0x0D, {0xff0d, "Return"}},
    {0x09, {0xff09, "Tab"}},    {0x08, {0xff08, "BackSpace"}}, {0x2E, {0xffff, "Delete"}},
    {0x2D, {0xff63, "Insert"}}, {0x24, {0xff50, "Home"}},     {0x23, {0xff57, "End"}},
    {0x21, {0xff55, "Prior"}},  {0x22, {0xff56, "Next"}},     {0x26, {0xff52, "Up"}},
    {0x28, {0xff54, "Down"}},   {0x25, {0xff51, "Left"}},     {0x27, {0xff53, "Right"}},
};

// Static storage for the one-character keysym names ("a", "7") and "F1".."F24".
constexpr std::string_view kLetterNames = "abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kDigitNames = "0123456789";
constexpr std::array<std::string_view, 24> kFunctionNames = {
    "F1",  "F2",  "F3",  "F4",  "F5",  "F6",  "F7",  "F8",  "F9",  "F10", "F11", "F12",
    "F13", "F14", "F15", "F16", "F17", "F18", "F19", "F20", "F21", "F22", "F23", "F24"};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// No bit means that the word can only be the main key; whether such a key exists is decided later.
std::optional<unsigned> modifierBit(std::string_view word) {
  for (const auto& m : kModifierWords)
    if (m.word == word) return m.bit;
  return std::nullopt;
}

}  // namespace

Result<HotkeyKey> hotkeyVirtualKey(std::string_view word) {
  if (word.size() == 1) {
    char c = word[0];
    // For upper-case letters and digits the virtual-key code equals the ASCII code: "B" gives
    // 0x42.
    if ((c >= 'A' && c <= 'Z') || isDigit(c)) return HotkeyKey{static_cast<unsigned>(c), std::string(1, c)};
  }
  if ((word.size() == 2 || word.size() == 3) && word[0] == 'F' && isDigit(word[1])) {
    // At most two digits fit, so the number cannot overflow; a trailing
    // non-digit ("F1X") is ignored.
    unsigned n = 0;
    for (size_t i = 1; i < word.size() && isDigit(word[i]); ++i) n = n * 10 + static_cast<unsigned>(word[i] - '0');
    // "F5" gives n = 5, code 0x6F + 5 = 0x74 and the name at index 4. "F0" and "F25" fall through
    // to the named keys and end as unsupported.
    if (n >= 1 && n <= 24) return HotkeyKey{kVirtualKeyF1 - 1 + n, std::string(kFunctionNames[n - 1])};
  }
  for (const auto& k : kNamedKeys)
    if (k.word == word) return HotkeyKey{k.virtualKey, std::string(k.displayName)};
  return fail(std::string(kAcceleratorKeyUnsupported), ErrorKind::Invalid);
}

Result<HotkeyAccelerator> parseHotkeyAccelerator(std::string_view text) {
  std::string normalized;
  normalized.reserve(text.size());
  for (char c : text) {
    if (c == ' ') continue;
    // Since a hyphen always separates, it can never be a main key itself.
    normalized.push_back(c == '-' ? '+' : c);
  }
  std::string_view rest = trimSpace(normalized);
  if (rest.empty()) return fail(std::string(kAcceleratorRequired), ErrorKind::Invalid);

  unsigned modifiers = 0;
  std::optional<std::string> mainKey;
  while (true) {
    size_t cut = rest.find('+');
    std::string part = upperASCII(trimSpace(rest.substr(0, cut)));
    // Empty parts are skipped, so "Ctrl++B" reads as "Ctrl+B".
    if (!part.empty()) {
      if (auto bit = modifierBit(part)) {
        // The OR makes a repeated modifier harmless.
        modifiers |= *bit;
      } else if (mainKey) {
        // Even the same key twice fails, as in "Ctrl+B+B".
        return fail(std::string(kAcceleratorOneMainKey), ErrorKind::Invalid);
      } else {
        mainKey = std::move(part);
      }
    }
    // The test follows the handling of the part, because the last part has no plus sign after it.
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  if (modifiers == 0) return fail(std::string(kAcceleratorNeedsModifier), ErrorKind::Invalid);

  // For modifiers alone, such as "Ctrl+Alt", the empty word matches no key and gives the
  // unsupported-key error.
  auto key = hotkeyVirtualKey(mainKey.value_or(""));
  if (!key) return std::unexpected(key.error());

  std::string canonical;
  // "shift-ctrl-del" has bits 4 | 2 = 6 and becomes "Ctrl+Shift+Delete".
  for (auto [bit, name] : kCanonicalModifiers) {
    if (!(modifiers & bit)) continue;
    canonical += name;
    canonical += '+';
  }
  canonical += key->displayName;
  return HotkeyAccelerator{modifiers, key->virtualKey, std::move(canonical)};
}

std::optional<X11Keysym> hotkeyX11Keysym(unsigned virtualKey) {
  // Letters map to the lower-case keysym: it is the one an ordinary layout
  // puts first on the key, so the grab finds the key's code directly.
  if (virtualKey >= 'A' && virtualKey <= 'Z') {
    // 'B' (0x42) gives i = 1, so keysym 0x62 and the name "b".
    unsigned i = virtualKey - 'A';
    return X11Keysym{0x61 + i, kLetterNames.substr(i, 1)};
  }
  if (virtualKey >= '0' && virtualKey <= '9') {
    unsigned i = virtualKey - '0';
    return X11Keysym{0x30 + i, kDigitNames.substr(i, 1)};
  }
  if (virtualKey >= kVirtualKeyF1 && virtualKey < kVirtualKeyF1 + kFunctionNames.size()) {
    unsigned i = virtualKey - kVirtualKeyF1;
    return X11Keysym{kKeysymF1 + i, kFunctionNames[i]};
  }
  for (const auto& k : kNamedKeysyms)
    if (k.virtualKey == virtualKey) return k.keysym;
  return std::nullopt;
}

}  // namespace quorvel
