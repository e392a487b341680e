#pragma once
// What an "interaction-bot" job is asked to do: the request as a page sends
// it, its check, the key-combination grammar with its virtual-key codes and
// the order in which a combination's keys go down and up. Nothing here touches
// the desktop; the runner takes the checked request from here.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/skill/skill_request.h"

namespace quorvel {

inline constexpr size_t kInteractionBotBodyLimit = 1u << 20;

inline constexpr std::string_view kInteractionBotBadAction = "ação do bot de interação inválida";
inline constexpr std::string_view kInteractionBotNeedsXY = "x e y são obrigatórios para a ação solicitada";
inline constexpr std::string_view kInteractionKeysRequired = "keys obrigatório para enviar tecla ou atalho";
inline constexpr std::string_view kInteractionComboInvalid = "atalho inválido";
inline constexpr std::string_view kInteractionKeyUnsupported = "tecla não suportada: ";  // + the normalised name
inline constexpr std::string_view kInteractionOneCombo = "use apenas um atalho simples por vez";
inline constexpr std::string_view kInteractionEndsInModifier = "atalho deve terminar com uma tecla não modificadora";
inline constexpr std::string_view kInteractionPathRequired = "path obrigatório para colar arquivo";
inline constexpr std::string_view kInteractionPathIsFolder = "path deve apontar para um arquivo";
inline constexpr std::string_view kInteractionTextRequired = "text obrigatório para colar texto";

// Windows virtual-key codes of the modifiers, the codes every caller keeps.
inline constexpr unsigned kInteractionVkShift = 16;
inline constexpr unsigned kInteractionVkControl = 17;
inline constexpr unsigned kInteractionVkAlt = 18;
inline constexpr unsigned kInteractionVkWin = 91;

struct InteractionKeyCombo {
  std::vector<unsigned> modifiers;  // each once, in the order first written
  unsigned key = 0;                 // the main key
  std::string name;                 // the main key's normalised name ("PAGEDOWN")
};

struct NormalizedInteractionBotRequest {
  std::string action;  // click, move_mouse, get_pixel_color, send_keys, paste_text, paste_file
  int64_t x = 0, y = 0;
  std::string button;  // "left" or "right" for click; for other actions as mapped, maybe empty
  std::string keys;    // trimmed, otherwise as sent
  std::string text;    // as sent
  std::string path;    // trimmed and cleaned
  InteractionKeyCombo combo;  // send_keys only
};

// The JSON body of a submission, as the lenient decoder fills it.
struct InteractionBotSkillRequest {
  std::string action, button, keys, text, path;
  std::optional<int64_t> x, y;  // absent or null: not given

  // The first failing check, with the text shown to the page.
  Result<NormalizedInteractionBotRequest> normalize() const;
};

Result<InteractionBotSkillRequest> decodeInteractionBotRequest(const LenientObject& body);

// Upper case, trimmed, then every " ", "-" and "_" dropped ("page-down" is
// "PAGEDOWN"). Serves key names and button names alike.
std::string normalizeInteractionKeyToken(std::string_view text);

// "left", "right", or empty for a name that is neither.
std::string interactionButton(std::string_view button);

// The virtual-key code of a normalised name; nothing for a name not known.
std::optional<unsigned> interactionKeyCode(std::string_view name);
bool isInteractionModifier(std::string_view name);

// Any number of modifiers followed by exactly one main key, joined by "+";
// a lone name, modifiers included, is a key by itself.
Result<InteractionKeyCombo> parseInteractionKeyCombo(std::string_view keys);

struct InteractionKeyStep {
  unsigned virtualKey = 0;
  bool down = true;

  friend bool operator==(const InteractionKeyStep&, const InteractionKeyStep&) = default;
};

// Modifiers down in order, the key down and up, the modifiers up in reverse.
std::vector<InteractionKeyStep> interactionKeyPressSteps(const std::vector<unsigned>& modifiers, unsigned key);

// The job's message for a successful action; empty for an unknown one.
std::string_view interactionBotMessage(std::string_view action);

// paste_text's `character_count`: the text's length in UTF-16 code units, as
// the page's own string counts it (an emoji is 2).
size_t interactionCharacterCount(std::string_view text);

}  // namespace quorvel
