/*
 * Checks how a JSON body becomes a desktop action that is ready to run, and with which text it is
 * refused. A body is parsed, decoded into a request and then normalised, which settles the action,
 * button, coordinates, keys and path. The key grammar is also tested piece by piece: a token is
 * normalised, looked up as a key code, combined into modifiers and one main key, and turned into
 * presses and releases. The refusal texts are compared whole, so a change of wording fails here.
 * Pasting a file looks at the disk, so that test works in a temporary folder.
 */
#include "skills/interaction_bot/interaction_bot_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/file_io.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

// Returns the error of whichever stage fails first, so a caller cannot tell a decoding failure
// from a failed check except by its text. The coordinate test runs the stages itself for that
// reason.
Result<NormalizedInteractionBotRequest> normalizeBody(std::string_view body) {
  auto object = LenientObject::parse(body);
  if (!object) return std::unexpected(object.error());
  auto request = decodeInteractionBotRequest(*object);
  if (!request) return std::unexpected(request.error());
  return request->normalize();
}

// An absent or null coordinate counts as not given and fails the check, while 0 and an empty
// string count as a given 0. Numeric strings are trimmed and read, and the key names match in
// either case. A fraction, a word or a boolean is refused earlier, by the decoder.
TEST(InteractionBotRequest, ReadsCoordinatesThatRememberWhetherGiven) {
  struct Case {
    std::string_view body;
    bool decodes;
    std::string_view error;  // of the check, when it decodes
    // Compared only in rows that decode and have no error; it is 0 as a filler elsewhere.
    int64_t y;
  };
  const Case cases[] = {
      {R"({"action":"click","x":10,"y":20})", true, "", 20},
      {R"({"action":"click","x":10})", true, kInteractionBotNeedsXY, 0},
      {R"({"action":"click","x":10,"y":null})", true, kInteractionBotNeedsXY, 0},
      {R"({"action":"move_mouse","y":3})", true, kInteractionBotNeedsXY, 0},
      {R"({"action":"get_pixel_color"})", true, kInteractionBotNeedsXY, 0},
      {R"({"action":"click","x":10,"y":0})", true, "", 0},
      {R"({"action":"click","x":10,"y":""})", true, "", 0},
      {R"({"action":"click","x":10,"y":" 42 "})", true, "", 42},
      {R"({"action":"click","x":10,"y":-7})", true, "", -7},
      {R"({"action":"click","X":10,"Y":"5"})", true, "", 5},
      {R"({"action":"click","x":10,"y":2.5})", false, "", 0},
      {R"({"action":"click","x":10,"y":"dez"})", false, "", 0},
      {R"({"action":"click","x":10,"y":true})", false, "", 0},
  };
  for (const auto& c : cases) {
    auto object = LenientObject::parse(c.body);
    ASSERT_TRUE(object) << c.body;
    auto request = decodeInteractionBotRequest(*object);
    ASSERT_EQ(request.has_value(), c.decodes) << c.body;
    // A row that is meant to fail decoding has nothing left to normalise.
    if (!request) continue;
    auto got = request->normalize();
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.body << ": " << got.error().text();
      // The rows that succeed all send x as 10, so the table has no column for it.
      EXPECT_EQ(got->x, 10) << c.body;
      EXPECT_EQ(got->y, c.y) << c.body;
    } else {
      ASSERT_FALSE(got) << c.body;
      EXPECT_EQ(got.error().text(), c.error) << c.body;
    }
  }
}

// Case is folded, outer spaces go, and a run of spaces, hyphens or underscores becomes one
// underscore: "  MOVE  mouse " ends as "move_mouse".
TEST(InteractionBotRequest, NormalisesTheActionWithoutADefault) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"action":"Send-Keys","keys":"a"})", "send_keys"},
      {R"({"action":"  MOVE  mouse ","x":1,"y":1})", "move_mouse"},
      {R"({"action":"paste__text","text":"a"})", "paste_text"},
      {R"({"action":"get-pixel-color","x":1,"y":1})", "get_pixel_color"},
  };
  for (auto [body, action] : cases) {
    auto got = normalizeBody(body);
    ASSERT_TRUE(got) << body << ": " << got.error().text();
    EXPECT_EQ(got->action, action) << body;
  }
  // A missing or blank action gets the same refusal as an unknown one, with no fallback to click.
  // The "_click" row shows that a leading underscore is not stripped the way outer spaces are.
  for (std::string_view body : {R"({"x":1,"y":1})", R"({"action":"","x":1,"y":1})", R"({"action":"   "})",
                                R"({"action":"double_click","x":1,"y":1})", R"({"action":"_click","x":1,"y":1})"}) {
    auto got = normalizeBody(body);
    ASSERT_FALSE(got) << body;
    EXPECT_EQ(got.error().text(), kInteractionBotBadAction) << body;
  }
}

// Case, spaces, hyphens and underscores do not matter, so " l-e_f t " is still left. A name
// outside the aliases, such as "middle" or the accented spellings, does not fail the request but
// ends as left.
TEST(InteractionBotRequest, MapsButtonAliasesAndDefaultsClickToLeft) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "left"},          {"left", "left"},          {"Esquerdo", "left"},     {"primary", "left"},
      {"primario", "left"},  {"Principal", "left"},     {" l-e_f t ", "left"},    {"Direito", "right"},
      {"secundario", "right"}, {"SECONDARY", "right"},  {"right", "right"},       {"middle", "left"},
      {"primário", "left"},  {"secundário", "left"},
  };
  for (auto [button, want] : cases) {
    std::string body = std::string(R"({"action":"click","x":1,"y":2,"button":")") + std::string(button) + "\"}";
    auto got = normalizeBody(body);
    ASSERT_TRUE(got) << body << ": " << got.error().text();
    EXPECT_EQ(got->button, want) << button;
  }
  // The lookup itself answers with an empty text for an unknown name; the fallback to left seen
  // above is added by the normalising around it.
  EXPECT_EQ(interactionButton("middle"), "");
  EXPECT_EQ(interactionButton("secundário"), "");
}

// Blank values count as missing, and blank includes Unicode spaces such as U+3000, not just ASCII
// ones. A bad combination is refused here already, before anything is pressed.
TEST(InteractionBotRequest, ChecksEachActionsOwnKeysOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"action":"send_keys"})", kInteractionKeysRequired},
      {R"({"action":"send_keys","keys":"  "})", kInteractionKeysRequired},
      {R"({"action":"send_keys","keys":"a+b"})", kInteractionOneCombo},
      {R"({"action":"paste_text"})", kInteractionTextRequired},
      {R"({"action":"paste_text","text":" \t\n "})", kInteractionTextRequired},
      {R"({"action":"paste_text","text":"\u3000"})", kInteractionTextRequired},
      {R"({"action":"paste_file"})", kInteractionPathRequired},
      {R"({"action":"paste_file","path":"   "})", kInteractionPathRequired},
      // The first failing check answers: an unknown action before missing coordinates.
      {R"({"action":"tap","keys":"a+b"})", kInteractionBotBadAction},
  };
  for (auto [body, error] : cases) {
    auto got = normalizeBody(body);
    ASSERT_FALSE(got) << body;
    EXPECT_EQ(got.error().text(), error) << body;
  }
  // Keys that an action does not use are not checked.
  for (std::string_view body : {R"({"action":"click","x":1,"y":1,"keys":"a+b","path":"/nowhere/x"})",
                                R"({"action":"send_keys","keys":"a","x":"","text":""})"})
    EXPECT_TRUE(normalizeBody(body)) << body;
}

// The keys text loses its outer spaces but keeps the inner ones, since it is what gets reported
// back; the parsed combo beside it is what gets pressed. For " ctrl + v " that is modifier 17 and
// key 86.
TEST(InteractionBotRequest, KeepsKeysTrimmedButNotNormalisedAndTextAsSent) {
  auto keys = normalizeBody(R"({"action":"send_keys","keys":" ctrl + v "})");
  ASSERT_TRUE(keys) << keys.error().text();
  EXPECT_EQ(keys->keys, "ctrl + v");
  EXPECT_EQ(keys->combo.modifiers, std::vector<unsigned>{17});
  EXPECT_EQ(keys->combo.key, 86u);

  // The blank check must not alter the text: outer spaces, the double space and the final newline
  // all have to reach the clipboard.
  auto text = normalizeBody(R"({"action":"paste_text","text":"  olá  mundo \n"})");
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(text->text, "  olá  mundo \n");
}

TEST(InteractionBotRequest, PasteFileCleansThePathAndRefusesFoldersAndMissingFiles) {
  TempDir temp;
  ASSERT_TRUE(writeFile(temp.path() / "nota.txt", "x"));
  const std::string dir = temp.path().string();
  // The path goes into the JSON unescaped, so it must not hold a quote or a backslash.
  auto paste = [](const std::string& path) {
    return normalizeBody(R"({"action":"paste_file","path":")" + path + "\"}");
  };

  // The folder "sub" was never created, so "sub/.." can only be resolved on the text of the path,
  // not by walking the disk.
  auto file = paste("  " + dir + "//sub/..//./nota.txt ");
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(file->path, dir + "/nota.txt");

  // The folder is recognised in each spelling, with a trailing slash or "/." as well.
  for (const std::string& folder : {dir, dir + "/", dir + "/."}) {
    auto got = paste(folder);
    ASSERT_FALSE(got) << folder;
    EXPECT_EQ(got.error().text(), kInteractionPathIsFolder) << folder;
  }

  // The system's own reason follows the path, so the expected endings are the POSIX texts for a
  // missing entry and, below, for a path that runs through a regular file.
  auto missing = paste(dir + "/falta.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "não foi possível examinar o arquivo " + dir + "/falta.txt: No such file or directory");
  auto below = paste(dir + "/nota.txt/x");
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().text(), "não foi possível examinar o arquivo " + dir + "/nota.txt/x: Not a directory");
}

// Upper-casing covers letters beyond ASCII, so "ação" becomes "AÇÃO", and a token of separators
// alone ends empty. An invalid byte turns into U+FFFD. That literal is split in two because
// "\xffa" would be read as one longer hex escape.
TEST(NormalizeInteractionKeyToken, UpperCasesTrimsAndDropsSeparators) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"page down", "PAGEDOWN"}, {"Page-Down", "PAGEDOWN"}, {"page_down", "PAGEDOWN"},
      {" \tctrl\n", "CTRL"},     {"ç", "Ç"},                {"ação", "AÇÃO"},
      {"insert", "INSERT"},      {"- _", ""},               {"", ""},
      {"\xff" "a", "\xef\xbf\xbd" "A"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(normalizeInteractionKeyToken(in), want) << in;
}

// The values are Windows virtual-key codes. Letters and digits equal their ASCII codes, and
// function keys run on from F1 at 112, so F24 is 112 + 23 = 135. Leading zeros are allowed, which
// makes F0001 the same key as F1.
TEST(InteractionKeyCode, CoversTheWholeTable) {
  const std::pair<std::string_view, unsigned> cases[] = {
      {"A", 65},          {"Z", 90},          {"0", 48},         {"9", 57},          {"F", 70},
      {"F1", 112},        {"F05", 116},       {"F24", 135},      {"F0001", 112},     {"CTRL", 17},
      {"CONTROL", 17},    {"SHIFT", 16},      {"ALT", 18},       {"WIN", 91},        {"WINDOWS", 91},
      {"ENTER", 13},      {"RETURN", 13},     {"TAB", 9},        {"ESC", 27},        {"ESCAPE", 27},
      {"SPACE", 32},      {"BACKSPACE", 8},   {"DEL", 46},       {"DELETE", 46},     {"INS", 45},
      {"INSERT", 45},     {"HOME", 36},       {"END", 35},       {"PGUP", 33},       {"PAGEUP", 33},
      {"PGDN", 34},       {"PAGEDOWN", 34},   {"UP", 38},        {"UPARROW", 38},    {"DOWN", 40},
      {"DOWNARROW", 40},  {"LEFT", 37},       {"LEFTARROW", 37}, {"RIGHT", 39},      {"RIGHTARROW", 39},
      {"APPS", 93},       {"MENU", 93},       {"PRINTSCREEN", 44},
  };
  for (auto [name, code] : cases) {
    auto got = interactionKeyCode(name);
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(*got, code) << name;
  }
  // The lookup expects a token that is already normalised, hence "a" and "Esc" fail here though a
  // combination accepts them. The very long F number must be refused rather than overflow into the
  // range 1 to 24.
  for (std::string_view name : {"a", "F0", "F25", "F1X", "F99999999999999999999999", "Ç", "+", "", "AB", "CMD",
                                "CONTROLE", "PLUS", "Esc"})
    EXPECT_FALSE(interactionKeyCode(name)) << name;
}

// Empty pieces between plus signs are skipped and a repeated modifier counts once, under any
// alias: "Ctrl + Control + a" gives {17} and 65. A single modifier with nothing after it becomes
// the main key. The name is the normalised token, so "F05" keeps its zero while its code is 116.
TEST(ParseInteractionKeyCombo, GivesModifiersInFirstOrderAndOneKey) {
  struct Case {
    std::string_view keys;
    std::vector<unsigned> modifiers;
    unsigned key;
    std::string_view name;
  };
  const Case cases[] = {
      {"ctrl+shift+s", {17, 16}, 83, "S"},
      {"Ctrl + Control + a", {17}, 65, "A"},
      {"alt+f4", {18}, 115, "F4"},
      {"F05", {}, 116, "F05"},
      {"page down", {}, 34, "PAGEDOWN"},
      {"ctrl+", {}, 17, "CTRL"},
      {"ctrl", {}, 17, "CTRL"},
      {"+ + enter", {}, 13, "ENTER"},
      {" ctrl + v ", {17}, 86, "V"},
      {"win+shift+ctrl+alt+shift+Print-Screen", {91, 16, 17, 18}, 44, "PRINTSCREEN"},
      {"shift++tab", {16}, 9, "TAB"},
      {"windows+apps", {91}, 93, "APPS"},
  };
  for (const auto& c : cases) {
    auto got = parseInteractionKeyCombo(c.keys);
    ASSERT_TRUE(got) << c.keys << ": " << got.error().text();
    EXPECT_EQ(got->modifiers, c.modifiers) << c.keys;
    EXPECT_EQ(got->key, c.key) << c.keys;
    EXPECT_EQ(got->name, c.name) << c.keys;
  }
}

// Blank input is reported as missing keys, but input with only plus signs and separators as an
// invalid combination. Tokens are judged from left to right, and an unsupported one is quoted in
// its normalised form, "cmd" as CMD.
TEST(ParseInteractionKeyCombo, RefusesWithTheGrammarTexts) {
  const std::pair<std::string_view, std::string> cases[] = {
      {"", std::string(kInteractionKeysRequired)},
      {" \t ", std::string(kInteractionKeysRequired)},
      {"+", std::string(kInteractionComboInvalid)},
      {" + - + _ ", std::string(kInteractionComboInvalid)},
      {"a+b", std::string(kInteractionOneCombo)},
      {"ctrl+a+b", std::string(kInteractionOneCombo)},
      // The second main key answers before the unknown name after it.
      {"a+b+nada", std::string(kInteractionOneCombo)},
      {"ctrl+alt", std::string(kInteractionEndsInModifier)},
      {"a+ctrl", std::string(kInteractionEndsInModifier)},
      {"ctrl+ç", "tecla não suportada: Ç"},
      {"F25", "tecla não suportada: F25"},
      {"ctrl+f25", "tecla não suportada: F25"},
      {"cmd+a", "tecla não suportada: CMD"},
      {"nada+a", "tecla não suportada: NADA"},
  };
  for (const auto& [keys, error] : cases) {
    auto got = parseInteractionKeyCombo(keys);
    ASSERT_FALSE(got) << keys;
    EXPECT_EQ(got.error().text(), error) << keys;
  }
}

// Modifiers must be down before the main key and stay down until it is released. For ctrl+shift+s
// that is 17, 16, 83 down, then 83, 16, 17 up.
TEST(InteractionKeyPressSteps, PressesModifiersInOrderAndReleasesThemInReverse) {
  using S = InteractionKeyStep;
  struct Case {
    std::vector<unsigned> modifiers;
    unsigned key;
    std::vector<S> steps;
  };
  const Case cases[] = {
      {{17, 16}, 83, {{17, true}, {16, true}, {83, true}, {83, false}, {16, false}, {17, false}}},
      {{}, 13, {{13, true}, {13, false}}},
      {{17}, 86, {{17, true}, {86, true}, {86, false}, {17, false}}},
  };
  for (const auto& c : cases) EXPECT_EQ(interactionKeyPressSteps(c.modifiers, c.key), c.steps) << c.key;

  // Feeds the parser's result into the steps, to show that the two agree on the order of the
  // modifiers.
  auto combo = parseInteractionKeyCombo("ctrl+shift+s");
  ASSERT_TRUE(combo);
  EXPECT_EQ(interactionKeyPressSteps(combo->modifiers, combo->key), cases[0].steps);
}

// An unknown action gives an empty text, not an error.
TEST(InteractionBotMessage, NamesEachActionsSuccess) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"click", "Clique executado com sucesso."},
      {"move_mouse", "Mouse movido com sucesso."},
      {"get_pixel_color", "Cor do pixel obtida com sucesso."},
      {"send_keys", "Tecla ou atalho enviado com sucesso."},
      {"paste_text", "Texto colado com sucesso."},
      {"paste_file", "Arquivo colado com sucesso."},
      {"tap", ""},
  };
  for (auto [action, message] : cases) EXPECT_EQ(interactionBotMessage(action), message) << action;
}

// Characters outside the basic plane take two units, so "olá 😀" counts 4 + 2 = 6, while "€" takes
// three UTF-8 bytes but one unit. An invalid byte counts as one.
TEST(InteractionCharacterCount, CountsUtf16Units) {
  const std::pair<std::string_view, size_t> cases[] = {
      {"", 0}, {"abc", 3}, {"olá", 3}, {"😀", 2}, {"olá 😀", 6}, {"€", 1}, {"\xff", 1},
  };
  for (auto [text, units] : cases) EXPECT_EQ(interactionCharacterCount(text), units) << text;
}

}  // namespace
}  // namespace quorvel
