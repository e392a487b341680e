#pragma once
// The one URL parser and writer of the program. Every address that is stored,
// compared or handed to another program goes through parseUrl and toString,
// so the same typed address always comes out as the same text.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quorvel {

struct Url {
  std::string scheme;    // lower case; empty for a relative reference
  std::string opaque;    // "a" of "mailto:a": everything after "scheme:" that is no "//" authority
  std::optional<std::string> userinfo;  // as written, without the "@"
  std::string host;      // as written, with ":port" and IPv6 brackets
  std::string path;      // percent-encoded form
  std::string rawQuery;  // as written, without the "?"
  bool forceQuery = false;  // a "?" with nothing after it
  std::string fragment;  // percent-encoded form, without the "#"
  bool omitHost = false;    // "scheme:/path": no "//" to write back

  // The text form: the scheme in lower case, bytes that may not appear raw
  // percent-encoded, everything else as it was parsed.
  std::string toString() const;
  // Host without port or brackets, and the port text ("" when none).
  std::string hostname() const;
  std::string port() const;
};

// Fails on control characters, a bad percent escape, a host with characters
// no host may hold, a port that is not a number, a missing scheme before ":",
// and a relative reference whose first segment holds ":".
Result<Url> parseUrl(std::string_view text);

// The address a reference names when read against the address it came from
// (a redirect's Location against the one that answered), by RFC 3986: an
// absolute reference stands alone, "//host/x" keeps the scheme, "/x" the
// authority, "x" and "../x" the folder, "?q" the path; "." and ".."
// segments are removed. The fragment is the reference's.
Url resolveReference(const Url& base, const Url& reference);

// The pairs of a query string in order ("+" is a blank); pairs with a bad
// escape or a ";" are skipped.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view rawQuery);
// The first value of the key, or nothing when the key is absent.
std::optional<std::string> firstQueryValue(std::string_view rawQuery, std::string_view key);

// One path segment with everything but unreserved characters and a few
// sub-delimiters escaped ("/" included), for ids placed into addresses.
std::string pathEscape(std::string_view text);
// A query value: blanks become "+", everything but unreserved characters escaped.
std::string queryEscape(std::string_view text);
// Undoes "%XX" escapes (and, when asked, "+" as a blank); a bad escape fails.
Result<std::string> percentDecode(std::string_view text, bool plusIsSpace = false);

}  // namespace quorvel
