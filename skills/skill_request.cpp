/*
 * Reads JSON request bodies leniently, so that callers may vary the case of keys, leave fields out
 * or send whole numbers as text. LenientObject::parse indexes the top-level keys once, and the
 * read methods look them up and write into the caller's variable. On an absent field or an error
 * they leave that variable untouched, so defaults are set before the call. Explicit null also
 * keeps the default, except in the integer readers, which give it a meaning.
 */
#include "skills/skill_request.h"

#include <charconv>
#include <sstream>

#include <fmt/core.h>

#include "base/ascii.h"
#include "base/identifier.h"

namespace quorvel {
namespace {

std::string_view typeName(const OrderedJson& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

Error wrongType(const OrderedJson& v, std::string_view key, std::string_view want) {
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", typeName(v), key, want));
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

Result<LenientObject> LenientObject::parse(std::string_view body) {
  bool empty = true;
  for (char c : body)
    if (!isBlank(c)) {
      empty = false;
      break;
    }
  // A body of nothing but blanks gets this short error instead of the parser's longer message.
  if (empty) return fail("EOF");
  LenientObject obj;
  try {
    // Reading from a stream takes the first value and leaves what follows it.
    std::istringstream in{std::string(body)};
    in >> obj.value_;
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // Drops the library's tag, so "[json.exception.parse_error.101] parse error" becomes "parse
    // error".
    if (auto pos = what.find("] "); what.starts_with("[json.exception") && pos != std::string::npos)
      what.erase(0, pos + 2);
    return fail(what);
  }
  // A body of null acts like {}: no keys are indexed, so every lookup finds nothing.
  if (obj.value_.is_null()) return obj;
  if (!obj.value_.is_object())
    return fail(fmt::format("json: cannot unmarshal {} into the request object", typeName(obj.value_)));
  // Keys that differ only in case share one slot and the last wins: {"URL":"a","url":"b"} reads as
  // "b". The index points into value_, which must not change afterwards.
  for (const auto& [key, value] : obj.value_.items()) obj.keys_[lowerASCII(key)] = &value;
  return obj;
}

const OrderedJson* LenientObject::find(std::string_view key) const {
  auto it = keys_.find(lowerASCII(key));
  return it == keys_.end() ? nullptr : it->second;
}

Status LenientObject::readString(std::string_view key, std::string& out) const {
  const OrderedJson* v = find(key);
  if (!v || v->is_null()) return ok();
  if (!v->is_string()) return fail(wrongType(*v, key, "string"));
  out = v->get<std::string>();
  return ok();
}

Status LenientObject::readBool(std::string_view key, bool& out) const {
  const OrderedJson* v = find(key);
  if (!v || v->is_null()) return ok();
  if (!v->is_boolean()) return fail(wrongType(*v, key, "bool"));
  out = v->get<bool>();
  return ok();
}

Status LenientObject::readStringList(std::string_view key, std::vector<std::string>& out) const {
  const OrderedJson* v = find(key);
  if (!v || v->is_null()) return ok();
  if (!v->is_array()) return fail(wrongType(*v, key, "[]string"));
  // Filled apart and moved out at the end, so a bad item halfway leaves out as it was. A null item
  // becomes an empty string and keeps its position.
  std::vector<std::string> list;
  for (const auto& item : *v) {
    if (item.is_null()) {
      list.emplace_back();
      continue;
    }
    if (!item.is_string()) return fail(wrongType(item, key, "string"));
    list.push_back(item.get<std::string>());
  }
  out = std::move(list);
  return ok();
}

Status LenientObject::readObject(std::string_view key, OrderedJson& out) const {
  const OrderedJson* v = find(key);
  if (!v || v->is_null()) return ok();
  if (!v->is_object()) return fail(wrongType(*v, key, "object"));
  out = *v;
  return ok();
}

Status LenientObject::readFlexibleInt(std::string_view key, int64_t& out) const {
  const OrderedJson* v = find(key);
  if (!v) return ok();
  // Null is not skipped here: flexibleInt turns it into 0, which replaces the caller's default.
  auto n = flexibleInt(*v);
  if (!n) return fail(n.error().wrap(fmt::format("json: campo {}", key)));
  out = *n;
  return ok();
}

Status LenientObject::readOptionalFlexibleInt(std::string_view key, std::optional<int64_t>& out) const {
  const OrderedJson* v = find(key);
  if (!v) return ok();
  // Null resets out to no value, while an empty string still counts as 0.
  auto n = optionalFlexibleInt(*v);
  if (!n) return fail(n.error().wrap(fmt::format("json: campo {}", key)));
  out = *n;
  return ok();
}

// Accepts integers and strings of digits; a number with a fraction or exponent, such as 3.0, is
// refused even when it is whole.
Result<int64_t> flexibleInt(const OrderedJson& value) {
  if (value.is_null()) return int64_t{0};
  if (value.is_number_integer()) {
    // Values above INT64_MAX are held as unsigned and would turn negative in the conversion.
    if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      return fail(fmt::format("número inteiro fora do intervalo: {}", value.dump()));
    return value.get<int64_t>();
  }
  if (!value.is_string()) return fail(fmt::format("número inteiro inválido: {}", value.dump()));
  std::string digits;
  // Blanks go from the inside too, so "1 000" reads as 1000.
  for (char c : value.get<std::string>())
    if (!isBlank(c)) digits += c;
  if (digits.empty()) return int64_t{0};
  std::string_view text = digits;
  // from_chars takes a minus but no plus, so one plus is removed by hand. What follows may not
  // bring a second sign: "+5" is 5, "+-5" is refused.
  const bool plus = text.front() == '+';
  if (plus) text.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || (plus && (text.front() == '-' || text.front() == '+')) || ec == std::errc::invalid_argument || end != text.data() + text.size())
    return fail(fmt::format("número inteiro inválido: \"{}\"", digits));
  // Tested after the format check, so a long run of digits with a letter behind it is reported as
  // invalid, not as out of range.
  if (ec == std::errc::result_out_of_range) return fail(fmt::format("número inteiro fora do intervalo: \"{}\"", digits));
  return n;
}

Result<std::optional<int64_t>> optionalFlexibleInt(const OrderedJson& value) {
  if (value.is_null()) return std::optional<int64_t>();
  auto n = flexibleInt(value);
  if (!n) return fail(n.error());
  return std::optional<int64_t>(*n);
}

// Makes spellings comparable: " Open - Link " is trimmed and lowered, becomes "open___link", then
// "open_link". A leading or trailing underscore stays.
std::string normalizeSkillAction(std::string_view text) {
  std::string out = lowerASCII(trimSpace(text));
  for (auto& c : out)
    if (c == '-' || c == ' ') c = '_';
  std::string collapsed;
  for (char c : out)
    if (!(c == '_' && !collapsed.empty() && collapsed.back() == '_')) collapsed += c;
  return collapsed;
}

}  // namespace quorvel
