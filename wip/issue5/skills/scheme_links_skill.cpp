/*
 * Hands links with an explicit scheme other than http or https to the desktop. A request's text is
 * parsed into parts, checked, and written back in a standard form, and the run step passes that
 * form to the opener. Host, path and fragment are kept both decoded and as written, so that
 * writing back can preserve valid escapes. The run step repeats none of the checks, so it must be
 * given what normalizeSchemeLinksRequest returned.
 */
#include "skills/scheme_links_skill.h"

#include <algorithm>
#include <optional>

#include "core/identifier.h"
#include "platform/desktop_opener.h"

namespace quorvel {
namespace {

// A link read the way a URL reference is read: scheme, then either an opaque
// part or "//" authority and path, then query and fragment.
struct ParsedLink {
  std::string scheme;  // lower case
  // What follows the scheme when it does not begin with a slash, up to the query: "a@b" in
  // "mailto:a@b?subject=x". It is never decoded.
  std::string opaque;
  bool omitHost = false;  // "scheme:/path": no "//" when written back
  // Needed beside the text because "//@host" has an empty user but still an "@" to write back.
  bool hasUser = false;
  std::string user;  // as written
  std::string host;  // decoded
  std::string rawHost;
  std::string path;     // decoded
  std::string rawPath;  // as written
  // The link ended in a lone "?": the query is empty, yet the mark is written back.
  bool forceQuery = false;
  std::string rawQuery;
  std::string fragment;
  std::string rawFragment;
};

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Valid only for characters isHex accepts. The 0x20 bit lowers a letter, so "F" gives 'f' - 'a' +
// 10 = 15.
int hexValue(char c) { return isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

std::string lowerASCII(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

enum class Part { host, path, fragment, user };

bool unreserved(unsigned char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

// The answer depends on the part: "?" is escaped in a path, where it would start the query, but
// stays as it is in a fragment. Bytes that no case names, such as a space, "%" or non-ASCII, are
// to be escaped.
bool shouldEscape(unsigned char c, Part part) {
  if (isAlpha(c) || isDigit(c)) return false;
  if (part == Part::host) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  if (c == '-' || c == '_' || c == '.' || c == '~') return false;
  switch (c) {
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      if (part == Part::path) return c == '?';
      if (part == Part::user) return c == '@' || c == '/' || c == '?' || c == ':';
      if (part == Part::fragment) return false;
      // Only the host gets this far, as the other parts have returned above.
      return true;
    default:
      break;
  }
  if (part == Part::fragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

// Gives nothing for a malformed escape. "%41" becomes 4 * 16 + 1 = 65, the letter "A"; a "+" stays
// a plus and is not read as a space.
std::optional<std::string> unescape(std::string_view s, Part part) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: in "ab%4" the index 2 + 2 equals the size, so the
      // escape is cut short.
      if (i + 2 >= s.size()) return std::nullopt;
      if (!isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
      // In a host only "%25" (a zone's "%") or escapes of non-ASCII bytes are valid.
      if (part == Part::host && hexValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return std::nullopt;
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
      continue;
    }
    // A raw ASCII character that a host cannot hold, such as a space, makes the link invalid; raw
    // non-ASCII bytes pass.
    if (part == Part::host && static_cast<unsigned char>(c) < 0x80 && shouldEscape(static_cast<unsigned char>(c), part))
      return std::nullopt;
    out += c;
  }
  return out;
}

std::string escape(std::string_view s, Part part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // Non-ASCII host bytes go out unescaped, while in the other parts each byte becomes its own
    // escape: "é" in UTF-8 gives "%C3%A9".
    if (shouldEscape(c, part) && !(part == Part::host && c >= 0x80)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Whether text written by the page can stand as it is in that part.
bool validEncoded(std::string_view s, Part part) {
  for (unsigned char c : s) {
    switch (c) {
      // Accepted beyond what shouldEscape allows, so brackets written raw in a path stay raw. The
      // "%" needs no look at its digits because parseLink has already decoded the same text
      // without error.
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
      default:
        if (shouldEscape(c, part)) return false;
    }
  }
  return true;
}

// Accepts nothing, ":" alone or ":8080"; refuses "8080" and ":80a".
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (char c : port.substr(1))
    if (!isDigit(c)) return false;
  return true;
}

bool parseHost(std::string_view host, ParsedLink& out) {
  if (!host.empty() && host.front() == '[') {
    // Colons inside the brackets belong to an IPv6 address, so only what follows the last bracket
    // is read as a port: ":80" in "[::1]:80".
    auto close = host.rfind(']');
    if (close == std::string_view::npos || !validOptionalPort(host.substr(close + 1))) return false;
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return false;
  }
  auto decoded = unescape(host, Part::host);
  if (!decoded) return false;
  // The port stays part of the host text and is written back with it.
  out.host = *decoded;
  out.rawHost = std::string(host);
  return true;
}

// Cuts the link in a fixed order: fragment, scheme, query, authority, path. A link without a
// scheme can still parse, with the scheme left empty for the caller to judge.
std::optional<ParsedLink> parseLink(std::string_view raw) {
  for (unsigned char c : raw)
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  ParsedLink link;
  std::string_view rest = raw;
  // The fragment goes first because a "?", ":" or "/" after the "#" belongs to it and must not
  // steer the later steps.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = unescape(rest.substr(hash + 1), Part::fragment);
    if (!frag) return std::nullopt;
    link.fragment = *frag;
    link.rawFragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // The scheme: a letter, then letters, digits, "+", "-", "." up to ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      link.scheme = lowerASCII(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    // Reached with a scheme found, when rest has moved and the index no longer fits it, or at a
    // character no scheme can hold, as the "/" in "a/b:c", which leaves the scheme empty.
    break;
  }
  if (rest.ends_with("?") && std::count(rest.begin(), rest.end(), '?') == 1) {
    link.forceQuery = true;
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    link.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("/")) {
    if (!link.scheme.empty()) {
      link.opaque = std::string(rest);
      return link;
    }
    auto colon = rest.find(':');
    // A first path element with a colon, as in "1a:b", could be mistaken for a scheme and is
    // refused.
    if (colon != std::string_view::npos && colon < rest.find('/')) return std::nullopt;
  }
  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    auto slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    // The last "@" ends the user, so "a@b@host" has the user "a@b".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      link.hasUser = true;
      link.user = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    if (!parseHost(authority, link)) return std::nullopt;
  } else if (!link.scheme.empty() && rest.starts_with("/")) {
    link.omitHost = true;
  }
  auto path = unescape(rest, Part::path);
  if (!path) return std::nullopt;
  link.path = *path;
  link.rawPath = std::string(rest);
  return link;
}

// The link written back in its standard form.
std::string standardForm(const ParsedLink& link) {
  std::string out;
  if (!link.scheme.empty()) out += link.scheme + ":";
  if (!link.opaque.empty()) {
    out += link.opaque;
  } else {
    if ((!link.scheme.empty() || !link.host.empty() || link.hasUser) &&
        !(link.omitHost && link.host.empty() && !link.hasUser)) {
      if (!link.host.empty() || !link.path.empty() || link.hasUser) out += "//";
      if (link.hasUser) out += link.user + "@";
      out += escape(link.host, Part::host);
    }
    // The path as written is kept when it is valid, since decoding loses information: "/a%2Fb"
    // decodes to "/a/b", which would come back as two elements. Otherwise the decoded path is
    // escaped afresh, turning "/a b" into "/a%20b".
    std::string path = validEncoded(link.rawPath, Part::path) && unescape(link.rawPath, Part::path) == link.path
                           ? link.rawPath
                           : escape(link.path, Part::path);
    if (!path.empty() && path.front() != '/' && !link.host.empty()) out += "/";
    out += path;
  }
  if (link.forceQuery || !link.rawQuery.empty()) out += "?" + link.rawQuery;
  if (!link.fragment.empty())
    out += "#" + (validEncoded(link.rawFragment, Part::fragment) ? link.rawFragment
                                                                   : escape(link.fragment, Part::fragment));
  return out;
}

bool blank(std::string_view text) { return trimSpace(text).empty(); }

}  // namespace

Result<SchemeLinksSkillRequest> decodeSchemeLinksRequest(const LenientObject& body) {
  SchemeLinksSkillRequest r;
  // Stops at the first field that cannot be read and returns its error.
  for (auto [key, field] : {std::pair{"action", &r.action}, {"url", &r.url}, {"href", &r.href}, {"link", &r.link}})
    if (auto s = body.readString(key, *field); !s) return fail(s.error());
  return r;
}

// The scheme must already be in lower case, as only the value is lowered here. A query or fragment
// after the colon makes the answer false.
bool isBareSchemeLaunch(std::string_view value, std::string_view scheme) {
  std::string v = lowerASCII(trimSpace(value));
  std::string s(scheme);
  return v == s + ":" || v == s + "://";
}

Result<NormalizedSchemeLinksRequest> normalizeSchemeLinksRequest(const SchemeLinksSkillRequest& request) {
  NormalizedSchemeLinksRequest out;
  out.action = normalizeSkillAction(request.action);
  if (out.action.empty()) out.action = "open_link";
  if (out.action != "open_link") return fail("ação de abertura de link inválida");

  std::string_view value;
  // The first field that is not blank wins, in the order url, href, link; later ones are not
  // looked at, even if the chosen one proves invalid.
  for (const std::string* candidate : {&request.url, &request.href, &request.link}) {
    if (!blank(*candidate)) {
      value = trimSpace(*candidate);
      break;
    }
  }
  if (value.empty()) return fail("url obrigatória para abrir link com esquema");

  auto link = parseLink(value);
  if (!link) return fail("url inválida");
  const std::string scheme(trimSpace(link->scheme));
  if (scheme.empty()) return fail("o link precisa ter um esquema explícito");
  // The parser has lowered the scheme, so "HTTP:" is caught here too.
  if (scheme == "http" || scheme == "https") return fail("use abertura de URL comum para links http/https");
  // A one-letter scheme is a drive letter (C:\...), which would open a local file.
  if (scheme == "file" || scheme == "blob" || scheme == "data" || scheme == "about" || scheme == "javascript" ||
      scheme.size() == 1)
    return fail("esquema não permitido: " + scheme);
  out.scheme = scheme;
  // A query or fragment alone is no destination: "app:?x=1" is refused, while "app:/" passes
  // because its path is "/".
  if (!blank(link->opaque) || !blank(link->host) || !blank(link->path)) {
    out.url = standardForm(*link);
  } else if (isBareSchemeLaunch(value, scheme)) {
    out.url = std::string(value);
  } else {
    return fail("destino do link inválido");
  }
  return out;
}

Status launchSchemeURL(DesktopOpener& opener, std::string_view link) { return opener.openUrl(trimSpace(link)); }

SkillResult runSchemeLinksSkill(const NormalizedSchemeLinksRequest& request, SkillContext& ctx) {
  // The context's opener comes first; the system's is asked for only when there is none.
  DesktopOpener& opener = ctx.services.desktopOpener ? *ctx.services.desktopOpener : systemDesktopOpener();
  if (auto launched = launchSchemeURL(opener, request.url); !launched) return std::unexpected(SkillFailure(launched.error()));
  OrderedJson result;
  result["action"] = request.action;
  result["launched"] = true;
  result["scheme"] = request.scheme;
  // The form handed to the opener, which can differ from the text the caller sent.
  result["url"] = request.url;
  return SkillOutcome{"Link com esquema aberto com sucesso.", std::move(result)};
}

SkillRoute schemeLinksRoute() {
  return makeSkillRoute(SkillDef<SchemeLinksSkillRequest, NormalizedSchemeLinksRequest>{
      .key = "scheme_links",
      .route = "scheme-links",
      .received = "Solicitação recebida. Processando abertura de link com esquema.",
      .decode = decodeSchemeLinksRequest,
      .validate = [](const SchemeLinksSkillRequest& r, std::string_view) { return normalizeSchemeLinksRequest(r); },
      .run = runSchemeLinksSkill,
  });
}

}  // namespace quorvel
