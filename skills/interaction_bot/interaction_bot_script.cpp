/*
 * Turns a normalized request into PowerShell source text; nothing here runs it. A table picks the
 * builder for the action, and its text goes after a shared prelude that makes errors stop the
 * script, sets the output encoding and compiles the native input class that the pointer and key
 * lines call. Each builder does its work first and prints its record last, so a thrown error
 * leaves no record that looks like success. The two paste builders share the key press builder
 * with the key action. Back in C++, the printed text is read as JSON, with plain text as the
 * fallback.
 */
#include "skills/interaction_bot/interaction_bot_script.h"

#include <fmt/core.h>

#include "base/base64.h"
#include "base/identifier.h"
#include "skills/interaction_bot/interaction_bot_skill.h"

namespace quorvel {
namespace {

// Output in UTF-8, so that a path or an error text with accents arrives as written.
constexpr std::string_view kPrelude =
    "$ErrorActionPreference = 'Stop'\n"
    "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8\n"
    "Add-Type -ErrorAction Stop -TypeDefinition @'\n"
    "using System;\n"
    "using System.Runtime.InteropServices;\n"
    "public static class NativeInput {\n"
    "    [DllImport(\"user32.dll\", SetLastError = true)]\n"
    "    public static extern bool SetCursorPos(int x, int y);\n"
    "    [DllImport(\"user32.dll\", SetLastError = true)]\n"
    "    public static extern void mouse_event(uint dwFlags, uint dx, uint dy, uint dwData, UIntPtr dwExtraInfo);\n"
    "    [DllImport(\"user32.dll\", SetLastError = true)]\n"
    "    public static extern void keybd_event(byte bVk, byte bScan, uint dwFlags, UIntPtr dwExtraInfo);\n"
    "}\n"
    "'@\n";

// Begins with a pipe, so it has to follow the record expression directly. Compressed output stays
// on one line.
constexpr std::string_view kPrint = " | ConvertTo-Json -Compress\n";

// A text inside single quotes, where only "'" needs doubling.
std::string singleQuoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// Concerns both pointer actions. SetCursorPos reports failure by returning false, which PowerShell
// would not treat as an error by itself; the explicit throw stops the script before a click could
// land at the old position. Doubled braces are literal braces to fmt.
std::string setCursor(const NormalizedInteractionBotRequest& r) {
  return fmt::format("if (-not [NativeInput]::SetCursorPos({}, {})) {{ throw {} }}\n", r.x, r.y,
                     singleQuoted(kInteractionMoveFailed));
}

// Base64 carries the text because its alphabet has no quote, dollar sign or line break, so the
// content cannot end the literal around it. For example, "é" is the bytes C3 A9 and travels as
// w6k=. The variable name goes in without its dollar sign, which the format adds.
std::string decodedText(std::string_view variable, std::string_view utf8) {
  return fmt::format("${} = [System.Text.Encoding]::UTF8.GetString([System.Convert]::FromBase64String('{}'))\n",
                     variable, base64Encode(utf8));
}

std::string clickScript(const NormalizedInteractionBotRequest& r) {
  bool right = r.button == "right";
  // The cursor must be placed first, as the button events carry zero offsets and act wherever the
  // pointer is. The first event presses and the second releases: 0x0008 then 0x0010 for right,
  // 0x0002 then 0x0004 for anything else.
  return setCursor(r) +
         fmt::format("[NativeInput]::mouse_event({}, 0, 0, 0, [UIntPtr]::Zero)\n"
                     "[NativeInput]::mouse_event({}, 0, 0, 0, [UIntPtr]::Zero)\n",
                     right ? "0x0008" : "0x0002", right ? "0x0010" : "0x0004") +
         fmt::format("[ordered]@{{ action = 'click'; x = {}; y = {}; button = '{}' }}", r.x, r.y,
                     right ? "right" : "left") +
         std::string(kPrint);
}

std::string moveScript(const NormalizedInteractionBotRequest& r) {
  return setCursor(r) + fmt::format("[ordered]@{{ action = 'move_mouse'; x = {}; y = {} }}", r.x, r.y) +
         std::string(kPrint);
}

std::string pixelScript(const NormalizedInteractionBotRequest& r) {
  // Copies one screen pixel into a 1 by 1 bitmap and reads it there. The finally block frees both
  // drawing objects even when the copy throws. Doubled braces around 0:x2 reach PowerShell as
  // single ones for its -f operator, so red 255, green 128, blue 0 prints #ff8000.
  return fmt::format(
      "Add-Type -AssemblyName System.Drawing\n"
      "$bitmap = New-Object System.Drawing.Bitmap 1, 1\n"
      "$graphics = [System.Drawing.Graphics]::FromImage($bitmap)\n"
      "try {{\n"
      "    $graphics.CopyFromScreen({0}, {1}, 0, 0, (New-Object System.Drawing.Size 1, 1))\n"
      "    $color = $bitmap.GetPixel(0, 0)\n"
      "}} finally {{\n"
      "    $graphics.Dispose()\n"
      "    $bitmap.Dispose()\n"
      "}}\n"
      "[ordered]@{{ action = 'get_pixel_color'; x = {0}; y = {1}; red = [int]$color.R; green = [int]$color.G; "
      "blue = [int]$color.B; hex = ('#{{0:x2}}{{1:x2}}{{2:x2}}' -f $color.R, $color.G, $color.B) }}{2}",
      r.x, r.y, kPrint);
}

std::string keysScript(const NormalizedInteractionBotRequest& r) {
  // The codes pressed come from the parsed combination, while the record echoes the request's key
  // text, quoted as a literal.
  return buildInteractionKeyPressScript(r.combo.modifiers, r.combo.key) +
         fmt::format("[ordered]@{{ action = 'send_keys'; keys = {} }}{}", singleQuoted(r.keys), kPrint);
}

std::string pasteTextScript(const NormalizedInteractionBotRequest& r) {
  // The clipboard is filled before Ctrl+V, otherwise the target would receive the previous
  // content. The last piece is plain concatenation, not a format string, so its braces are single.
  // Length counts UTF-16 units, so a character outside the basic plane counts as two.
  return "Add-Type -AssemblyName System.Windows.Forms\n" + decodedText("text", r.text) +
         "[System.Windows.Forms.Clipboard]::SetText($text)\n" +
         buildInteractionKeyPressScript({kInteractionVkControl}, kInteractionVkV) +
         "[ordered]@{ action = 'paste_text'; character_count = $text.Length }" + std::string(kPrint);
}

std::string pasteFileScript(const NormalizedInteractionBotRequest& r) {
  // SetFileDropList takes a StringCollection, even for one path. Add returns the new index, and
  // [void] discards it; printed, that 0 would precede the record and the output would no longer
  // parse as JSON.
  return "Add-Type -AssemblyName System.Windows.Forms\n"
         "Add-Type -AssemblyName System\n" +
         decodedText("path", r.path) +
         "$files = New-Object System.Collections.Specialized.StringCollection\n"
         "[void]$files.Add($path)\n"
         "[System.Windows.Forms.Clipboard]::SetFileDropList($files)\n" +
         buildInteractionKeyPressScript({kInteractionVkControl}, kInteractionVkV) +
         "[ordered]@{ action = 'paste_file'; path = $path }" + std::string(kPrint);
}

}  // namespace

std::string buildInteractionKeyPressScript(const std::vector<unsigned>& modifiers, unsigned key) {
  std::string list;
  for (unsigned m : modifiers) list += (list.empty() ? "" : ", ") + std::to_string(m);
  // In keybd_event, flag 0 is down and 2 is up. With modifiers 17 and 16 and key 86, the list
  // reads "17, 16": 17, 16 and 86 go down, 86 comes up, then the array is reversed in place and 16
  // and 17 come up. With no modifiers the array is empty and both loops do nothing.
  return fmt::format(
      "$modifiers = @({0})\n"
      "foreach ($m in $modifiers) {{ [NativeInput]::keybd_event([byte]$m, 0, 0, [UIntPtr]::Zero) }}\n"
      "[NativeInput]::keybd_event([byte]{1}, 0, 0, [UIntPtr]::Zero)\n"
      "[NativeInput]::keybd_event([byte]{1}, 0, 2, [UIntPtr]::Zero)\n"
      "[array]::Reverse($modifiers)\n"
      "foreach ($m in $modifiers) {{ [NativeInput]::keybd_event([byte]$m, 0, 2, [UIntPtr]::Zero) }}\n",
      list, key);
}

std::string buildInteractionBotScript(const NormalizedInteractionBotRequest& request) {
  using Builder = std::string (*)(const NormalizedInteractionBotRequest&);
  constexpr std::pair<std::string_view, Builder> builders[] = {
      {"click", clickScript},    {"move_mouse", moveScript},         {"get_pixel_color", pixelScript},
      {"send_keys", keysScript}, {"paste_text", pasteTextScript}, {"paste_file", pasteFileScript},
  };
  // The prelude comes first because the builders' lines use the class it defines. An action absent
  // from the table gives an empty string, without even the prelude.
  for (auto [name, build] : builders)
    if (name == request.action) return std::string(kPrelude) + build(request);
  return {};
}

// -Command stays last because PowerShell takes what follows it as the command text.
std::vector<std::string> interactionPowerShellArgs(const std::string& script) {
  return {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-STA", "-Command", script};
}

OrderedJson interactionBotScriptResult(std::string_view output) {
  std::string_view text = trimSpace(output);
  // Any JSON value is accepted, not just an object; finishInteractionBotResult wraps the others.
  // One warning line beside the record makes the whole text fail to parse, and it is then kept as
  // it is.
  if (auto value = parseOrderedJson(text)) return std::move(*value);
  return OrderedJson{{"output", std::string(text)}};
}

}  // namespace quorvel
