/*
 * Turns the page's request for a desktop action into a checked one, or into the error text to
 * show. The decoder copies the JSON fields, and normalize() then settles the action, cleans the
 * fields and applies the checks that action needs, calling the key parser for send_keys and
 * examining the disk for paste_file. Key and button names are first brought to one normalised
 * form, and the constant tables are searched by exact match on it. The remaining functions give
 * the key press order, the success message and the text length. No changing state is shared, so
 * calls do not affect one another.
 */
#include "skills/interaction_bot/interaction_bot_request.h"

#include <glib.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/core.h>

#include "base/identifier.h"
#include "skills/advanced_commands/advanced_commands_skill.h"

namespace quorvel {
namespace fs = std::filesystem;
namespace {

// A name added here also needs its own branch in normalize(), whose last branch treats whatever is
// left as paste_text, and an entry in kMessages, or its success message is empty.
constexpr std::string_view kActions[] = {"click",     "move_mouse", "get_pixel_color",
                                         "send_keys", "paste_text", "paste_file"};

// Names here and in kNamedKeys must be in the form normalizeInteractionKeyToken produces: upper
// case, with no spaces, hyphens or underscores. Otherwise they can never match. Aliases share a
// code, which lets the combination parser spot "CTRL" and "CONTROL" as the same modifier.
constexpr std::pair<std::string_view, unsigned> kModifiers[] = {
    {"CTRL", kInteractionVkControl}, {"CONTROL", kInteractionVkControl}, {"SHIFT", kInteractionVkShift},
    {"ALT", kInteractionVkAlt},      {"WIN", kInteractionVkWin},         {"WINDOWS", kInteractionVkWin},
};

constexpr std::pair<std::string_view, unsigned> kNamedKeys[] = {
    {"ENTER", 13},      {"RETURN", 13},   {"TAB", 9},          {"ESC", 27},       {"ESCAPE", 27},
    {"SPACE", 32},      {"BACKSPACE", 8}, {"DEL", 46},         {"DELETE", 46},    {"INS", 45},
    {"INSERT", 45},     {"HOME", 36},     {"END", 35},         {"PGUP", 33},      {"PAGEUP", 33},
    {"PGDN", 34},       {"PAGEDOWN", 34}, {"UP", 38},          {"UPARROW", 38},   {"DOWN", 40},
    {"DOWNARROW", 40},  {"LEFT", 37},     {"LEFTARROW", 37},   {"RIGHT", 39},     {"RIGHTARROW", 39},
    {"APPS", 93},       {"MENU", 93},     {"PRINTSCREEN", 44},
};

constexpr std::string_view kLeftButtons[] = {"", "LEFT", "ESQUERDO", "PRIMARY", "PRIMARIO", "PRINCIPAL"};
constexpr std::string_view kRightButtons[] = {"RIGHT", "DIREITO", "SECONDARY", "SECUNDARIO"};

constexpr std::pair<std::string_view, std::string_view> kMessages[] = {
    {"click", "Clique executado com sucesso."},
    {"move_mouse", "Mouse movido com sucesso."},
    {"get_pixel_color", "Cor do pixel obtida com sucesso."},
    {"send_keys", "Tecla ou atalho enviado com sucesso."},
    {"paste_text", "Texto colado com sucesso."},
    {"paste_file", "Arquivo colado com sucesso."},
};

template <class Table>
std::optional<unsigned> lookup(const Table& table, std::string_view name) {
  for (const auto& [word, code] : table)
    if (word == name) return code;
  return std::nullopt;
}

template <class Table, class Value>
bool contains(const Table& table, const Value& value) {
  return std::find(std::begin(table), std::end(table), value) != std::end(table);
}

// One code point of UTF-8 and its length in bytes; a byte that starts no valid
// sequence reads as U+FFFD, one byte long, so that every text has an answer.
std::pair<gunichar, size_t> nextCodePoint(std::string_view text, size_t at) {
  // `at` must lie inside the text. Four bytes are enough for the longest UTF-8 sequence, and the
  // cap keeps the read within the view, which need not end in a null.
  size_t left = std::min<size_t>(text.size() - at, 4);
  gunichar c = g_utf8_get_char_validated(text.data() + at, static_cast<gssize>(left));
  // GLib returns -1 for an invalid sequence and -2 for one cut short. Advancing a single byte lets
  // the callers' loops always move on and pick up again at the next valid character.
  if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return {0xFFFD, 1};
  // Validation refuses overlong forms, so the length of the re-encoded character equals the bytes
  // it took in the text: "é" gives U+00E9 and 2.
  return {c, static_cast<size_t>(g_unichar_to_utf8(c, nullptr))};
}

// Per code point with the simple mapping, never by the locale: an "i" must give
// "I" under a Turkish locale too, or "insert" would stop being a key.
std::string upperCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
      ++at;
      continue;
    }
    auto [cp, length] = nextCodePoint(text, at);
    char buffer[6];
    // The upper-case form may differ in length from the source: "ı" takes 2 bytes and becomes the
    // 1-byte "I". So `at` advances by the source length, not by what was written. GLib asks for a
    // buffer of at least 6 bytes.
    out.append(buffer, static_cast<size_t>(g_unichar_to_utf8(g_unichar_toupper(cp), buffer)));
    at += length;
  }
  return out;
}

// "F" and a whole number from 1 to 24, leading zeros allowed.
std::optional<unsigned> functionKeyCode(std::string_view name) {
  if (name.size() < 2 || name[0] != 'F') return std::nullopt;
  unsigned number = 0;
  for (char c : name.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<unsigned>(c - '0');
    if (number > 24) return std::nullopt;  // also keeps a long number from overflowing
  }
  if (number < 1) return std::nullopt;
  // F1 is virtual key 112 and F24 is 135, so "F05" reads as 5 and gives 116.
  return 111 + number;
}

std::unexpected<Error> unsupportedKey(std::string_view name) {
  return fail(fmt::format("{}{}", kInteractionKeyUnsupported, name), ErrorKind::Invalid);
}

bool isBlank(std::string_view text) { return trimSpace(text).empty(); }

// The system's reason when the path cannot be examined; a folder is no file.
Status checkPastedFile(const std::string& path) {
  std::error_code ec;
  // status() follows links, so a link to a folder is refused as a folder below.
  auto st = fs::status(path, ec);
  // A missing file can be reported through the status alone; giving it an error code sends both
  // cases through the same message.
  if (!ec && !fs::exists(st)) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  if (ec) return fail(fmt::format("não foi possível examinar o arquivo {}: {}", path, ec.message()), ErrorKind::NotFound);
  if (fs::is_directory(st)) return fail(std::string(kInteractionPathIsFolder), ErrorKind::Invalid);
  return ok();
}

}  // namespace

Result<InteractionBotSkillRequest> decodeInteractionBotRequest(const LenientObject& body) {
  InteractionBotSkillRequest r;
  const std::pair<std::string_view, std::string*> texts[] = {
      {"action", &r.action}, {"button", &r.button}, {"keys", &r.keys}, {"text", &r.text}, {"path", &r.path},
  };
  for (auto [key, field] : texts)
    if (auto s = body.readString(key, *field); !s) return fail(s.error());
  // The coordinates stay optional so that normalize() can tell a missing one from a sent 0.
  if (auto s = body.readOptionalFlexibleInt("x", r.x); !s) return fail(s.error());
  if (auto s = body.readOptionalFlexibleInt("y", r.y); !s) return fail(s.error());
  return r;
}

// The action is checked first, since the later rules depend on it. The shared fields are then
// filled for whichever action was asked, and only the last block refuses input by action. An
// unused field, such as a path sent with a click, is cleaned but not checked.
Result<NormalizedInteractionBotRequest> InteractionBotSkillRequest::normalize() const {
  NormalizedInteractionBotRequest out;
  out.action = normalizeSkillAction(action);
  if (!contains(kActions, out.action)) return fail(std::string(kInteractionBotBadAction), ErrorKind::Invalid);

  out.button = interactionButton(button);
  // interactionButton gives an empty name for a word it does not know, so a click with an
  // unrecognised button becomes a left click.
  if (out.action == "click" && out.button.empty()) out.button = "left";
  // A blank path stays empty instead of being cleaned, which is what the paste_file check below
  // looks for.
  if (std::string_view p = trimSpace(path); !p.empty()) out.path = cleanWorkingDir(p);
  out.keys = trimmed(keys);
  out.text = text;
  // The zeros are only fillers: the pointer actions are refused below unless both values were
  // sent.
  out.x = x.value_or(0);
  out.y = y.value_or(0);

  if (out.action == "click" || out.action == "move_mouse" || out.action == "get_pixel_color") {
    if (!x || !y) return fail(std::string(kInteractionBotNeedsXY), ErrorKind::Invalid);
  } else if (out.action == "send_keys") {
    auto combo = parseInteractionKeyCombo(out.keys);
    if (!combo) return fail(combo.error());
    out.combo = std::move(*combo);
  } else if (out.action == "paste_file") {
    if (out.path.empty()) return fail(std::string(kInteractionPathRequired), ErrorKind::Invalid);
    if (auto s = checkPastedFile(out.path); !s) return fail(s.error());
  } else if (isBlank(out.text)) {
    // Only paste_text gets here. Text of nothing but white space is refused, while accepted text
    // keeps its leading and trailing spaces.
    return fail(std::string(kInteractionTextRequired), ErrorKind::Invalid);
  }
  return out;
}

std::string normalizeInteractionKeyToken(std::string_view text) {
  std::string upper = upperCase(text);
  std::string out(trimSpace(upper));
  // Removing single bytes cannot damage a multi-byte character, whose bytes are all 0x80 or above.
  // A token of separators only, such as "-", becomes empty.
  std::erase_if(out, [](char c) { return c == ' ' || c == '-' || c == '_'; });
  return out;
}

std::string interactionButton(std::string_view button) {
  std::string name = normalizeInteractionKeyToken(button);
  if (contains(kLeftButtons, name)) return "left";
  if (contains(kRightButtons, name)) return "right";
  return "";
}

bool isInteractionModifier(std::string_view name) { return lookup(kModifiers, name).has_value(); }

// Expects a normalised name, so a lower-case "a" finds nothing. For letters and digits the
// virtual-key code equals the ASCII code: "A" is 65 and "0" is 48. Modifiers are accepted too,
// which lets a lone "CTRL" be pressed as a key.
std::optional<unsigned> interactionKeyCode(std::string_view name) {
  if (name.size() == 1 && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= '0' && name[0] <= '9')))
    return static_cast<unsigned>(name[0]);
  if (auto code = lookup(kModifiers, name)) return code;
  if (auto code = functionKeyCode(name)) return code;
  return lookup(kNamedKeys, name);
}

Result<InteractionKeyCombo> parseInteractionKeyCombo(std::string_view keys) {
  std::string_view text = trimSpace(keys);
  if (text.empty()) return fail(std::string(kInteractionKeysRequired), ErrorKind::Invalid);

  std::vector<std::string> pieces;
  for (size_t start = 0;;) {
    size_t plus = text.find('+', start);
    // For the last piece `plus` is npos, and substr cuts the oversized count to the end of the
    // text.
    std::string piece = normalizeInteractionKeyToken(text.substr(start, plus - start));
    // Empty pieces are skipped, so "CTRL++C" equals "CTRL+C", and "+" alone leaves nothing and is
    // refused below.
    if (!piece.empty()) pieces.push_back(std::move(piece));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (pieces.empty()) return fail(std::string(kInteractionComboInvalid), ErrorKind::Invalid);

  InteractionKeyCombo combo;
  if (pieces.size() == 1) {
    auto code = interactionKeyCode(pieces[0]);
    if (!code) return unsupportedKey(pieces[0]);
    combo.key = *code;
    combo.name = std::move(pieces[0]);
    return combo;
  }
  bool haveKey = false;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (auto modifier = lookup(kModifiers, pieces[i])) {
      // With two or more pieces the last one must not be a modifier, so leaving the loop normally
      // means a main key was found.
      if (i + 1 == pieces.size()) return fail(std::string(kInteractionEndsInModifier), ErrorKind::Invalid);
      // Compared by code, not by name: "CTRL+CONTROL+C" keeps 17 once, with key 67.
      if (!contains(combo.modifiers, *modifier)) combo.modifiers.push_back(*modifier);
      continue;
    }
    // Together with the ending rule, this forces the main key to come last: "C+SHIFT+V" fails here
    // at V, and "C+SHIFT" fails above.
    if (haveKey) return fail(std::string(kInteractionOneCombo), ErrorKind::Invalid);
    auto code = interactionKeyCode(pieces[i]);
    if (!code) return unsupportedKey(pieces[i]);
    combo.key = *code;
    combo.name = std::move(pieces[i]);
    haveKey = true;
  }
  return combo;
}

// CTRL+SHIFT+ESC gives six steps: 17, 16 and 27 down, then 27, 16 and 17 up. Each key pressed is
// released, and the modifiers are held for the whole main key press.
std::vector<InteractionKeyStep> interactionKeyPressSteps(const std::vector<unsigned>& modifiers, unsigned key) {
  std::vector<InteractionKeyStep> steps;
  steps.reserve(modifiers.size() * 2 + 2);
  for (unsigned m : modifiers) steps.push_back({m, true});
  steps.push_back({key, true});
  steps.push_back({key, false});
  for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m) steps.push_back({*m, false});
  return steps;
}

// The returned view points into the constant table, so it stays valid after the call.
std::string_view interactionBotMessage(std::string_view action) {
  for (auto [name, message] : kMessages)
    if (name == action) return message;
  return {};
}

size_t interactionCharacterCount(std::string_view text) {
  size_t units = 0;
  for (size_t at = 0; at < text.size();) {
    auto [cp, length] = nextCodePoint(text, at);
    // Code points above U+FFFF need a surrogate pair. "aé😀" counts 1 + 1 + 2 = 4, though it takes
    // 7 bytes; an invalid byte counts as 1.
    units += cp > 0xFFFF ? 2 : 1;
    at += length;
  }
  return units;
}

}  // namespace quorvel
