/*
 * Carries out a normalized request through the DesktopInput interface and builds the job's record
 * or its failure. A table maps the action word to a function that calls the desktop step by step
 * and returns at the first error, with the step's own text in front of the reason. The pointer
 * actions share one move helper, and the key and paste actions share one combination helper. A
 * process-wide mutex covers the whole action, so the steps of one run stay together. The route
 * binds a desktop for its lifetime, replacing a null one with an implementation that refuses each
 * call.
 */
#include "skills/interaction_bot/interaction_bot_skill.h"

#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/core.h>

#include "core/catalogue/skill_definitions.h"

namespace quorvel {
namespace {

// Returning std::unexpected rather than a full result lets the same helper end functions that give
// a Status and functions that give a Result.
std::unexpected<Error> stepFailed(std::string_view step, const Error& reason) {
  return fail(reason.wrap(step));
}

// Coordinates the desktop can take; a page may send any whole number.
Result<std::pair<int32_t, int32_t>> screenPoint(const NormalizedInteractionBotRequest& r, std::string_view step) {
  // The check comes before the narrowing casts below, which would otherwise turn a large value
  // into a different valid point. Both ends are allowed: 2147483647 passes and 2147483648 is
  // refused. Negative values pass too, since a monitor left of or above the main one has them.
  constexpr int64_t low = std::numeric_limits<int32_t>::min(), high = std::numeric_limits<int32_t>::max();
  if (r.x < low || r.x > high || r.y < low || r.y > high)
    return stepFailed(step, Error(std::string(kInteractionOffScreen), ErrorKind::Invalid));
  return std::pair{static_cast<int32_t>(r.x), static_cast<int32_t>(r.y)};
}

Status moveTo(const NormalizedInteractionBotRequest& r, DesktopInput& input) {
  auto point = screenPoint(r, kInteractionMoveFailed);
  // This error already carries the step text from screenPoint, so it is passed on as it is;
  // wrapping it again would repeat the prefix.
  if (!point) return fail(point.error());
  if (auto s = input.movePointer(point->first, point->second); !s) return stepFailed(kInteractionMoveFailed, s.error());
  return ok();
}

// A key left down after a failure would stay held for every later key the
// user types, so the keys pressed so far go up again before the run ends.
Status pressCombination(const std::vector<unsigned>& modifiers, unsigned key, DesktopInput& input) {
  // Holds the codes whose press succeeded and whose release has not yet, in the order they went
  // down.
  std::vector<unsigned> held;
  for (const auto& step : interactionKeyPressSteps(modifiers, key)) {
    if (auto s = input.pressKey(step.virtualKey, step.down); !s) {
      // Releases run newest first, and their results are ignored so that one refusal neither skips
      // the remaining keys nor hides the error that started this. If 17 and 16 are down and the
      // press of 86 fails, 16 goes up, then 17. When a release was the failing step, its key is
      // still in the list and is tried again.
      for (auto k = held.rbegin(); k != held.rend(); ++k) (void)input.pressKey(*k, false);
      return stepFailed(kInteractionKeyFailed, s.error());
    }
    if (step.down) {
      held.push_back(step.virtualKey);
    } else {
      std::erase(held, step.virtualKey);
    }
  }
  return ok();
}

Result<OrderedJson> click(const NormalizedInteractionBotRequest& r, DesktopInput& input) {
  // A failed move ends the action here, so no button is pressed at the wrong place.
  if (auto s = moveTo(r, input); !s) return fail(s.error());
  // Any text other than "right" means the left button. The record below takes its word from this
  // choice, not from the request, so it names the button really used.
  PointerButton button = r.button == "right" ? PointerButton::Right : PointerButton::Left;
  if (auto s = input.pressButton(button, true); !s) return stepFailed(kInteractionClickFailed, s.error());
  if (auto s = input.pressButton(button, false); !s) return stepFailed(kInteractionClickFailed, s.error());
  OrderedJson out = {{"action", "click"}, {"x", r.x}, {"y", r.y}};
  out["button"] = button == PointerButton::Right ? "right" : "left";
  return out;
}

Result<OrderedJson> moveMouse(const NormalizedInteractionBotRequest& r, DesktopInput& input) {
  if (auto s = moveTo(r, input); !s) return fail(s.error());
  return OrderedJson{{"action", "move_mouse"}, {"x", r.x}, {"y", r.y}};
}

Result<OrderedJson> pixelColour(const NormalizedInteractionBotRequest& r, DesktopInput& input) {
  // The range failure is reported under the pixel step here, not the move step, since the pointer
  // stays where it is.
  auto point = screenPoint(r, kInteractionPixelFailed);
  if (!point) return fail(point.error());
  auto c = input.pixel(point->first, point->second);
  if (!c) return stepFailed(kInteractionPixelFailed, c.error());
  OrderedJson out = {{"action", "get_pixel_color"}, {"x", r.x}, {"y", r.y}};
  out["red"] = c->red;
  out["green"] = c->green;
  out["blue"] = c->blue;
  // Each channel is padded to two digits, so 5, 128, 255 gives #0580ff, the same form the
  // PowerShell script prints.
  out["hex"] = fmt::format("#{:02x}{:02x}{:02x}", c->red, c->green, c->blue);
  return out;
}

Result<OrderedJson> sendKeys(const NormalizedInteractionBotRequest& r, DesktopInput& input) {
  // The parsed codes are pressed, while the record returns the key text of the request.
  if (auto s = pressCombination(r.combo.modifiers, r.combo.key, input); !s) return fail(s.error());
  return OrderedJson{{"action", "send_keys"}, {"keys", r.keys}};
}

Result<OrderedJson> pasteText(const NormalizedInteractionBotRequest& r, DesktopInput& input) {
  // The clipboard step must succeed before any key is sent; pasting after a failed copy would
  // insert whatever the clipboard held before.
  if (auto s = input.setClipboardText(r.text); !s) return stepFailed(kInteractionCopyTextFailed, s.error());
  if (auto s = pressCombination({kInteractionVkControl}, kInteractionVkV, input); !s) return fail(s.error());
  return OrderedJson{{"action", "paste_text"}, {"character_count", interactionCharacterCount(r.text)}};
}

Result<OrderedJson> pasteFile(const NormalizedInteractionBotRequest& r, DesktopInput& input) {
  // The desktop call takes a list, and this action puts exactly one path in it. As with text, a
  // failed copy sends no keys.
  if (auto s = input.setClipboardFiles({r.path}); !s) return stepFailed(kInteractionCopyFileFailed, s.error());
  if (auto s = pressCombination({kInteractionVkControl}, kInteractionVkV, input); !s) return fail(s.error());
  return OrderedJson{{"action", "paste_file"}, {"path", r.path}};
}

// A process without a desktop of its own: every job ends with this reason.
class NoDesktopInput final : public DesktopInput {
 public:
  Status movePointer(int32_t, int32_t) override { return none(); }
  Status pressButton(PointerButton, bool) override { return none(); }
  Status pressKey(unsigned, bool) override { return none(); }
  Result<PixelColor> pixel(int32_t, int32_t) override { return none(); }
  Status setClipboardText(std::string_view) override { return none(); }
  Status setClipboardFiles(const std::vector<std::string>&) override { return none(); }

 private:
  // One error value serves every override, because std::unexpected converts to both Status and
  // Result<PixelColor>.
  static std::unexpected<Error> none() {
    return fail("nenhuma área de trabalho disponível neste processo", ErrorKind::NotInstalled);
  }
};

}  // namespace

OrderedJson finishInteractionBotResult(OrderedJson record, std::string_view action) {
  // Setting a key needs an object, so another value is wrapped first: 5 becomes {"result": 5}
  // before the two fields are added. An action or message already in the record is overwritten.
  if (!record.is_object()) record = OrderedJson{{"result", std::move(record)}};
  record["action"] = action;
  record["message"] = interactionBotMessage(action);
  return record;
}

SkillResult runInteractionBotSkill(const NormalizedInteractionBotRequest& request, DesktopInput& input) {
  using Action = Result<OrderedJson> (*)(const NormalizedInteractionBotRequest&, DesktopInput&);
  constexpr std::pair<std::string_view, Action> actions[] = {
      {"click", click},          {"move_mouse", moveMouse}, {"get_pixel_color", pixelColour},
      {"send_keys", sendKeys},   {"paste_text", pasteText}, {"paste_file", pasteFile},
  };
  // Static, so every call shares it whatever DesktopInput it was given. It is locked only after
  // the action is found, and held until the function returns.
  static std::mutex desktopMu;
  for (auto [name, run] : actions) {
    if (name != request.action) continue;
    std::lock_guard lock(desktopMu);
    auto record = run(request, input);
    if (!record) return std::unexpected(SkillFailure(record.error()));
    std::string message(interactionBotMessage(request.action));
    return SkillOutcome{std::move(message), finishInteractionBotResult(std::move(*record), request.action)};
  }
  // Reached only when no table entry matches; the desktop has not been touched.
  return std::unexpected(SkillFailure(Error(std::string(kInteractionBotBadAction), ErrorKind::Invalid)));
}

SkillRoute interactionBotRoute(std::shared_ptr<DesktopInput> input) {
  // Replacing null here lets the run function below dereference its pointer without a check. The
  // lambda owns the shared pointer, so the desktop lives at least as long as the route's function.
  if (!input) input = std::make_shared<NoDesktopInput>();
  return makeSkillRoute(SkillDef<InteractionBotSkillRequest, NormalizedInteractionBotRequest>{
      .key = kInteractionBotSkill.key,
      .route = kInteractionBotSkill.route,
      .bodyLimit = kInteractionBotBodyLimit,
      .received = "Solicitação recebida. Processando ação do bot de interação.",
      .decode = decodeInteractionBotRequest,
      .run = [input = std::move(input)](const NormalizedInteractionBotRequest& r,
                                        SkillContext&) { return runInteractionBotSkill(r, *input); },
  });
}

}  // namespace quorvel
