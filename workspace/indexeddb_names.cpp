/*
 * Collects the names a page passes to indexedDB.open by scanning its source as text.
 * parseJSAssignments maps declared names to the text of their initial values, and
 * detectIndexedDBNamesFromSource turns that text into strings in repeated passes, since one value
 * may use another. openCallArguments then runs over the same calls three times, for quoted
 * literals, for names and for whole expressions, and normalizeIndexedDBNames merges the
 * overlapping finds. What cannot be resolved is dropped without an error.
 */
#include "workspace/indexeddb_names.h"

#include <algorithm>
#include <set>

#include "base/file_io.h"
#include "base/identifier.h"
#include "base/paths.h"
#include "base/utf8.h"

namespace quorvel {
namespace {

// The scanners below read the source the way the patterns of the names rule
// do: white space is ASCII [\t\n\f\r ], word characters are [0-9A-Za-z_], and
// each search goes on after the end of its previous match.

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isWord(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool isIdentStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$'; }
bool isIdentPart(char c) { return isWord(c) || c == '$'; }

// True where exactly one side is a word character; both ends of the text count as non-word. $ is
// not a word character, so "db$" has a boundary before its $.
bool wordBoundary(std::string_view s, size_t at) {
  const bool before = at > 0 && isWord(s[at - 1]);
  const bool after = at < s.size() && isWord(s[at]);
  return before != after;
}

size_t skipSpace(std::string_view s, size_t at) {
  while (at < s.size() && isSpace(s[at])) ++at;
  return at;
}

// An identifier from `at` ending at a word boundary (the greedy run, given
// back one character at a time until a boundary holds); its end, or npos.
size_t identifierEnd(std::string_view s, size_t at, bool needBoundary) {
  if (at >= s.size() || !isIdentStart(s[at])) return std::string_view::npos;
  size_t end = at + 1;
  while (end < s.size() && isIdentPart(s[end])) ++end;
  if (!needBoundary) return end;
  // With db$ followed by ")", neither neighbour of the full run's end is a word character, so the
  // end moves back one place and the result is db. A lone $ finds no boundary and gives npos.
  for (; end > at; --end)
    if (wordBoundary(s, end)) return end;
  return std::string_view::npos;
}

// The positions just past every head of an open call ("indexedDB", ".",
// "open(" with optional white space between and after), from `from` on.
size_t nextOpenCall(std::string_view s, size_t from, size_t& matchStart) {
  constexpr std::string_view kName = "indexedDB";
  // matchStart is set only on a match, and the result is where the first argument begins, which
  // may be the end of the text. Nothing checks what stands before the name, so
  // window.indexedDB.open( matches too.
  for (size_t at = s.find(kName, from); at != std::string_view::npos; at = s.find(kName, at + 1)) {
    size_t p = skipSpace(s, at + kName.size());
    if (p >= s.size() || s[p] != '.') continue;
    p = skipSpace(s, p + 1);
    if (s.substr(p, 5) != "open(") continue;
    matchStart = at;
    return skipSpace(s, p + 5);
  }
  return std::string_view::npos;
}

// A quoted literal at `at` (quotes included): its end, or npos.
size_t quotedLiteralEnd(std::string_view s, size_t at) {
  if (at >= s.size() || (s[at] != '"' && s[at] != '\'')) return std::string_view::npos;
  const char q = s[at];
  for (size_t p = at + 1; p < s.size(); ++p) {
    if (s[p] == q) return p + 1;
    if (s[p] == '\\') {
      if (p + 1 >= s.size() || s[p + 1] == '\n') return std::string_view::npos;
      ++p;
    }
  }
  return std::string_view::npos;
}

enum class OpenArgument { Literal, Identifier, Any };

// The first arguments of the open calls as one pattern captures them.
std::vector<std::string_view> openCallArguments(std::string_view s, OpenArgument kind) {
  std::vector<std::string_view> out;
  size_t from = 0, start = 0;
  for (size_t p = nextOpenCall(s, from, start); p != std::string_view::npos; p = nextOpenCall(s, from, start)) {
    size_t end = std::string_view::npos;
    switch (kind) {
      case OpenArgument::Literal:
        end = quotedLiteralEnd(s, p);
        break;
      case OpenArgument::Identifier:
        end = identifierEnd(s, p, true);
        break;
      case OpenArgument::Any: {
        // Takes the text up to the first comma, line break or closing parenthesis, so open(PREFIX
        // + "x", 2) gives PREFIX + "x". An empty argument leaves end at npos.
        size_t e = p;
        while (e < s.size() && s[e] != ',' && s[e] != '\n' && s[e] != ')') ++e;
        if (e > p) end = e;
        break;
      }
    }
    if (end == std::string_view::npos) {
      // Going on just past the start of the failed call, not past its argument, keeps a further
      // call inside that argument reachable.
      from = start + 1;
      continue;
    }
    out.push_back(s.substr(p, end - p));
    from = end;
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

size_t utf8Length(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c >> 5) == 0x6) return 2;
  if ((c >> 4) == 0xE) return 3;
  if ((c >> 3) == 0x1E) return 4;
  return 1;
}

// A double-quoted literal with backslash escapes, or a single-quoted one of
// one character or one escape; nothing when the text is no such literal.
std::optional<std::string> unquote(std::string_view s) {
  if (s.size() < 2) return std::nullopt;
  const char q = s.front();
  if ((q != '"' && q != '\'') || s.back() != q) return std::nullopt;
  s = s.substr(1, s.size() - 2);
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++chars) {
    const char c = s[i];
    if (c == q || c == '\n') return std::nullopt;
    if (c != '\\') {
      const size_t len = std::min(utf8Length(static_cast<unsigned char>(c)), s.size() - i);
      out.append(s.substr(i, len));
      i += len;
      continue;
    }
    // The closing quote is already cut off, so a backslash in last place had escaped it and the
    // literal is not closed.
    if (i + 1 >= s.size()) return std::nullopt;
    const char e = s[i + 1];
    i += 2;
    auto hexRun = [&](size_t n) -> std::optional<char32_t> {
      if (i + n > s.size()) return std::nullopt;
      char32_t v = 0;
      for (size_t k = 0; k < n; ++k) {
        const int d = hexValue(s[i + k]);
        if (d < 0) return std::nullopt;
        v = v * 16 + static_cast<char32_t>(d);
      }
      i += n;
      return v;
    };
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '"':
      case '\'':
        if (e != q) return std::nullopt;
        out += e;
        break;
      case 'x': {
        auto v = hexRun(2);
        if (!v) return std::nullopt;
        out += static_cast<char>(*v);
        break;
      }
      case 'u':
      case 'U': {
        auto v = hexRun(e == 'u' ? 4 : 8);
        if (!v || *v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
        appendUtf8(out, *v);
        break;
      }
      default: {
        // An octal escape needs exactly three digits: \101 runs 1, then 8, then 65, which is A.
        // \400 would be 256, more than a byte holds, and is refused.
        if (e < '0' || e > '7' || i + 2 > s.size()) return std::nullopt;
        unsigned v = static_cast<unsigned>(e - '0');
        for (size_t k = 0; k < 2; ++k) {
          if (s[i + k] < '0' || s[i + k] > '7') return std::nullopt;
          v = v * 8 + static_cast<unsigned>(s[i + k] - '0');
        }
        if (v > 255) return std::nullopt;
        i += 2;
        out += static_cast<char>(v);
      }
    }
  }
  if (q == '\'' && chars != 1) return std::nullopt;
  return out;
}

// The shared scan of both splitters: quoted runs, and (when asked) brackets.
std::vector<std::string> splitOutsideQuotes(std::string_view text, char separator, bool trackBrackets) {
  // Returns at least one part, and empty ones stay: a + "x+y" split at + gives a and "x+y", while
  // a + alone gives a and an empty part. Quotes stay on the parts so that the caller can tell a
  // literal from a name.
  std::vector<std::string> parts;
  std::string current;
  char quote = 0;
  int round = 0, square = 0, curly = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote) {
      current += c;
      // The character after a backslash is copied along with it, so an escaped quote does not end
      // the run. In backticks the backslash has no such role here.
      if (c == '\\' && quote != '`' && i + 1 < text.size()) {
        current += text[++i];
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '"' || c == '\'' || c == '`') {
      quote = c;
      current += c;
      continue;
    }
    if (trackBrackets) {
      switch (c) {
        case '(': ++round; break;
        // Held at zero, since a stray closing bracket would otherwise make the depth negative and
        // block later splits.
        case ')': round = std::max(0, round - 1); break;
        case '[': ++square; break;
        case ']': square = std::max(0, square - 1); break;
        case '{': ++curly; break;
        case '}': curly = std::max(0, curly - 1); break;
        default: break;
      }
    }
    if (c == separator && round == 0 && square == 0 && curly == 0) {
      parts.push_back(trimmed(current));
      current.clear();
      continue;
    }
    current += c;
  }
  parts.push_back(trimmed(current));
  return parts;
}

}  // namespace

bool isJSIdentifier(std::string_view text) {
  text = trimSpace(text);
  if (text.empty() || !isIdentStart(text.front())) return false;
  return std::all_of(text.begin() + 1, text.end(), isIdentPart);
}

std::string parseQuotedJSString(std::string_view text) {
  text = trimSpace(text);
  if (text.empty()) return {};
  // Single-quoted text longer than one character takes the path below: 'app_db' becomes app_db,
  // with its escapes left as written.
  if (auto decoded = unquote(text)) return trimmed(*decoded);
  while (!text.empty() && (text.front() == '"' || text.front() == '\'')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '"' || text.back() == '\'')) text.remove_suffix(1);
  return std::string(text);
}

// Brackets are not tracked, so "(a + b)" splits into "(a" and "b)", neither of which resolves, and
// the whole expression is given up.
std::vector<std::string> splitJSConcatExpression(std::string_view text) { return splitOutsideQuotes(text, '+', false); }

std::vector<std::string> splitJSTopLevel(std::string_view text, char separator) {
  return splitOutsideQuotes(text, separator, true);
}

// With USER known as ana, `db_${USER}` gives db_ana. An unknown name fails the whole template
// rather than leaving a gap in the result.
std::optional<std::string> resolveJSTemplateString(std::string_view expression, const JSKnownValues& known) {
  expression = trimSpace(expression);
  if (expression.size() < 2 || expression.front() != '`' || expression.back() != '`') return std::nullopt;
  const std::string_view body = expression.substr(1, expression.size() - 2);
  std::string out;
  for (size_t i = 0; i < body.size();) {
    if (body.substr(i, 2) == "${") {
      size_t p = skipSpace(body, i + 2);
      const size_t nameEnd = identifierEnd(body, p, false);
      // Only a plain name between the braces is looked up. Anything else, such as ${a.b}, falls
      // through and is copied as written, one character at a time.
      if (nameEnd != std::string_view::npos) {
        const size_t close = skipSpace(body, nameEnd);
        if (close < body.size() && body[close] == '}') {
          auto it = known.find(std::string(body.substr(p, nameEnd - p)));
          if (it == known.end()) return std::nullopt;
          out += it->second;
          i = close + 1;
          continue;
        }
      }
    }
    out += body[i++];
  }
  return trimmed(out);
}

// A lone piece is a literal, a template or a known name; several are resolved one by one and
// joined, so "app-" + ID with ID known as notes gives app-notes. An empty literal or an empty
// known value counts as unresolved.
std::optional<std::string> resolveSimpleJSStringExpression(std::string_view expression, const JSKnownValues& known) {
  expression = trimSpace(expression);
  if (expression.empty()) return std::nullopt;
  auto parts = splitJSConcatExpression(expression);
  // A quoted piece joined to others is a concatenation, not one literal with
  // stray quotes inside.
  if (parts.size() < 2) {
    if (expression.front() == '"' || expression.front() == '\'') {
      auto value = parseQuotedJSString(expression);
      if (value.empty()) return std::nullopt;
      return value;
    }
    if (expression.front() == '`') return resolveJSTemplateString(expression, known);
    if (isJSIdentifier(expression)) {
      auto it = known.find(std::string(expression));
      if (it == known.end() || it->second.empty()) return std::nullopt;
      return it->second;
    }
    return std::nullopt;
  }
  std::string joined;
  for (const auto& part : parts) {
    // The recursion goes one level deep, as a piece has no + outside quotes left. One unresolved
    // piece, an empty one included, fails the whole.
    auto value = resolveSimpleJSStringExpression(part, known);
    if (!value) return std::nullopt;
    joined += *value;
  }
  auto value = trimmed(joined);
  if (value.empty()) return std::nullopt;
  return value;
}

JSDeclarations parseJSAssignments(std::string_view source) {
  JSDeclarations out;
  const std::string_view s = source;
  for (size_t at = 0; at < s.size();) {
    size_t keyword = 0;
    for (std::string_view k : {"const", "let", "var"})
      if (s.substr(at, k.size()) == k) keyword = k.size();
    if (keyword == 0 || !wordBoundary(s, at)) {
      ++at;
      continue;
    }
    size_t p = at + keyword;
    const size_t nameAt = skipSpace(s, p);
    // nameAt > p demands white space after the keyword, which keeps variable = 1 from being read
    // as var.
    const size_t nameEnd = nameAt > p ? identifierEnd(s, nameAt, false) : std::string_view::npos;
    size_t eq = nameEnd == std::string_view::npos ? nameEnd : skipSpace(s, nameEnd);
    if (eq == std::string_view::npos || eq >= s.size() || s[eq] != '=') {
      ++at;
      continue;
    }
    const size_t valueAt = skipSpace(s, eq + 1);
    // The value ends at the first semicolon or line break, so of a value written over several
    // lines only the first is kept.
    size_t valueEnd = valueAt;
    while (valueEnd < s.size() && s[valueEnd] != ';' && s[valueEnd] != '\n') ++valueEnd;
    if (valueEnd == valueAt) {  // a blank value declares nothing
      at = eq + 1;
      continue;
    }
    const std::string name = trimmed(s.substr(nameAt, nameEnd - nameAt));
    const std::string value = trimmed(s.substr(valueAt, valueEnd - valueAt));
    at = valueEnd;
    if (name.empty() || value.empty()) continue;
    // One statement may declare several names: const A = "x", B = A + "y" stores "x" for A, then
    // splits the second part at its = into B and A + "y". A name declared again replaces the
    // earlier text.
    auto parts = splitJSTopLevel(value, ',');
    out[name] = parts[0];
    for (size_t k = 1; k < parts.size(); ++k) {
      const auto cut = parts[k].find('=', 1);
      if (cut == std::string::npos) continue;
      auto more = trimmed(std::string_view(parts[k]).substr(0, cut));
      auto moreValue = trimmed(std::string_view(parts[k]).substr(cut + 1));
      if (!more.empty() && !moreValue.empty()) out[more] = moreValue;
    }
  }
  return out;
}

std::vector<std::string> normalizeIndexedDBNames(const std::vector<std::string>& names) {
  std::set<std::string> seen;
  for (const auto& name : names)
    if (auto t = trimmed(name); !t.empty()) seen.insert(std::move(t));
  return {seen.begin(), seen.end()};
}

std::vector<std::string> detectIndexedDBNamesFromSource(std::string_view source) {
  const JSDeclarations declarations = parseJSAssignments(source);
  JSKnownValues known;
  // Each pass may resolve names the earlier ones needed; a circle of names
  // ends after one pass more than there are declarations.
  for (size_t pass = 0; pass <= declarations.size(); ++pass) {
    bool added = false;
    // The map is walked in name order, so for A = B + "x" and B = "y" the first pass resolves only
    // B, the second makes A yx, and the third adds nothing and ends the loop.
    for (const auto& [name, text] : declarations) {
      if (known.contains(name)) continue;
      if (auto value = resolveSimpleJSStringExpression(text, known)) {
        known[name] = *value;
        added = true;
      }
    }
    if (!added) break;
  }
  std::vector<std::string> candidates;
  for (auto literal : openCallArguments(source, OpenArgument::Literal))
    if (auto v = parseQuotedJSString(literal); !trimSpace(v).empty()) candidates.push_back(std::move(v));
  for (auto ident : openCallArguments(source, OpenArgument::Identifier))
    if (auto it = known.find(trimmed(ident)); it != known.end() && !trimSpace(it->second).empty())
      candidates.push_back(it->second);
  // This scan meets plain literals and names again; the normalizing below drops those repeats.
  for (auto arg : openCallArguments(source, OpenArgument::Any))
    if (auto v = resolveSimpleJSStringExpression(arg, known)) candidates.push_back(std::move(*v));
  return normalizeIndexedDBNames(candidates);
}

Result<std::vector<std::string>> ListAppIndexedDBNames(Database& db, std::string_view appID) {
  const std::string id = normalizeIdentifier(appID);
  // The lookup serves only to fail for an unknown id before a path is built from it.
  if (auto app = db.getApp(id); !app) return std::unexpected(app.error());
  const auto entry = renderableAppEntryPath(appDir(id));
  if (entry.empty()) return std::vector<std::string>{};
  auto source = readFile(entry);
  if (!source) return std::unexpected(source.error());
  auto names = detectIndexedDBNamesFromSource(*source);
  // Added whether or not the source opens it; normalizing again puts it in its sorted place and
  // drops it if it was found already.
  names.push_back(id + "__main");
  return normalizeIndexedDBNames(names);
}

}  // namespace quorvel
