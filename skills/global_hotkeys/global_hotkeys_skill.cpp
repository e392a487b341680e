/*
 * Carries a hotkey command from the app's request to the hotkey manager, and a key press back to
 * the app's window. A request is decoded into raw fields, normalised into one of four commands
 * with defaults filled in, and run against the manager, whose reply becomes the skill's outcome.
 * The route tests the app before that, and the bridge script is handed out under a test of the
 * same kind. A press takes the other way through dispatchGlobalHotkey, which moves the window and
 * then emits the event.
 */
#include "skills/global_hotkeys/global_hotkeys_skill.h"

#include <utility>

#include "base/identifier.h"
#include "core/catalogue/skill_definitions.h"
#include "platform/window_shell.h"
#include "skills/global_hotkeys/global_hotkeys_page_script.h"

namespace quorvel {

Result<GlobalHotkeysSkillRequest> decodeGlobalHotkeysRequest(const LenientObject& body) {
  GlobalHotkeysSkillRequest r;
  // Each key is paired with the address of its field, and the first read that fails ends the
  // decoding. The three spellings of the function name stay apart here because normalize ranks
  // them.
  for (auto [key, field] : {std::pair{"action", &r.action},
                            {"id", &r.id},
                            {"accelerator", &r.accelerator},
                            {"function_name", &r.function_name},
                            {"function", &r.function},
                            {"target", &r.target},
                            {"window_action", &r.window_action}})
    if (auto s = body.readString(key, *field); !s) return fail(s.error());
  if (auto s = body.readObject("payload", r.payload); !s) return fail(s.error());
  return r;
}

Result<NormalizedGlobalHotkeysRequest> GlobalHotkeysSkillRequest::normalize() const {
  NormalizedGlobalHotkeysRequest out;
  out.action = normalizeSkillAction(action);
  // A body without an action registers. The check below must keep refusing unknown words, because
  // runGlobalHotkeysSkill treats whatever is not list, clear or unregister as a registration.
  if (out.action.empty()) out.action = "register";
  if (out.action != "register" && out.action != "unregister" && out.action != "list" && out.action != "clear")
    return fail("ação de teclas de atalho inválida");

  // The first name that is not blank wins: function_name " ", function "open" and target "x" give
  // "open".
  for (const std::string* name : {&function_name, &function, &target}) {
    if (auto t = trimSpace(*name); !t.empty()) {
      out.functionName = std::string(t);
      break;
    }
  }
  // Checked for all four actions, so even a list request fails on an unknown window_action.
  out.windowAction = normalizeSkillAction(window_action);
  if (out.windowAction.empty()) out.windowAction = "restore";
  if (out.windowAction != "restore" && out.windowAction != "minimize" && out.windowAction != "none")
    return fail("window_action inválido");

  out.id = trimmed(id);
  out.accelerator = trimmed(accelerator);
  // A null payload leaves the optional unset; hotkeyRecord writes it as null again.
  if (!payload.is_null()) out.payload = payload;

  if (out.action == "register") {
    if (out.accelerator.empty()) return fail("accelerator obrigatório");
    // The name borrows from the id before the id is derived from the name. Function "open" with
    // "Ctrl+B" and no id gets the identifier form of "open_Ctrl+B"; an id the app gave is only
    // trimmed. To unregister, an app needs the id from the reply.
    if (out.functionName.empty()) out.functionName = out.id;
    if (out.id.empty()) out.id = normalizeIdentifier(out.functionName + "_" + out.accelerator);
  } else if (out.action == "unregister") {
    if (out.id.empty()) return fail("id obrigatório");
  }
  return out;
}

bool globalHotkeysSupportedForApp(const DistributionRuntime* distribution, LaunchMode mode, std::string_view appID) {
  // The null test must come first, since the next line reads the manifest.
  if (!distribution || mode != LaunchMode::Distributed) return false;
  return normalizeIdentifier(appID) == normalizeIdentifier(distribution->manifest.app_id);
}

SkillResult runGlobalHotkeysSkill(HotkeyManager& manager, const NormalizedGlobalHotkeysRequest& request) {
  // The lambda merges four manager calls into one result. Each call blocks until the hotkey thread
  // has answered.
  Result<HotkeyReply> reply = [&]() -> Result<HotkeyReply> {
    if (request.action == "list") return manager.list();
    if (request.action == "clear") return manager.clear();
    if (request.action == "unregister") return manager.unregisterHotkey(request.id);
    return manager.registerHotkey({.id = request.id,
                                   .accelerator = request.accelerator,
                                   .functionName = request.functionName,
                                   .windowAction = request.windowAction,
                                   .payload = request.payload});
  }();
  if (!reply) return std::unexpected(SkillFailure(reply.error()));
  return SkillOutcome{std::move(reply->message), std::move(reply->result)};
}

void dispatchGlobalHotkey(WindowShell* window, const HotkeyRegistration& fired) {
  if (!window) return;
  // "none" matches neither branch: the window stays as it is and only the event goes out.
  if (fired.windowAction == "restore") {
    window->show();
    window->unminimise();
  } else if (fired.windowAction == "minimize") {
    window->minimise();
  }
  // The record is an OrderedJson, so it goes through text to become the Json that the one-element
  // array holds.
  window->emit(std::string(kGlobalHotkeyEvent), Json::array({Json::parse(hotkeyRecord(fired).dump())}));
}

SkillRoute globalHotkeysRoute(GlobalHotkeysDeps deps) {
  auto supported = deps.supported;
  return makeSkillRoute(SkillDef<GlobalHotkeysSkillRequest, NormalizedGlobalHotkeysRequest>{
      .key = kGlobalHotkeysSkill.key,
      .route = kGlobalHotkeysSkill.route,
      .received = "Solicitação recebida. Processando tecla de atalho.",
      // Before the skill check: outside the embedded app's own executable the
      // skill does not exist, whatever the catalogue says.
      .precheck = [supported](std::string_view appID) -> std::optional<SkillRefusal> {
        // An unset test refuses as well, with 403.
        if (supported && supported(appID)) return std::nullopt;
        return SkillRefusal{403, std::string(kGlobalHotkeysOnlyDistributed)};
      },
      .decode = decodeGlobalHotkeysRequest,
      .run = [manager = deps.manager](const NormalizedGlobalHotkeysRequest& r, SkillContext&) -> SkillResult {
        // The manager is asked for at run time, not when the route is built, so setting up the
        // route creates none.
        if (!manager) return std::unexpected(SkillFailure(Error(std::string(kHotkeyManagerStopped))));
        return runGlobalHotkeysSkill(manager(), r);
      },
  });
}

PageScript globalHotkeysBridge(std::function<bool(std::string_view appID)> supported) {
  return {.skillKey = kGlobalHotkeysSkill.key, .script = [supported = std::move(supported)](std::string_view appID) {
            // An empty text means that the page gets no bridge.
            return supported && supported(appID) ? globalHotkeysPageScript(appID) : std::string();
          }};
}

}  // namespace quorvel
