#include "base/json.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace quorvel {
namespace {

// JSON text only ever holds these characters inside strings, so escaping them
// in the finished text is the same as escaping them in every string.
std::string htmlSafe(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
             (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else out += c;
  }
  return out;
}

// The length of the valid UTF-8 character at `s[i]` (lead byte >= 0x80),
// 0 when it is none: overlong forms, surrogates and code points past
// U+10FFFF are invalid, as the library's own decoder has them.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  const unsigned c = at(i), c1 = at(i + 1);
  const auto tail = [&](std::size_t k) { return (at(k) & 0xC0u) == 0x80u; };
  if (c >= 0xC2 && c <= 0xDF) return tail(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const bool second = c == 0xE0 ? (c1 >= 0xA0 && c1 <= 0xBF) : c == 0xED ? (c1 >= 0x80 && c1 <= 0x9F) : tail(i + 1);
    return second && tail(i + 2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const bool second = c == 0xF0 ? (c1 >= 0x90 && c1 <= 0xBF) : c == 0xF4 ? (c1 >= 0x80 && c1 <= 0x8F) : tail(i + 1);
    return second && tail(i + 2) && tail(i + 3) ? 4 : 0;
  }
  return 0;
}

// A string as dump() and htmlSafe() together write it, in one pass that
// copies plain runs whole: a captured page is megabytes of them. False,
// with `out` as it was, for invalid UTF-8 (the library replaces it).
bool appendQuoted(std::string& out, std::string_view s) {
  const std::size_t start = out.size();
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t run = 0;
  char hex[8];
  for (std::size_t i = 0; i < s.size();) {
    // Eight plain bytes at a time: none below 0x20, none above 0x7F, none
    // of the five that are escaped.
    while (i + 8 <= s.size()) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
      const auto zeroIn = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
      const std::uint64_t special = ((w - ones * 0x20) | w | zeroIn(w ^ (ones * '"')) | zeroIn(w ^ (ones * '\\')) |
                                     zeroIn(w ^ (ones * '<')) | zeroIn(w ^ (ones * '>')) | zeroIn(w ^ (ones * '&'))) &
                                    highs;
      if (special) break;
      i += 8;
    }
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    const bool plain = c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    if (plain) {
      ++i;
      continue;
    }
    std::size_t length = 1;
    if (c >= 0x80) {
      length = utf8Length(s, i);
      if (length == 0) {
        out.resize(start);
        return false;
      }
      // U+2028 and U+2029 end a line in a script.
      if (!(c == 0xE2 && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9'))) {
        i += length;
        continue;
      }
    }
    out.append(s.substr(run, i - run));
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case 0xE2: out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029"; break;
      default:
        std::snprintf(hex, sizeof hex, "\\u%04x", c);
        out += hex;
    }
    i += length;
    run = i;
  }
  out.append(s.substr(run));
  out += '"';
  return true;
}

template <class J>
void appendCompact(std::string& out, const J& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (!appendQuoted(out, it.key())) out += htmlSafe(J(it.key()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        out += ':';
        appendCompact(out, it.value());
      }
      out += '}';
      return;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        appendCompact(out, item);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::string:
      if (appendQuoted(out, value.template get_ref<const std::string&>())) return;
      [[fallthrough]];
    default:
      out += htmlSafe(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
}

template <class J>
Result<J> parseAs(std::string_view text) {
  try {
    return J::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

// The bytes of every string in the value: room for the text in one go
// rather than growing a megabyte one at a time.
template <class J>
std::size_t stringBytes(const J& value) {
  if (value.is_string()) return value.template get_ref<const std::string&>().size();
  std::size_t n = 0;
  if (value.is_object())
    for (auto it = value.begin(); it != value.end(); ++it) n += it.key().size() + stringBytes(it.value());
  else if (value.is_array())
    for (const auto& item : value) n += stringBytes(item);
  return n;
}

template <class J>
std::string compact(const J& value) {
  std::string out;
  if (const std::size_t bytes = stringBytes(value); bytes > 4096) out.reserve(bytes + bytes / 16 + 256);
  appendCompact(out, value);
  return out;
}

}  // namespace

std::string dumpJson(const Json& value) { return compact(value); }

std::string dumpJson(const OrderedJson& value) { return compact(value); }

std::string dumpJsonIndented(const OrderedJson& value, int indent) {
  return htmlSafe(value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

Result<Json> parseJson(std::string_view text) { return parseAs<Json>(text); }
Result<OrderedJson> parseOrderedJson(std::string_view text) { return parseAs<OrderedJson>(text); }

std::string toValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size(), i = 0;
  while (i < n) {
    unsigned char c = s[i];
    size_t len = 0;
    uint32_t cp = 0;
    if (c < 0x80) { out += static_cast<char>(c); ++i; continue; }
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    bool good = len > 0 && i + len <= n;
    for (size_t k = 1; good && k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) good = false;
      else cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are invalid too.
    if (good && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
                 (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF))
      good = false;
    if (good) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace quorvel
