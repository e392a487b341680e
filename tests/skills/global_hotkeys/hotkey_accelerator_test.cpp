/*
 * Checks, table by table, how accelerator text turns into modifier bits, a virtual key and a
 * canonical spelling, and how that virtual key turns into an X11 keysym. The parser tests go from
 * text straight to a result or an error, while the two lookups are also tested by themselves. The
 * coverage test chains the lookups: it feeds the virtual key of each word in its list into the
 * keysym lookup, so a key known to one and not to the other fails there. The tests share no state
 * and can run in any order.
 */
#include "skills/global_hotkeys/hotkey_accelerator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel {
namespace {

// The bits are Alt 1, Ctrl 2, Shift 4 and Win 8, added together: "Shift+Ctrl+X" gives 4 + 2 = 6.
// The canonical text has a fixed order, Ctrl, Alt, Shift, Win, whatever order the input had, and a
// repeated modifier counts once.
TEST(ParseHotkeyAccelerator, GivesBitsKeyAndCanonicalText) {
  struct Case {
    std::string_view text;
    unsigned modifiers, virtualKey;
    std::string_view canonical;
  };
  // Rows worth keeping when the parser changes: "ctrl++del" shows that an empty piece between
  // separators is skipped, "Ctrl+F01" and "Ctrl+F1X" both read as F1, and "Ctrl+F" is the letter,
  // not a function key without its number.
  const Case cases[] = {
      {"ctrl+alt+b", 3, 0x42, "Ctrl+Alt+B"},
      {"Alt-Shift-F5", 5, 0x74, "Alt+Shift+F5"},
      {"Shift + Alt + F5", 5, 0x74, "Alt+Shift+F5"},
      {"Shift+Ctrl+X", 6, 0x58, "Ctrl+Shift+X"},
      {"Ctrl+Alt+Ctrl+K", 3, 0x4B, "Ctrl+Alt+K"},
      {"Controle+Esc", 2, 0x1B, "Ctrl+Esc"},
      {"Cmd+Space", 8, 0x20, "Win+Space"},
      {"Meta+PgDn", 8, 0x22, "Win+PageDown"},
      {"Ctrl+F01", 2, 0x70, "Ctrl+F1"},
      {"Ctrl+F1X", 2, 0x70, "Ctrl+F1"},
      {"Ctrl+F24", 2, 0x87, "Ctrl+F24"},
      {"Ctrl+F", 2, 0x46, "Ctrl+F"},
      {"Win+Windows+Command+Control+Alt+Shift+9", 15, 0x39, "Ctrl+Alt+Shift+Win+9"},
      {"\t Ctrl+Return\n", 2, 0x0D, "Ctrl+Enter"},
      {"ctrl++del", 2, 0x2E, "Ctrl+Delete"},
      {"Alt+ins", 1, 0x2D, "Alt+Insert"},
      {"Alt+Backspace", 1, 0x08, "Alt+Backspace"},
      {"Shift+Tab", 4, 0x09, "Shift+Tab"},
      {"Shift+pgup", 4, 0x21, "Shift+PageUp"},
      {"Alt+Home", 1, 0x24, "Alt+Home"},
      {"Alt+End", 1, 0x23, "Alt+End"},
      {"Ctrl+Up", 2, 0x26, "Ctrl+Up"},
      {"Ctrl+Down", 2, 0x28, "Ctrl+Down"},
      {"Ctrl+Left", 2, 0x25, "Ctrl+Left"},
      {"Ctrl+Right", 2, 0x27, "Ctrl+Right"},
      {"Ctrl+Escape", 2, 0x1B, "Ctrl+Esc"},
  };
  for (const auto& c : cases) {
    auto got = parseHotkeyAccelerator(c.text);
    // The error text is streamed only when the assertion fails, so error() is not called on a good
    // result.
    ASSERT_TRUE(got) << c.text << ": " << got.error().text();
    EXPECT_EQ(got->modifiers, c.modifiers) << c.text;
    EXPECT_EQ(got->virtualKey, c.virtualKey) << c.text;
    EXPECT_EQ(got->canonical, c.canonical) << c.text;
  }
}

// The order of the checks decides the text. "Foo" has neither a modifier nor a known key and is
// told about the modifier, while "Ctrl+Alt" and "Ctrl++" have a modifier and no main key, so they
// get the text about the key.
TEST(ParseHotkeyAccelerator, RefusesWithTheGrammarTexts) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "accelerator obrigatório"},
      {"   ", "accelerator obrigatório"},
      {" \t\n", "accelerator obrigatório"},
      {"Ctrl+A+B", "accelerator deve ter apenas uma tecla principal"},
      // A second main key ends the parse before the missing modifier is noticed.
      {"A+B", "accelerator deve ter apenas uma tecla principal"},
      {"K", "accelerator precisa incluir Ctrl, Alt, Shift ou Win"},
      {"Foo", "accelerator precisa incluir Ctrl, Alt, Shift ou Win"},
      {"-", "accelerator precisa incluir Ctrl, Alt, Shift ou Win"},
      {"Ctrl+F25", "tecla principal do accelerator não suportada"},
      {"Ctrl+F0", "tecla principal do accelerator não suportada"},
      {"Ctrl+F100", "tecla principal do accelerator não suportada"},
      {"Ctrl+Alt", "tecla principal do accelerator não suportada"},
      {"Ctrl++", "tecla principal do accelerator não suportada"},
      {"Ctrl+Foo", "tecla principal do accelerator não suportada"},
      {"Ctrl+,", "tecla principal do accelerator não suportada"},
      {"Ctrl+Ç", "tecla principal do accelerator não suportada"},
  };
  for (auto [text, want] : cases) {
    auto got = parseHotkeyAccelerator(text);
    // Reading the canonical text here is fine because the message is built only if the parse
    // unexpectedly succeeded.
    ASSERT_FALSE(got) << text << " gave " << got->canonical;
    EXPECT_EQ(got.error().text(), want) << text;
    EXPECT_EQ(got.error().kind(), ErrorKind::Invalid) << text;
  }
}

TEST(HotkeyVirtualKey, LettersDigitsAndFunctionKeys) {
  for (char c = 'A'; c <= 'Z'; ++c) {
    auto key = hotkeyVirtualKey(std::string(1, c));
    ASSERT_TRUE(key) << c;
    // A letter's virtual key is its upper-case character code.
    EXPECT_EQ(key->virtualKey, static_cast<unsigned>(c));
    EXPECT_EQ(key->displayName, std::string(1, c));
  }
  for (unsigned n = 1; n <= 24; ++n) {
    auto key = hotkeyVirtualKey("F" + std::to_string(n));
    ASSERT_TRUE(key) << n;
    // F1 is 0x6F + 1 = 0x70 and F24 is 0x6F + 24 = 0x87.
    EXPECT_EQ(key->virtualKey, 0x6Fu + n);
    EXPECT_EQ(key->displayName, "F" + std::to_string(n));
  }
  // The word is taken as given: lower case is the caller's to fold.
  EXPECT_FALSE(hotkeyVirtualKey("a"));
  EXPECT_FALSE(hotkeyVirtualKey(""));
}

// A key that parses but has no keysym could never be grabbed under X11, so a key added to the
// grammar belongs in this list too.
TEST(HotkeyX11Keysym, CoversEveryKeyTheGrammarGives) {
  std::vector<std::string> words = {"ESC",  "SPACE", "ENTER", "TAB",    "BACKSPACE", "DELETE", "INSERT", "HOME",
                                    "END",  "PAGEUP", "PAGEDOWN", "UP", "DOWN",      "LEFT",   "RIGHT"};
  for (char c = 'A'; c <= 'Z'; ++c) words.emplace_back(1, c);
  for (char c = '0'; c <= '9'; ++c) words.emplace_back(1, c);
  for (int n = 1; n <= 24; ++n) words.push_back("F" + std::to_string(n));
  for (const auto& w : words) {
    auto key = hotkeyVirtualKey(w);
    ASSERT_TRUE(key) << w;
    auto sym = hotkeyX11Keysym(key->virtualKey);
    ASSERT_TRUE(sym) << w;
    EXPECT_FALSE(sym->name.empty()) << w;
  }
  // Zero and the code just after the function keys mark the edges: the lookup must give nothing
  // instead of a made-up keysym.
  EXPECT_FALSE(hotkeyX11Keysym(0));
  EXPECT_FALSE(hotkeyX11Keysym(0x88));  // one past F24
}

// Letters go to the keysym of the lower-case letter, so 'A' (0x41) becomes 0x61. Function keys run
// in step: F24 is 0xffbe + 23 = 0xffd5.
TEST(HotkeyX11Keysym, UsesTheKeysymValuesAndNames) {
  struct Case {
    unsigned virtualKey;
    std::uint32_t value;
    std::string_view name;
  };
  const Case cases[] = {
      {'A', 0x61, "a"},         {'Z', 0x7a, "z"},       {'0', 0x30, "0"},         {'9', 0x39, "9"},
      {0x70, 0xffbe, "F1"},     {0x87, 0xffd5, "F24"},  {0x1B, 0xff1b, "Escape"}, {0x20, 0x20, "space"},
      {0x0D, 0xff0d, "Return"}, {0x09, 0xff09, "Tab"},  {0x08, 0xff08, "BackSpace"},
      {0x2E, 0xffff, "Delete"}, {0x2D, 0xff63, "Insert"}, {0x24, 0xff50, "Home"}, {0x23, 0xff57, "End"},
      {0x21, 0xff55, "Prior"},  {0x22, 0xff56, "Next"}, {0x26, 0xff52, "Up"},     {0x28, 0xff54, "Down"},
      {0x25, 0xff51, "Left"},   {0x27, 0xff53, "Right"},
  };
  for (const auto& c : cases) {
    auto sym = hotkeyX11Keysym(c.virtualKey);
    ASSERT_TRUE(sym) << c.virtualKey;
    EXPECT_EQ(sym->value, c.value) << c.virtualKey;
    // These are X11's own spellings, which differ from the canonical text: PageUp is "Prior",
    // Enter is "Return" and Backspace is "BackSpace".
    EXPECT_EQ(sym->name, c.name) << c.virtualKey;
  }
}

}  // namespace
}  // namespace quorvel
