/*
 * Turns the JSON body of a web get job into a request, runs it and builds the JSON result. Data
 * passes through three steps in order: decodeWebGetRequest reads the fields,
 * normalizeWebGetRequest applies defaults and limits, and runWebGetSkill does the work. Every run
 * begins with a plain HTTP fetch; the webview action then loads the same address in a hidden view
 * as well, within the same deadline. webGetRoute ties the steps together and supplies the capture
 * function and the address guard.
 */
#include "skills/web_get/web_get_skill.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/ascii.h"
#include "base/identifier.h"
#include "base/url.h"
#include "core/catalogue/skill_definitions.h"
#include "skills/web_get/web_get_capture.h"

namespace quorvel {
namespace {

using Clock = std::chrono::steady_clock;

// Reads an object whose values are texts. A null object gives an empty map and a null value an
// empty text; a number, list or other value fails the whole read, with its type in the message.
Result<std::map<std::string, std::string>> readTextMap(const LenientObject& body, std::string_view key) {
  OrderedJson object;
  if (auto s = body.readObject(key, object); !s) return fail(s.error());
  std::map<std::string, std::string> out;
  if (object.is_null()) return out;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it->is_null()) {
      out[it.key()] = "";
    } else if (it->is_string()) {
      out[it.key()] = it->get<std::string>();
    } else {
      return fail(wrongJsonType(key, "objeto de textos", fmt::format("objeto com {}", jsonTypeName(*it))));
    }
  }
  return out;
}

// Below the floor: the default; above the cap: the cap. Compared before any
// conversion, so that no number, however large, overflows a duration.
std::int64_t bounded(std::int64_t given, std::int64_t fallback, std::int64_t cap) {
  // With a default of 20 and a cap of 90, 0 gives 20, 45 stays 45 and 300 gives 90.
  if (given < 1) return fallback;
  return std::min(given, cap);
}

// The view made its own connections, which the guard did not see: the page
// it ended on must not be one of the program's own servers.
Status checkCapturedAddress(const std::string& address, Clock::time_point deadline, const WebGetNetwork& network) {
  if (!network.guard) return ok();
  auto url = parseUrl(address);
  // Pages without a network host, such as about:blank, have nothing to look up.
  if (!url || (url->scheme != "http" && url->scheme != "https")) return ok();
  // A short while past a spent deadline, so that the check is never skipped.
  const Clock::time_point until = std::max(deadline, Clock::now() + std::chrono::seconds(1));
  if (auto allowed = network.guard->checkHostOf(*url, until, network.lookups); !allowed)
    return fail(Error::withCause(fmt::format("falha ao acessar a URL: GET {}: {}", address, allowed.error().text()),
                                 allowed.error()));
  return ok();
}

}  // namespace

// Moves the page's texts out, so the object must not be read afterwards.
OrderedJson WebGetRendered::toJson() && {
  OrderedJson j;
  j["final_url"] = std::move(finalURL);
  j["title"] = std::move(title);
  j["rendered_html"] = std::move(renderedHTML);
  j["text"] = std::move(text);
  return j;
}

// Checks types only and stops at the first field that does not fit. Defaults, ranges and allowed
// values are left to normalizeWebGetRequest.
Result<WebGetSkillRequest> decodeWebGetRequest(const LenientObject& body) {
  WebGetSkillRequest r;
  // Pairs each key with the member it fills, so one loop serves the four text fields.
  for (auto [key, field] : {std::pair{"action", &r.action}, {"url", &r.url}, {"method", &r.method}, {"body", &r.body}})
    if (auto s = body.readString(key, *field); !s) return fail(s.error());
  auto headers = readTextMap(body, "headers");
  if (!headers) return fail(headers.error());
  r.headers = std::move(*headers);
  if (auto s = body.readFlexibleInt("timeout_seconds", r.timeoutSeconds); !s) return fail(s.error());
  if (auto s = body.readFlexibleInt("wait_ms", r.waitMs); !s) return fail(s.error());
  return r;
}

// Gives back a request the run can use without further checks: a known action, an http or https
// address with a host, an upper-case method from the list, and bounded times. The first rule
// broken decides the message.
Result<NormalizedWebGetRequest> normalizeWebGetRequest(const WebGetSkillRequest& request) {
  NormalizedWebGetRequest out;
  out.action = normalizeSkillAction(request.action);
  if (out.action.empty()) out.action = "fetch";
  if (out.action != "fetch" && out.action != "webview") return fail("ação web get inválida");

  auto url = parseUrl(trimSpace(request.url));
  if (!url || url->scheme.empty() || url->host.empty()) return fail("url obrigatória e inválida");
  if (url->scheme != "http" && url->scheme != "https")
    return fail("a habilidade web get aceita apenas URLs http:// ou https://");

  out.method = upperASCII(trimSpace(request.method));
  if (out.method.empty()) out.method = "GET";
  static constexpr std::string_view kMethods[] = {"GET", "PUT", "HEAD", "POST", "PATCH", "DELETE"};
  if (std::find(std::begin(kMethods), std::end(kMethods), out.method) == std::end(kMethods))
    return fail("method inválido para web get");
  if (out.action == "webview" && out.method != "GET")
    return fail("o modo webview da habilidade web get aceita apenas GET");

  for (const auto& [rawName, rawValue] : request.headers) {
    std::string name(trimSpace(rawName));
    std::string value(trimSpace(rawValue));
    // Blank names and values are left out without an error, so an unfinished row of headers does
    // not stop the job.
    if (name.empty() || value.empty()) continue;
    // A page must not add header lines of its own, nor a second request.
    if (!validHeaderName(name)) return fail("nome de cabeçalho inválido para web get");
    if (!validHeaderValue(value)) return fail(fmt::format("valor do cabeçalho {} inválido para web get", name));
    // Names keep the case they were given in. Two that are equal once trimmed share one entry, and
    // the later one stays.
    out.headers[name] = value;
  }

  out.timeout = std::chrono::seconds(bounded(request.timeoutSeconds, 20, 90));
  // A wait_ms of 0 or less gives 1200 ms, and 60000 is cut to 10000.
  out.settle = std::chrono::milliseconds(bounded(request.waitMs, 1200, 10000));
  // A body given with GET or HEAD is dropped here, so the result later reports that no request
  // body was used. A webview request, being GET, has none either.
  if (out.method != "GET" && out.method != "HEAD") out.body = request.body;
  out.url = url->toString();
  return out;
}

// A failure at any step ends the run without a partial result: in webview mode a page that cannot
// be captured fails the job even though the fetch succeeded.
SkillResult runWebGetSkill(const NormalizedWebGetRequest& request, const WebGetCapture& capture,
                           const WebGetNetwork& network) {
  // Set before the fetch and passed on to the capture, which gets only the time the fetch left
  // over.
  const Clock::time_point deadline = Clock::now() + request.timeout;
  auto fetched = executeWebGetFetch(WebGetFetchRequest{.url = request.url,
                                                       .method = request.method,
                                                       .headers = request.headers,
                                                       .body = request.body,
                                                       .timeout = request.timeout,
                                                       .deadline = deadline,
                                                       .guard = network.guard,
                                                       .lookups = network.lookups});
  if (!fetched) return std::unexpected(SkillFailure(fetched.error()));

  // The body (and the rendered page) is written at two keys: copied once for
  // the second, moved into the first, never held a third time.
  const bool webview = request.action == "webview";
  std::map<std::string, OrderedJson> keys;  // written in ascending order
  std::string message;
  // A copy, since fetched is moved into the "fetch" key further down. Whatever is read from
  // fetched must be read before that point.
  keys["source"] = fetched->source;
  if (!webview) {
    keys["final_url"] = fetched->finalURL;
    message = "Conteúdo HTTP obtido com sucesso.";
  } else {
    // Without a capture function only the webview action fails; a plain fetch does not come this
    // way.
    if (!capture) return std::unexpected(SkillFailure(Error("app indisponível para captura via navegador oculto")));
    // The view loads the address first asked for and follows redirects itself, so its final
    // address may differ from the fetch's. The method, headers and body of the request are not
    // passed to it.
    auto page = capture(deadline, request.url, request.settle);
    if (!page) return std::unexpected(SkillFailure(page.error()));
    // Checked before anything of the page is put into keys, so content from a refused address does
    // not reach the result.
    if (auto allowed = checkCapturedAddress(page->finalURL, deadline, network); !allowed)
      return std::unexpected(SkillFailure(allowed.error()));
    keys["final_url"] = page->finalURL;
    keys["title"] = page->title;
    keys["rendered_html"] = page->renderedHTML;
    keys["text"] = page->text;
    // Comes after the four copies above, because it empties page.
    keys["webview"] = std::move(*page).toJson();
    keys["wait_ms"] = request.settle.count();
    message = "Conteúdo obtido com sucesso via fetch e navegador oculto.";
  }
  keys["fetch"] = std::move(*fetched).toJson();
  OrderedJson names = OrderedJson::array();
  // Only the names are listed: header values may hold credentials and stay out of the result.
  for (const auto& [name, value] : request.headers) names.push_back(name);
  keys["ok"] = true;
  keys["skill"] = std::string(kWebGetSkill.route);
  keys["action"] = request.action;
  keys["engine"] = webview ? "webview2" : "fetch";
  keys["request_url"] = request.url;
  keys["method"] = request.method;
  // Copied here, since message itself is moved into the outcome at the end.
  keys["message"] = message;
  keys["timeout_seconds"] = request.timeout.count();
  keys["header_names"] = std::move(names);
  keys["used_request_body"] = !trimSpace(request.body).empty();
  keys["used_custom_headers"] = !request.headers.empty();

  OrderedJson result = OrderedJson::object();
  // OrderedJson keeps the order of insertion, so walking the sorted map is what gives the
  // ascending keys. The objects nested in it keep the order they were built in.
  for (auto& [key, value] : keys) result[key] = std::move(value);
  return SkillOutcome{std::move(message), std::move(result)};
}

// views may be null, and is kept as a bare pointer for as long as the route exists, so the hidden
// views must outlive it.
SkillRoute webGetRoute(HiddenViews* views, OwnServerPorts ownPorts) {
  return makeSkillRoute(SkillDef<WebGetSkillRequest, NormalizedWebGetRequest>{
      .key = kWebGetSkill.key,
      .route = kWebGetSkill.route,
      .received = "Solicitação recebida. Processando acesso web.",
      .decode = decodeWebGetRequest,
      .validate = [](const WebGetSkillRequest& r, std::string_view) { return normalizeWebGetRequest(r); },
      .run =
          [views, ownPorts](const NormalizedWebGetRequest& r, SkillContext& ctx) {
            Executor* executor = ctx.services.executor;
            WebGetCapture capture;
            // A capture needs both the views and an executor to run their calls. When either is
            // missing capture stays empty, and runWebGetSkill reports that for the webview action.
            if (views && executor)
              capture = [views, executor](Clock::time_point deadline, const std::string& url,
                                          std::chrono::milliseconds settle) -> Result<WebGetRendered> {
                auto dir = webGetProfileDir();
                if (!dir) return fail(Error::withCause("falha ao preparar perfil do navegador oculto: " + dir.error().text(), dir.error()));
                return captureWebGetWithWebView(*views, *executor, *dir, deadline, url, settle);
              };
            // Made for each run and handed on by address, so it has to live until runWebGetSkill
            // returns.
            const WebGetAddressGuard guard(ownPorts);
            return runWebGetSkill(r, capture, {.guard = &guard, .lookups = executor});
          },
  });
}

}  // namespace quorvel
