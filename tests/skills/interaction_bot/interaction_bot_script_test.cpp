/*
 * Fixes the exact PowerShell text built for each action, without running it. A script is a shared
 * prelude that declares the native input calls, then the action's own steps, then one line that
 * prints a JSON record. Both paste actions fill the clipboard and then press Ctrl+V through the
 * same key-press block that send_keys uses. The tests also cover the arguments PowerShell is
 * started with and how its output is read back. Scripts are compared whole, so even a changed
 * space fails.
 */
#include "skills/interaction_bot/interaction_bot_script.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel {
namespace {

// With the error preference at Stop, a failed cmdlet ends the script instead of letting it go on
// to print a success record. The UTF-8 output encoding keeps accented text in that record intact.
// The closing '@ has to stand at the start of its line, or PowerShell does not end the
// here-string.
const std::string kPrelude =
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

// The third argument of keybd_event is 0 for a press and 2 for a release. Reverse changes the
// array in place, so the second loop lets the modifiers go in the opposite order.
const std::string kCtrlV =
    "$modifiers = @(17)\n"
    "foreach ($m in $modifiers) { [NativeInput]::keybd_event([byte]$m, 0, 0, [UIntPtr]::Zero) }\n"
    "[NativeInput]::keybd_event([byte]86, 0, 0, [UIntPtr]::Zero)\n"
    "[NativeInput]::keybd_event([byte]86, 0, 2, [UIntPtr]::Zero)\n"
    "[array]::Reverse($modifiers)\n"
    "foreach ($m in $modifiers) { [NativeInput]::keybd_event([byte]$m, 0, 2, [UIntPtr]::Zero) }\n";

// Skips decoding and normalising, so each test must fill in the fields that its action reads,
// including the parsed combo.
NormalizedInteractionBotRequest request(std::string action) {
  NormalizedInteractionBotRequest r;
  r.action = std::move(action);
  return r;
}

TEST(InteractionBotScript, BuildsEachActionsScript) {
  struct Case {
    NormalizedInteractionBotRequest request;
    std::string body;  // after the prelude
  };
  auto click = request("click");
  // A negative x is valid, since a screen to the left of the main one has negative coordinates.
  // The right button is pressed with flag 0x0008 and released with 0x0010.
  click.x = -10, click.y = 20, click.button = "right";
  auto move = request("move_mouse");
  move.x = 5, move.y = 6;
  auto pixel = request("get_pixel_color");
  pixel.x = 7, pixel.y = 8;
  auto keys = request("send_keys");
  // The quote is there to test escaping: inside a single-quoted PowerShell string it must be
  // doubled, or it would end the string early. This text only goes into the printed record; the
  // codes to press come from the combo set below.
  keys.keys = "ctrl+shift+'s";
  keys.combo = {{17, 16}, 83, "S"};
  auto text = request("paste_text");
  // Text and path enter the script as Base64 of their UTF-8 bytes, so quotes, line breaks and
  // accents cannot disturb the script. The outer spaces must survive: " olá " is 6 bytes, which
  // give the 8 characters expected below.
  text.text = " olá ";
  auto file = request("paste_file");
  file.path = "C:\\Dados\\nota.txt";
  const Case cases[] = {
      {click,
       "if (-not [NativeInput]::SetCursorPos(-10, 20)) { throw 'não foi possível posicionar o mouse' }\n"
       "[NativeInput]::mouse_event(0x0008, 0, 0, 0, [UIntPtr]::Zero)\n"
       "[NativeInput]::mouse_event(0x0010, 0, 0, 0, [UIntPtr]::Zero)\n"
       "[ordered]@{ action = 'click'; x = -10; y = 20; button = 'right' } | ConvertTo-Json -Compress\n"},
      {move,
       "if (-not [NativeInput]::SetCursorPos(5, 6)) { throw 'não foi possível posicionar o mouse' }\n"
       "[ordered]@{ action = 'move_mouse'; x = 5; y = 6 } | ConvertTo-Json -Compress\n"},
      {pixel,
       "Add-Type -AssemblyName System.Drawing\n"
       "$bitmap = New-Object System.Drawing.Bitmap 1, 1\n"
       "$graphics = [System.Drawing.Graphics]::FromImage($bitmap)\n"
       "try {\n"
       "    $graphics.CopyFromScreen(7, 8, 0, 0, (New-Object System.Drawing.Size 1, 1))\n"
       "    $color = $bitmap.GetPixel(0, 0)\n"
       "} finally {\n"
       "    $graphics.Dispose()\n"
       "    $bitmap.Dispose()\n"
       "}\n"
       "[ordered]@{ action = 'get_pixel_color'; x = 7; y = 8; red = [int]$color.R; green = [int]$color.G; "
       "blue = [int]$color.B; hex = ('#{0:x2}{1:x2}{2:x2}' -f $color.R, $color.G, $color.B) }"
       " | ConvertTo-Json -Compress\n"},
      {keys,
       "$modifiers = @(17, 16)\n"
       "foreach ($m in $modifiers) { [NativeInput]::keybd_event([byte]$m, 0, 0, [UIntPtr]::Zero) }\n"
       "[NativeInput]::keybd_event([byte]83, 0, 0, [UIntPtr]::Zero)\n"
       "[NativeInput]::keybd_event([byte]83, 0, 2, [UIntPtr]::Zero)\n"
       "[array]::Reverse($modifiers)\n"
       "foreach ($m in $modifiers) { [NativeInput]::keybd_event([byte]$m, 0, 2, [UIntPtr]::Zero) }\n"
       "[ordered]@{ action = 'send_keys'; keys = 'ctrl+shift+''s' } | ConvertTo-Json -Compress\n"},
      {text,
       "Add-Type -AssemblyName System.Windows.Forms\n"
       "$text = [System.Text.Encoding]::UTF8.GetString([System.Convert]::FromBase64String('IG9sw6Eg'))\n"
       "[System.Windows.Forms.Clipboard]::SetText($text)\n" +
           kCtrlV + "[ordered]@{ action = 'paste_text'; character_count = $text.Length } | ConvertTo-Json -Compress\n"},
      {file,
       "Add-Type -AssemblyName System.Windows.Forms\n"
       "Add-Type -AssemblyName System\n"
       "$path = [System.Text.Encoding]::UTF8.GetString([System.Convert]::FromBase64String("
       "'QzpcRGFkb3Ncbm90YS50eHQ='))\n"
       "$files = New-Object System.Collections.Specialized.StringCollection\n"
       "[void]$files.Add($path)\n"
       "[System.Windows.Forms.Clipboard]::SetFileDropList($files)\n" +
           kCtrlV + "[ordered]@{ action = 'paste_file'; path = $path } | ConvertTo-Json -Compress\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(buildInteractionBotScript(c.request), kPrelude + c.body) << c.request.action;
}

// With no modifiers both loops run over an empty array, so only key 13 goes down and up. The block
// keeps the same shape as with modifiers.
TEST(InteractionBotScript, PressesALoneKeyWithAnEmptyModifierList) {
  EXPECT_EQ(buildInteractionKeyPressScript({}, 13),
            "$modifiers = @()\n"
            "foreach ($m in $modifiers) { [NativeInput]::keybd_event([byte]$m, 0, 0, [UIntPtr]::Zero) }\n"
            "[NativeInput]::keybd_event([byte]13, 0, 0, [UIntPtr]::Zero)\n"
            "[NativeInput]::keybd_event([byte]13, 0, 2, [UIntPtr]::Zero)\n"
            "[array]::Reverse($modifiers)\n"
            "foreach ($m in $modifiers) { [NativeInput]::keybd_event([byte]$m, 0, 2, [UIntPtr]::Zero) }\n");
}

// The Windows Forms clipboard works only on a single-threaded apartment thread, hence -STA. The
// script has to come last, because -Command takes everything after it as the command.
TEST(InteractionBotScript, RunsHiddenInASingleThreadedApartment) {
  const std::vector<std::string> expected = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                             "-STA",       "-Command",        "script"};
  EXPECT_EQ(interactionPowerShellArgs("script"), expected);
}

// Output that parses as JSON as a whole becomes the record, whatever its kind, so an array stays
// an array and surrounding whitespace is ignored. A warning line before the JSON makes the parse
// fail, and the entire output, line breaks included, is then kept under "output". Empty output
// takes the same way and gives an empty text there.
TEST(InteractionBotScript, ReadsTheOutputAsJsonOrKeepsItAsText) {
  struct Case {
    std::string_view output;
    std::string_view record;
  };
  const Case cases[] = {
      {" {\"action\":\"move_mouse\",\"x\":1,\"y\":2}\r\n", R"({"action":"move_mouse","x":1,"y":2})"},
      {"AVISO: algo\r\n{\"action\":\"click\"}", R"({"output":"AVISO: algo\r\n{\"action\":\"click\"}"})"},
      {"[1,2]", "[1,2]"},
      {"", R"({"output":""})"},
  };
  // Comparing the dumped text checks the structure and the escaping of the kept output at once.
  for (const auto& c : cases) EXPECT_EQ(interactionBotScriptResult(c.output).dump(), c.record) << c.output;
}

}  // namespace
}  // namespace quorvel
