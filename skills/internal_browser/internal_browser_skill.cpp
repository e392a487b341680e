/*
 * Takes a browser command from request body to job result in three stages. Decoding copies the
 * JSON fields as sent, normalizing applies defaults, limits and the port's address and
 * window-state rules, and running makes a single port call and wraps its record. The normalized
 * request is what the run stage relies on: a known action, bounded times, and flags telling which
 * window numbers were given. The route connects the stages and shares ownership of the port with
 * the functions it stores.
 */
#include "skills/internal_browser/internal_browser_skill.h"

#include <algorithm>
#include <array>
#include <limits>
#include <map>

#include "base/identifier.h"
#include "core/catalogue/skill_definitions.h"

namespace quorvel {
namespace {

using std::chrono::milliseconds;

// The accepted words, compared after normalizing. runInternalBrowserSkill has a branch for each,
// so a new word needs an entry here and a branch there; with only the entry it would pass the
// check and then fail as invalid.
constexpr std::array<std::string_view, 9> kActions = {"open",    "navigate", "reload",      "back", "forward",
                                                      "execute", "capture",  "calibration", "close"};

// The default replaces a missing or too small value, while the maximum replaces a too large one.
constexpr std::int64_t kDefaultTimeoutSeconds = 20, kMaxTimeoutSeconds = 90;
constexpr std::int64_t kDefaultSettleMs = 1200, kMaxSettleMs = 15000;

// A window number as the window takes it; far-off values stay at the ends.
int windowNumber(std::int64_t v) {
  // Clamping before the cast keeps the sign and direction of huge values: with a 32-bit int,
  // 3000000000 becomes 2147483647 instead of wrapping to a negative number.
  return static_cast<int>(std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

const std::optional<std::int64_t>& firstPresent(const std::optional<std::int64_t>& a, const std::optional<std::int64_t>& b,
                                                const std::optional<std::int64_t>& c) {
  // Presence decides, not validity: a width of 0 beside a w of 800 selects the 0, which the caller
  // then refuses. With none present, the empty third one is returned. The result refers to an
  // argument, so the arguments must outlive its use.
  return a ? a : (b ? b : c);
}

}  // namespace

Result<InternalBrowserSkillRequest> decodeInternalBrowserRequest(const LenientObject& body) {
  InternalBrowserSkillRequest r;
  // Each key is paired with the member it fills. The first entry spells out std::pair so that the
  // type of the whole list can be deduced. Texts are read before numbers, so when both kinds are
  // wrong a text error is the one reported.
  for (auto [key, field] : {std::pair{"action", &r.action}, {"url", &r.url}, {"script", &r.script},
                            {"window_state", &r.windowState}, {"state", &r.state}, {"estado", &r.estado}})
    if (auto s = body.readString(key, *field); !s) return fail(s.error());
  for (auto [key, field] : {std::pair{"timeout_seconds", &r.timeoutSeconds}, {"wait_ms", &r.waitMs}, {"x", &r.x},
                            {"y", &r.y}, {"width", &r.width}, {"w", &r.w}, {"largura", &r.largura},
                            {"height", &r.height}, {"h", &r.h}, {"altura", &r.altura}})
    if (auto s = body.readOptionalFlexibleInt(key, *field); !s) return fail(s.error());
  return r;
}

Result<NormalizedInternalBrowserRequest> normalizeInternalBrowserRequest(const InternalBrowserSkillRequest& request,
                                                                         const InternalBrowserPort& port) {
  NormalizedInternalBrowserRequest out;
  out.action = normalizeSkillAction(request.action);
  // A request without an action opens the window.
  if (out.action.empty()) out.action = "open";
  if (std::ranges::find(kActions, out.action) == kActions.end()) return fail("acao do Navegador Interno invalida");

  // Capped before it becomes a span, so any huge number is the cap.
  std::int64_t seconds = kDefaultTimeoutSeconds;
  // A value below 1 is treated as not given: 0 gives 20 seconds, 45 stays 45, and 300 gives 90.
  if (request.timeoutSeconds && *request.timeoutSeconds >= 1) seconds = std::min(*request.timeoutSeconds, kMaxTimeoutSeconds);
  out.timeout = std::chrono::seconds(seconds);
  std::int64_t settle = kDefaultSettleMs;
  // Unlike the timeout, 0 is a real choice here and means no settling time. A value of -5 gives
  // 1200 ms, and 60000 gives 15000.
  if (request.waitMs && *request.waitMs >= 0) settle = std::min(*request.waitMs, kMaxSettleMs);
  out.settle = milliseconds(settle);

  // Only navigate must have an address. For the other actions an empty one is allowed, but a given
  // one still goes through the port's rules, and a refusal ends the request even where the action
  // does not use the address.
  auto url = port.normalizeURL(request.url, out.action != "navigate");
  if (!url) return fail(url.error());
  out.window.url = std::move(*url);

  // Trimming comes before the check, so a script of blanks alone counts as missing. Other actions
  // keep their script without needing one.
  out.script = std::string(trimSpace(request.script));
  if (out.action == "execute" && out.script.empty()) return fail("script obrigatorio para execute no Navegador Interno");

  // The three spellings go in a fixed order, and the port settles which one counts.
  out.window.windowState = port.normalizeWindowState({request.windowState, request.state, request.estado});
  // The flag is separate because 0 is a valid position and could not stand for "not given".
  // Negative positions are accepted as well.
  if (request.x) out.window.x = windowNumber(*request.x), out.window.hasX = true;
  if (request.y) out.window.y = windowNumber(*request.y), out.window.hasY = true;
  if (const auto& width = firstPresent(request.width, request.w, request.largura)) {
    // A size below 1 is refused rather than replaced by a default, unlike the times above. Sizes
    // too large for an int are clamped instead.
    if (*width < 1) return fail("largura do Navegador Interno invalida");
    out.window.width = windowNumber(*width), out.window.hasWidth = true;
  }
  if (const auto& height = firstPresent(request.height, request.h, request.altura)) {
    if (*height < 1) return fail("altura do Navegador Interno invalida");
    out.window.height = windowNumber(*height), out.window.hasHeight = true;
  }
  return out;
}

SkillResult runInternalBrowserSkill(const NormalizedInternalBrowserRequest& request, InternalBrowserPort* port) {
  if (!port) return std::unexpected(SkillFailure(Error(std::string(kInternalBrowserUnavailable))));
  const auto& a = request.action;
  const auto t = request.timeout, s = request.settle;
  // Starts as a failure, so an action that matches no branch falls through to the error return
  // below.
  Result<OrderedJson> record = fail("acao do Navegador Interno invalida");
  // The name under which the port's record appears in the result. Branches that leave it alone
  // report a status; execute, capture and calibration set their own.
  std::string_view key = "status", message;
  if (a == "open") {
    // The comma joins two assignments. The message is set even when the call fails, but the
    // failure return below discards it.
    record = port->open(request.window, t, s), message = "Navegador Interno aberto com sucesso.";
  } else if (a == "navigate") {
    record = port->navigate(request.window, t, s), message = "Navegador Interno navegou para a URL solicitada.";
  } else if (a == "reload") {
    record = port->reload(t, s), message = "Pagina recarregada no Navegador Interno.";
  } else if (a == "back") {
    record = port->goBack(t, s), message = "Comando Voltar enviado ao Navegador Interno.";
  } else if (a == "forward") {
    record = port->goForward(t, s), message = "Comando Avancar enviado ao Navegador Interno.";
  } else if (a == "execute") {
    record = port->execute(request.script, t, s), key = "execution", message = "JavaScript executado no Navegador Interno.";
  } else if (a == "capture") {
    record = port->capture(t, s), key = "capture", message = "Conteudo capturado no Navegador Interno.";
  } else if (a == "calibration") {
    record = port->exportCalibration(t, s), key = "calibration",
    message = "Dados de calibracao exportados pelo Navegador Interno.";
  } else if (a == "close") {
    // Closing takes neither time limit, so the request's timeout and settle values have no effect
    // on it.
    record = port->close(), message = "Navegador Interno fechado.";
  }
  if (!record) return std::unexpected(SkillFailure(record.error()));

  // A map-shaped result: its keys ascending, the record inside keeping its order.
  std::map<std::string, OrderedJson> fields;
  // emplace keeps an existing entry, but the record's key is one of status, execution, capture or
  // calibration, so it never collides with the fixed names below.
  fields.emplace(key, std::move(*record));
  fields.emplace("action", a);
  fields.emplace("message", message);
  fields.emplace("skill", kInternalBrowserSkill.route);
  fields.emplace("ok", true);
  // This is the normalized address of the request, not one read back from the browser, and it is
  // left out when empty.
  if (!request.window.url.empty()) fields.emplace("url", request.window.url);
  OrderedJson result = OrderedJson::object();
  // The map iterates in ascending order and the object is filled in that order. A capture with an
  // address gives action, capture, message, ok, skill, url.
  for (auto& [k, v] : fields) result[k] = std::move(v);
  return SkillOutcome{std::string(message), std::move(result)};
}

SkillRoute internalBrowserRoute(std::shared_ptr<InternalBrowserPort> port) {
  // Normalizing is the validate stage because it needs the port, which decode does not receive.
  // Both lambdas copy the shared pointer, so the raw pointer handed to the run function stays
  // valid during the call. The body limit is 1048576 bytes.
  return makeSkillRoute(SkillDef<InternalBrowserSkillRequest, NormalizedInternalBrowserRequest>{
      .key = kInternalBrowserSkill.key,
      .route = kInternalBrowserSkill.route,
      .bodyLimit = 1 << 20,
      .received = "Solicitacao recebida. Processando o Navegador Interno.",
      .unaccented = true,
      .decode = decodeInternalBrowserRequest,
      .validate = [port](const InternalBrowserSkillRequest& r, std::string_view) {
        return normalizeInternalBrowserRequest(r, *port);
      },
      .run = [port](const NormalizedInternalBrowserRequest& r, SkillContext&) { return runInternalBrowserSkill(r, port.get()); },
  });
}

}  // namespace quorvel
