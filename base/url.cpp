/*
 * Takes addresses apart, puts them together again and resolves relative references, with the
 * percent-encoding and query helpers this needs. parseUrl cuts off the fragment, then the scheme,
 * the query and the authority, and what remains is the path, so the order of the cuts decides what
 * a character means. Path and fragment are stored escaped, while query, userinfo and opaque part
 * stay as written; toString can therefore join the parts without escaping. Decoding is left to
 * percentDecode and parseQuery, after the splitting, so an escaped separator is not taken for a
 * real one.
 */
#include "base/hex.h"
#include "base/url.h"

#include <algorithm>
#include <cctype>

namespace quorvel {

namespace {

// Plain ASCII ranges keep these tests independent of the locale and of whether char is signed.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) {
  return c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' ||
         c == ',' || c == ';' || c == '=';
}
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// `c` must have passed isHex: anything else falls through to the last line and gives a meaningless
// number.
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

void appendEscaped(std::string& out, unsigned char c) {
  out += '%';
  appendUpperHex(out, c);
}

bool hasControlByte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, UTF-8 bytes are negative and would count as below 0x20 without this
    // conversion.
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

// Keeps valid "%XX" escapes and the characters `keep` allows, escapes every
// other byte; a "%" without two hex digits after it is an error.
template <class Keep>
Result<std::string> encodeComponent(std::string_view text, Keep keep) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Two more bytes must follow, so "%4" at the end fails while "%41" passes. Existing escapes
      // are copied whole, which keeps them from being escaped twice: "a b%2F" becomes "a%20b%2F".
      if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) {
        return fail("invalid URL escape \"" + std::string(text.substr(i, std::min<std::size_t>(3, text.size() - i))) +
                    "\"");
      }
      out.append(text.substr(i, 3));
      i += 2;
    } else if (keep(c)) {
      out += c;
    } else {
      appendEscaped(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

// "?" and "#" are missing because, left raw, they would end the path when the text is parsed
// again.
bool pathChar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/' || c == '[' || c == ']'; }
bool fragmentChar(char c) { return pathChar(c) || c == '?'; }
// "%" passes here as a character; parseUrl checks the digits after it separately.
bool userinfoChar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '%' || c == '@'; }
bool hostChar(char c) {
  // Bytes outside ASCII are accepted, so an international host name stays as written.
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '[' || c == ']' || c == '<' || c == '>' || c == '"' ||
         c == '%';
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  // A lone ":" passes too, as there is no digit to fail the test.
  return std::all_of(port.begin() + 1, port.end(), isDigit);
}

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // An IPv6 address has colons of its own, so the port is looked for only after the bracket:
    // "[::1]:8080" tests ":8080".
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    if (!validOptionalPort(host.substr(close + 1))) {
      return fail("invalid port \"" + std::string(host.substr(close + 1)) + "\" after host");
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) {
      return fail("invalid port \"" + std::string(host.substr(colon)) + "\" after host");
    }
  }
  for (std::size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    if (c == '%') {
      if (i + 2 >= host.size() || !isHex(host[i + 1]) || !isHex(host[i + 2])) return fail("invalid URL escape");
      i += 2;
    } else if (!hostChar(c)) {
      return fail("invalid character \"" + std::string(1, c) + "\" in host name");
    }
  }
  return std::string(host);
}

// A scheme is a letter followed by letters, digits, "+", "-" or "."; an
// address without one is a relative reference.
Result<std::pair<std::string, std::string_view>> splitScheme(std::string_view raw) {
  // The first character that cannot belong to a scheme settles it: "mailto:x" gives "mailto",
  // while "a/b:c" stops at the slash and has none.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::pair{std::string(), raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      std::string scheme(raw.substr(0, i));
      // Lower case lets "HTTP" and "http" compare equal later.
      std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      return std::pair{std::move(scheme), raw.substr(i + 1)};
    }
    return std::pair{std::string(), raw};
  }
  return std::pair{std::string(), raw};
}

// RFC 3986 5.2.4: "." and ".." segments go, ".." taking the one before it.
std::string removeDotSegments(std::string_view in) {
  std::string out;
  // Whole segments move from `in` to `out`. For "/a/b/../c", "/a" and "/b" are moved, "/../" cuts
  // `out` back to "/a", and "/c" follows, giving "/a/c".
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      // Two of the three characters go; the remaining "/" starts the next segment.
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      auto cut = out.rfind('/');
      // With nothing left to take back, `out` just stays empty, so "/../x" gives "/x".
      out.erase(cut == std::string::npos ? 0 : cut);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // Searching from 1 passes over the segment's own leading slash, so each round consumes
      // something.
      auto next = in.find('/', 1);
      out.append(in.substr(0, next));
      in = next == std::string_view::npos ? std::string_view() : in.substr(next);
    }
  }
  return out;
}

// Userinfo is optional rather than empty, so "//user@" has an authority even though its host is
// empty.
bool hasAuthority(const Url& u) { return !u.host.empty() || u.userinfo.has_value(); }
bool hasQuery(const Url& u) { return u.forceQuery || !u.rawQuery.empty(); }

}  // namespace

Url resolveReference(const Url& base, const Url& reference) {
  // Starting from the reference means its fragment is the one kept; the base's fragment is not
  // carried over.
  Url out = reference;
  if (!reference.scheme.empty()) {
    if (reference.opaque.empty()) out.path = removeDotSegments(reference.path);
    return out;
  }
  out.scheme = base.scheme;
  out.omitHost = base.omitHost;
  if (hasAuthority(reference)) {
    out.path = removeDotSegments(reference.path);
    return out;
  }
  out.userinfo = base.userinfo;
  out.host = base.host;
  if (reference.path.empty()) {
    out.path = base.path;
    // A bare "?" counts as a query and clears the base's, which an empty reference would inherit.
    if (!hasQuery(reference)) {
      out.rawQuery = base.rawQuery;
      out.forceQuery = base.forceQuery;
    }
    return out;
  }
  if (reference.path.starts_with('/')) {
    out.path = removeDotSegments(reference.path);
    return out;
  }
  // Merged with the base's folder; an authority with no path stands for "/".
  std::string merged;
  if (hasAuthority(base) && base.path.empty()) {
    merged = "/" + reference.path;
  } else {
    auto slash = base.path.rfind('/');
    // The base loses what follows its last slash: "c" against "/a/b" merges to "/a/c". Without a
    // slash in the base, the reference's path stands alone.
    merged = (slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1)) + reference.path;
  }
  out.path = removeDotSegments(merged);
  return out;
}

Result<Url> parseUrl(std::string_view text) {
  if (hasControlByte(text)) return fail("invalid control character in URL");
  Url url;

  std::string_view raw = text;
  // The fragment goes first because it may itself hold "?", ":" or "/", which the later steps
  // would misread.
  if (auto hash = raw.find('#'); hash != std::string_view::npos) {
    auto fragment = encodeComponent(raw.substr(hash + 1), fragmentChar);
    if (!fragment) return fail(fragment.error());
    url.fragment = std::move(*fragment);
    raw = raw.substr(0, hash);
  }
  if (raw == "*") {
    url.path = "*";
    return url;
  }

  auto split = splitScheme(raw);
  if (!split) return fail(split.error());
  url.scheme = std::move(split->first);
  std::string_view rest = split->second;

  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    url.forceQuery = true;
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      // A scheme not followed by a slash, as in "mailto:box", has no host or path; the rest is
      // kept unescaped, and a query cut off earlier stays.
      url.opaque = std::string(rest);
      return url;
    }
    // "1a:b" gets here because a scheme cannot start with a digit. Written as "./1a:b" it is
    // accepted, since its first segment has no colon.
    auto segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return fail("first path segment in URL cannot contain colon");
    }
  }

  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    std::string_view hostPart = authority;
    // The last "@" divides, so in "a@b@host" the userinfo is "a@b".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      if (!std::all_of(info.begin(), info.end(), userinfoChar)) return fail("invalid userinfo");
      // Called just for its error on a broken escape; the encoded result is dropped and the text
      // is stored as written.
      if (!encodeComponent(info, userinfoChar)) return fail("invalid userinfo");
      url.userinfo = std::string(info);
      hostPart = authority.substr(at + 1);
    }
    auto host = parseHost(hostPart);
    if (!host) return fail(host.error());
    url.host = std::move(*host);
  } else if (!url.scheme.empty() && rest.starts_with('/')) {
    url.omitHost = true;
  }

  auto path = encodeComponent(rest, pathChar);
  if (!path) return fail(path.error());
  url.path = std::move(*path);
  return url;
}

std::string Url::toString() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || userinfo) {
      if (!(omitHost && host.empty() && !userinfo)) {
        if (!host.empty() || !path.empty() || userinfo) out += "//";
        if (userinfo) out += *userinfo + "@";
        out += host;
      }
    }
    // Without this slash a relative path would run into the host name.
    if (!path.empty() && path[0] != '/' && !host.empty()) out += '/';
    if (out.empty()) {
      // A relative path whose first segment holds ":" would read as a scheme.
      auto segment = std::string_view(path).substr(0, path.find('/'));
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    out += path;
  }
  if (forceQuery || !rawQuery.empty()) out += "?" + rawQuery;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

std::string Url::hostname() const {
  std::string_view h = host;
  if (h.starts_with('[')) {
    auto close = h.find(']');
    // The length close - 1 leaves out both brackets: for "[::1]:80" the closing one is at 4, and
    // three characters from 1 give "::1".
    return std::string(h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  if (auto colon = h.rfind(':'); colon != std::string_view::npos) return std::string(h.substr(0, colon));
  return std::string(h);
}

// A missing port and a bare ":" both give an empty text.
std::string Url::port() const {
  std::string_view h = host;
  if (h.starts_with('[')) {
    auto close = h.find(']');
    if (close == std::string_view::npos || close + 1 >= h.size() || h[close + 1] != ':') return "";
    return std::string(h.substr(close + 2));
  }
  auto colon = h.rfind(':');
  return colon == std::string_view::npos ? "" : std::string(h.substr(colon + 1));
}

Result<std::string> percentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return fail("invalid URL escape");
      // For "%2F" this is 2 * 16 + 15 = 47, the slash. The result can be any byte, zero included.
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view rawQuery) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!rawQuery.empty()) {
    std::string_view pair = rawQuery.substr(0, rawQuery.find('&'));
    // The last pair has no "&" after it, and removing one byte more than is left would be
    // undefined.
    rawQuery.remove_prefix(std::min(rawQuery.size(), pair.size() + 1));
    // A pair with a raw ";" is dropped whole, not split there.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    // Without "=" `eq` is npos, so the whole pair becomes the key and the value is empty.
    auto key = percentDecode(pair.substr(0, eq), true);
    auto value = percentDecode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
    // A broken escape loses this pair alone; the others are still returned.
    if (!key || !value) continue;
    pairs.emplace_back(std::move(*key), std::move(*value));
  }
  return pairs;
}

std::optional<std::string> firstQueryValue(std::string_view rawQuery, std::string_view key) {
  for (auto& [k, v] : parseQuery(rawQuery)) {
    // Keys are compared decoded, and the first of several equal ones wins. A key present without a
    // value gives an empty text, not nullopt.
    if (k == key) return v;
  }
  return std::nullopt;
}

std::string pathEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    // "/" is escaped so that the text stays a single segment: "a/b" becomes "a%2Fb". "%" is
    // escaped as well, so the input must not be encoded already.
    if (isUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') out += c;
    else appendEscaped(out, static_cast<unsigned char>(c));
  }
  return out;
}

std::string queryEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    // "+" is not in this set and becomes "%2B", which keeps it distinct from a space when
    // parseQuery reads it back.
    if (isUnreserved(c)) out += c;
    else if (c == ' ') out += '+';
    else appendEscaped(out, static_cast<unsigned char>(c));
  }
  return out;
}

}  // namespace quorvel
