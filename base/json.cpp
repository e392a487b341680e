#include "base/json.h"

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

template <class J>
Result<J> parseAs(std::string_view text) {
  try {
    return J::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

}  // namespace

std::string dumpJson(const Json& value) {
  return htmlSafe(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string dumpJson(const OrderedJson& value) {
  return htmlSafe(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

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
