#pragma once
// Running a checked "interaction-bot" request on the desktop: the pointer,
// the keys, one pixel and the clipboard, and the job's result record.
#include <memory>
#include <string_view>

#include "base/json.h"
#include "core/skill/skill_route.h"
#include "platform/desktop_input.h"
#include "skills/interaction_bot/interaction_bot_request.h"

namespace quorvel {

// What a failed step says before the desktop's own reason ("…: no display").
inline constexpr std::string_view kInteractionMoveFailed = "não foi possível posicionar o mouse";
inline constexpr std::string_view kInteractionClickFailed = "não foi possível clicar com o mouse";
inline constexpr std::string_view kInteractionPixelFailed = "não foi possível ler a cor do pixel";
inline constexpr std::string_view kInteractionKeyFailed = "não foi possível enviar a tecla";
inline constexpr std::string_view kInteractionCopyTextFailed =
    "não foi possível copiar o texto para a área de transferência";
inline constexpr std::string_view kInteractionCopyFileFailed =
    "não foi possível copiar o arquivo para a área de transferência";
inline constexpr std::string_view kInteractionOffScreen = "coordenada fora do alcance da tela";

// Ctrl+V, the paste of both paste actions.
inline constexpr unsigned kInteractionVkV = 86;

// The action's record with `action` and `message` set on it, as the job keeps it.
OrderedJson finishInteractionBotResult(OrderedJson record, std::string_view action);

// Does the action; the first failing step ends the run with its text and the
// desktop's reason, and keys already down are let go again.
// There is one pointer and one keyboard: runs in this process take turns, so
// one job's keys never land in the middle of another's combination or paste.
SkillResult runInteractionBotSkill(const NormalizedInteractionBotRequest& request, DesktopInput& input);

// The "interaction-bot" entry of the skill route table, on the given desktop
// (null: none, and every job fails saying so).
SkillRoute interactionBotRoute(std::shared_ptr<DesktopInput> input);

}  // namespace quorvel
