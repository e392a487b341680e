/*
 * Serves two routes of the local server: one reports an app's data-server status, the other
 * forwards an action to the app's data API and hands back its status and body. Both begin with
 * admit, which either yields the calling app's id or has already written the answer, so a handler
 * must return at once on an empty result. The forwarding route then checks that the app uses a
 * data server, parses the body, and picks action and password before it contacts the API.
 */
#include "dataserver/data_server_routes.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/identifier.h"
#include "core/server/acting_app.h"
#include "core/server/http_exchange.h"
#include "dataserver/access_password.h"
#include "dataserver/data_api_client.h"

namespace quorvel {
namespace {

constexpr std::string_view kAllowedHeaders =
    "Content-Type, X-Quorvel-App-ID, X-Quorvel-App-Secret, X-Quorvel-Access-Password";
constexpr std::string_view kForbiddenOrigin = "origem não permitida";
// Far above any action's payload; a page cannot make the server hold more.
constexpr std::size_t kRequestBodyLimit = 16 * 1024 * 1024;


std::string sentOrigin(const HttpRequest& req) { return std::string(trimSpace(req.headers.get("Origin"))); }

// No Origin, or the local server's own address exactly.
bool fromOwnPages(const HttpRequest& req, const DataServerRouteDeps& deps) {
  if (!req.hasHeader("Origin")) return true;
  const std::string own = deps.localServerOrigin ? deps.localServerOrigin() : std::string();
  return !own.empty() && lowerASCII(sentOrigin(req)) == lowerASCII(own);
}

PageOriginVerdict judge(const HttpRequest& req, const DataServerRouteDeps& deps) {
  // A supplied rule decides alone; the comparison with the server's own address is then not made.
  if (deps.pageOrigin) return deps.pageOrigin(req);
  PageOriginVerdict v;
  if (!req.hasHeader("Origin")) return v;
  v.origin = sentOrigin(req);
  v.allowed = fromOwnPages(req, deps);
  return v;
}

// The common start of both routes: origin, cross-origin headers, preflight,
// method and the calling app. Empty when the answer is already written.
std::optional<std::string> admit(HttpExchange& ex, const DataServerRouteDeps& deps, std::string_view method) {
  const PageOriginVerdict verdict = judge(ex.req, deps);
  if (!verdict.allowed) {
    answerText(ex.res, 403, kForbiddenOrigin);
    return std::nullopt;
  }
  // Set before the remaining checks, so that the 405 and the identification refusals carry the
  // cross-origin headers too.
  echoPageOrigin(ex.res, verdict);
  ex.res.setHeader("Access-Control-Allow-Headers", std::string(kAllowedHeaders));
  ex.res.setHeader("Access-Control-Allow-Methods", std::string(method) + ", OPTIONS");
  // A browser's preflight names the custom headers without sending their values, so it has to be
  // answered before the app is identified.
  if (ex.req.method == "OPTIONS") {
    ex.res.status = 204;
    return std::nullopt;
  }
  if (ex.req.method != method) {
    answerText(ex.res, 405, "método não permitido");
    return std::nullopt;
  }
  const ActingApp acting = actingApp(ex.req, verdict, deps.secrets.get(), "", "app não identificado");
  if (!acting.admitted()) {
    answerText(ex.res, acting.status, acting.refusal);
    return std::nullopt;
  }
  return acting.appID;
}

void serveDataServerConfig(HttpExchange& ex, const DataServerRouteDeps& deps) {
  auto appID = admit(ex, deps, "GET");
  if (!appID) return;
  auto status = deps.operations->GetDataServerStatus(*appID);
  if (!status) return answerText(ex.res, 403, status.error().text());
  setNoCacheHeaders(ex.res);
  answerJsonText(ex.res, 200, dumpJson(toJson(*status)));
}

// Deep enough for any record; the forwarded body is written out again
// recursively, so a deeper one is refused rather than risked.
constexpr int kMaxNesting = 512;

// Counts open brackets without recursion and skips those inside strings, where a backslash shields
// the next character. {"a":"[["} reaches depth 1 and [[1]] depth 2; with limit 512 the 513th open
// level fails. Whether brackets match is left to the parser.
bool nestingWithin(std::string_view body, int limit) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : body) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// The body's first JSON value; an empty body is an empty object.
Result<Json> requestObject(std::string_view body) {
  if (trimSpace(body).empty()) return Json::object();
  if (!nestingWithin(body, kMaxNesting)) return fail("payload inválido");
  Json value;
  // The parser records errors instead of throwing, and the non-strict parse stops after the first
  // value: {"a":1} xyz yields {"a":1}.
  nlohmann::detail::json_sax_dom_parser<Json> sax(value, false);
  if (!Json::sax_parse(body, &sax, nlohmann::detail::input_format_t::json, false) || sax.is_errored())
    return fail("payload inválido");
  if (!value.is_object()) return fail("payload inválido");
  return value;
}

void serveDataServerRequest(HttpExchange& ex, const DataServerRouteDeps& deps) {
  auto appID = admit(ex, deps, "POST");
  if (!appID) return;
  // Checked before the body is read; the stored settings found here also decide which server gets
  // the request below.
  auto use = deps.backups->appUsesDataServerBackups(*appID);
  if (!use) return answerText(ex.res, 403, use.error().text());
  if (!use->uses) return answerText(ex.res, 400, "este app não usa servidor de dados");
  auto body = ex.body(kRequestBodyLimit);
  if (!body) return answerText(ex.res, 400, "payload inválido");
  auto payload = requestObject(*body);
  if (!payload) return answerText(ex.res, 400, payload.error().text());

  // The query's action wins over the payload's. A payload member "action" is still forwarded with
  // the rest.
  std::string action(trimSpace(ex.req.queryValue("action")));
  if (action.empty())
    if (auto it = payload->find("action"); it != payload->end() && it->is_string())
      action = std::string(trimSpace(it->get_ref<const std::string&>()));
  if (action.empty()) return answerText(ex.res, 400, "ação não informada");

  // Only the app's own window (its secret) gets the stored password; a
  // page of a bound site must know it.
  std::string password = dataServerRequestPassword(*payload);
  // A password in the payload takes precedence, so the stored one is looked up only when that is
  // empty.
  if (password.empty() && carriesAppSecret(ex.req)) {
    auto db = deps.backups->slot().catalogue();
    if (!db) return answerText(ex.res, 502, db.error().text());
    auto stored = dataServerAccessPassword(**db, *appID);
    if (!stored) return answerText(ex.res, 502, stored.error().text());
    password = std::move(*stored);
  }
  auto answer = performDataServerAPIRequest(deps.backups->slot(), *appID, action,
                                            dataServerPayloadWithPassword(*payload, password), password, use->stored);
  if (!answer) return answerText(ex.res, 502, answer.error().text());
  // The answer goes out labelled as JSON, and an empty text is not JSON, so it becomes a 502 even
  // under a success status.
  if (answer->body.empty()) return answerText(ex.res, 502, "resposta vazia do servidor de dados");
  setNoCacheHeaders(ex.res);
  // The API's status passes through unchanged, error statuses included, together with its body.
  ex.res.status = answer->status;
  ex.res.setContent(std::move(answer->body), "application/json; charset=utf-8");
}

}  // namespace

std::vector<ServerRoute> dataServerRoutes(DataServerRouteDeps deps) {
  // Both handlers hold this shared object, so the dependencies live as long as either route does.
  auto shared = std::make_shared<const DataServerRouteDeps>(std::move(deps));
  return {
      {std::string(kDataServerConfigRoute), [shared](HttpExchange& ex) { serveDataServerConfig(ex, *shared); }},
      {std::string(kDataServerRequestRoute), [shared](HttpExchange& ex) { serveDataServerRequest(ex, *shared); }},
  };
}

}  // namespace quorvel
