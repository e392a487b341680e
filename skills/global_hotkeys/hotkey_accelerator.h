#pragma once
// Accelerator texts of system-wide hotkeys ("Ctrl+Alt+B", "alt-shift-f5"):
// modifier bits, the main key and the one canonical text an app gets back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvel {

// Modifier bits, numbered as the Windows hotkey calls number them so that ids
// and bits mean the same on every system.
inline constexpr unsigned kHotkeyAlt = 1;
inline constexpr unsigned kHotkeyControl = 2;
inline constexpr unsigned kHotkeyShift = 4;
inline constexpr unsigned kHotkeyWin = 8;

inline constexpr std::string_view kAcceleratorRequired = "accelerator obrigatório";
inline constexpr std::string_view kAcceleratorOneMainKey = "accelerator deve ter apenas uma tecla principal";
inline constexpr std::string_view kAcceleratorNeedsModifier = "accelerator precisa incluir Ctrl, Alt, Shift ou Win";
inline constexpr std::string_view kAcceleratorKeyUnsupported = "tecla principal do accelerator não suportada";

struct HotkeyKey {
  unsigned virtualKey = 0;  // Windows virtual-key code
  std::string displayName;  // as the canonical text shows it ("F5", "PageDown")
};

struct HotkeyAccelerator {
  unsigned modifiers = 0;  // kHotkey* bits
  unsigned virtualKey = 0;
  std::string canonical;  // "Ctrl+Alt+Shift+Win+Key", the set modifiers only
};

// The main key of an accelerator; `word` is already upper-case.
Result<HotkeyKey> hotkeyVirtualKey(std::string_view word);

// "-" reads as "+", spaces are dropped, modifier words may repeat and come in
// any order; exactly one main key and at least one modifier are required.
Result<HotkeyAccelerator> parseHotkeyAccelerator(std::string_view text);

struct X11Keysym {
  std::uint32_t value = 0;  // as X11/keysymdef.h numbers it
  std::string_view name;    // as XStringToKeysym spells it
};

// The X keysym to grab for a virtual key that hotkeyVirtualKey can give;
// nothing for any other code.
std::optional<X11Keysym> hotkeyX11Keysym(unsigned virtualKey);

}  // namespace quorvel
