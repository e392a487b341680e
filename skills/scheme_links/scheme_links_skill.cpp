/*
 * Turns a loosely filled request into one link and gives it to the desktop's handler.
 * schemeLinksRoute ties the three steps together: decoding copies the text fields, normalizing
 * picks the link and refuses schemes that may not be opened, and running launches what is left.
 * The run does no checks of its own, so a link must pass through normalizeSchemeLinksRequest
 * before it gets there.
 */
#include "skills/scheme_links/scheme_links_skill.h"

#include "base/ascii.h"
#include "base/identifier.h"
#include "base/url.h"
#include "platform/desktop_opener.h"
#include "core/catalogue/skill_definitions.h"

namespace quorvel {
namespace {

bool blank(std::string_view text) { return trimSpace(text).empty(); }

}  // namespace

Result<SchemeLinksSkillRequest> decodeSchemeLinksRequest(const LenientObject& body) {
  SchemeLinksSkillRequest r;
  // An absent or null field leaves its string empty, and the first field of a wrong type ends the
  // decoding with its error.
  for (auto [key, field] : {std::pair{"action", &r.action}, {"url", &r.url}, {"href", &r.href}, {"link", &r.link}})
    if (auto s = body.readString(key, *field); !s) return fail(s.error());
  return r;
}

bool isBareSchemeLaunch(std::string_view value, std::string_view scheme) {
  std::string v = lowerASCII(trimSpace(value));
  std::string s(scheme);
  return v == s + ":" || v == s + "://";
}

Result<NormalizedSchemeLinksRequest> normalizeSchemeLinksRequest(const SchemeLinksSkillRequest& request) {
  NormalizedSchemeLinksRequest out;
  // Spelling variants fold together first, so "Open-Link" becomes "open_link"; a blank action
  // means the same.
  out.action = normalizeSkillAction(request.action);
  if (out.action.empty()) out.action = "open_link";
  if (out.action != "open_link") return fail("ação de abertura de link inválida");

  std::string_view value;
  // The first field that is not blank wins, in this order: a blank url with href "tel:1" gives
  // "tel:1", whatever link holds. The view points into the request, which outlives it here.
  for (const std::string* candidate : {&request.url, &request.href, &request.link}) {
    if (!blank(*candidate)) {
      value = trimSpace(*candidate);
      break;
    }
  }
  if (value.empty()) return fail("url obrigatória para abrir link com esquema");

  auto link = parseUrl(value);
  if (!link) return fail("url inválida");
  const std::string scheme(trimSpace(link->scheme));
  if (scheme.empty()) return fail("o link precisa ter um esquema explícito");
  if (scheme == "http" || scheme == "https") return fail("use abertura de URL comum para links http/https");
  // A one-letter scheme is a drive letter (C:\...), which would open a local file.
  if (scheme == "file" || scheme == "blob" || scheme == "data" || scheme == "about" || scheme == "javascript" ||
      scheme.size() == 1)
    return fail("esquema não permitido: " + scheme);
  out.scheme = scheme;
  auto path = percentDecode(link->path);
  // One part that is not blank is enough for a target. The path is judged decoded, and one that
  // cannot be decoded counts as none.
  if (!blank(link->opaque) || !blank(link->host) || (path && !blank(*path))) {
    out.url = link->toString();
  } else if (isBareSchemeLaunch(value, scheme)) {
    // With no target there is nothing to rebuild, so a bare launch such as "Foo:" keeps the
    // caller's own spelling; only the spaces around it are gone.
    out.url = std::string(value);
  } else {
    return fail("destino do link inválido");
  }
  return out;
}

Status launchSchemeURL(DesktopOpener& opener, std::string_view link) { return opener.openUrl(trimSpace(link)); }

SkillResult runSchemeLinksSkill(const NormalizedSchemeLinksRequest& request, DesktopOpener& opener) {
  if (auto launched = launchSchemeURL(opener, request.url); !launched) return std::unexpected(SkillFailure(launched.error()));
  OrderedJson result;
  result["action"] = request.action;
  result["launched"] = true;
  result["scheme"] = request.scheme;
  result["url"] = request.url;
  return SkillOutcome{"Link com esquema aberto com sucesso.", std::move(result)};
}

SkillRoute schemeLinksRoute(DesktopOpener* opener) {
  return makeSkillRoute(SkillDef<SchemeLinksSkillRequest, NormalizedSchemeLinksRequest>{
      .key = kSchemeLinksSkill.key,
      .route = kSchemeLinksSkill.route,
      .received = "Solicitação recebida. Processando abertura de link com esquema.",
      .decode = decodeSchemeLinksRequest,
      .validate = [](const SchemeLinksSkillRequest& r, std::string_view) { return normalizeSchemeLinksRequest(r); },
      .run = [opener](const NormalizedSchemeLinksRequest& r, SkillContext&) {
        // A null opener is resolved at each run, not when the route is made. One that is given is
        // captured as a raw pointer and must outlive the route.
        return runSchemeLinksSkill(r, opener ? *opener : systemDesktopOpener());
      },
  });
}

}  // namespace quorvel
