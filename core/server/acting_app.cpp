/*
 * Decides which app a request may act for and returns either its id or a refusal with a status.
 * The names come from the route path, the query, a header and the Referer, and are gathered first.
 * A request with a secret takes its app from AppSecrets, and every name must match it. Without a
 * secret, the origin must be bound and allowed to act for every name given.
 */
#include "core/server/acting_app.h"

#include <algorithm>

#include <fmt/core.h>

#include "base/ascii.h"
#include "base/identifier.h"
#include "base/url.h"
#include "core/server/server_addresses.h"

namespace quorvel {
namespace {

constexpr std::string_view kNoSecret =
    "requisição sem a chave do app: só a página do próprio app, aberta na janela do Quorvel, pode agir por ele";
constexpr std::string_view kBadSecret = "chave do app inválida";
constexpr std::string_view kOtherApp = "a página do app {} não pode agir pelo app {}";
constexpr std::string_view kForbiddenOrigin = "origem não permitida";

// An invalid id becomes empty, so it is treated as if no app had been named.
std::string validID(std::string_view candidate) {
  auto trimmedText = trimSpace(candidate);
  if (trimmedText.empty()) return "";
  std::string id = normalizeIdentifier(trimmedText);
  return validateAppID(id) ? id : "";
}

// The app of a Referer that is a page of this very server ("/apps/<id>/..."
// on the Host the request came to); a page elsewhere names no app of ours.
std::string refererApp(const HttpRequest& req) {
  std::string_view referer = trimSpace(req.headers.get("Referer"));
  auto scheme = referer.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = referer.substr(scheme + 3);
  const auto end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  if (authority.empty() || lowerASCII(authority) != lowerASCII(trimSpace(req.headers.get("Host")))) return "";
  if (end == std::string_view::npos || rest[end] != '/') return "";
  std::string_view path = rest.substr(end);
  // Cut before decoding, so an encoded "%3F" stays part of the path.
  path = path.substr(0, path.find_first_of("?#"));
  auto decoded = percentDecode(path);
  return decoded ? appIDFromServedPath(*decoded) : "";
}

ActingApp refused(int status, std::string text) { return {.appID = "", .status = status, .refusal = std::move(text)}; }

}  // namespace

std::vector<std::string> appsNamedBy(const HttpRequest& req) {
  std::vector<std::string> names;
  for (auto id : {validID(req.queryValue("app_id")), validID(req.headers.get("X-Quorvel-App-ID")), refererApp(req)})
    if (!id.empty()) names.push_back(std::move(id));
  return names;
}

bool carriesAppSecret(const HttpRequest& req) { return req.hasHeader(kAppSecretHeader); }

ActingApp actingApp(const HttpRequest& req, const PageOriginVerdict& origin, const AppSecrets* secrets,
                    std::string_view pathApp, std::string_view unidentified) {
  std::vector<std::string> names;
  // Goes in first, so the path's app is the hint given to appOf and the one admitted for a bound
  // origin.
  if (auto id = validID(pathApp); !id.empty()) names.push_back(std::move(id));
  for (auto& id : appsNamedBy(req)) names.push_back(std::move(id));

  if (carriesAppSecret(req)) {
    // Null `secrets` leaves the app empty, so a request carrying a secret is refused even from a
    // bound origin.
    const std::string app =
        secrets ? secrets->appOf(req.headers.get(kAppSecretHeader), names.empty() ? "" : names.front()) : "";
    if (app.empty()) return refused(403, std::string(kBadSecret));
    for (const auto& name : names)
      if (name != app) return refused(403, fmt::format(fmt::runtime(kOtherApp), app, name));
    if (!origin.mayActFor(app)) return refused(403, std::string(kForbiddenOrigin));
    return {.appID = app, .status = 0, .refusal = ""};
  }
  // The program's own origins (the local server's, the front end's) and
  // callers without one are nobody's without a secret.
  if (!origin.bound()) return refused(403, std::string(kNoSecret));
  if (names.empty()) return refused(400, std::string(unidentified));
  // One name outside the origin's apps refuses the whole request, even when the first name is
  // allowed.
  for (const auto& name : names)
    if (!origin.mayActFor(name)) return refused(403, std::string(kForbiddenOrigin));
  return {.appID = names.front(), .status = 0, .refusal = ""};
}

}  // namespace quorvel
