#pragma once
// System-wide hotkeys for the embedded app of a distribution: the request of
// its route, the gate that keeps every other process and app out, the run
// that hands the command to the hotkey manager, and what a press does to the
// window and tells the front end.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "core/launch/distribution_runtime.h"
#include "core/launch/launch_mode.h"
#include "core/module.h"
#include "core/skill/skill_route.h"
#include "skills/global_hotkeys/hotkey_manager.h"

namespace quorvel {

class WindowShell;

inline constexpr std::string_view kGlobalHotkeysOnlyDistributed =
    "a habilidade Teclas de atalho só funciona no executável distribuído do app";
inline constexpr std::string_view kGlobalHotkeyEvent = "quorvel:global-hotkey";

struct NormalizedGlobalHotkeysRequest {
  std::string action;  // "register", "unregister", "list" or "clear"
  std::string id;
  std::string accelerator;  // trimmed, as the app wrote it; parsed on the hotkey thread
  std::string functionName;
  std::string windowAction;  // "restore", "minimize" or "none"
  std::optional<OrderedJson> payload;
};

struct GlobalHotkeysSkillRequest {
  std::string action;
  std::string id;
  std::string accelerator;
  std::string function_name;
  std::string function;
  std::string target;
  std::string window_action;
  OrderedJson payload;  // an object, or null

  Result<NormalizedGlobalHotkeysRequest> normalize() const;
};

// A payload that is not an object or null fails here.
Result<GlobalHotkeysSkillRequest> decodeGlobalHotkeysRequest(const LenientObject& body);

// Only a distribution started as itself, and only for its embedded app (both
// ids through the identifier rule).
bool globalHotkeysSupportedForApp(const DistributionRuntime* distribution, LaunchMode mode, std::string_view appID);

SkillResult runGlobalHotkeysSkill(HotkeyManager& manager, const NormalizedGlobalHotkeysRequest& request);

// A press: the window restored or minimised as the registration asks, then
// the event (hotkeyRecord) to the front end, whatever the window did. No window: nothing.
void dispatchGlobalHotkey(WindowShell* window, const HotkeyRegistration& fired);

struct GlobalHotkeysDeps {
  // globalHotkeysSupportedForApp for this process; unset: never.
  std::function<bool(std::string_view appID)> supported = {};
  // The process's one manager, made at the first call.
  std::function<HotkeyManager&()> manager = {};
};

SkillRoute globalHotkeysRoute(GlobalHotkeysDeps deps);
// The bridge script for the app's pages, given only where the skill answers.
PageScript globalHotkeysBridge(std::function<bool(std::string_view appID)> supported);

}  // namespace quorvel
