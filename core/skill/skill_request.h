#pragma once
// How skill request bodies are read: the first JSON value of the body, keys
// matched without regard to letter case, unknown keys ignored, and a value of
// the wrong JSON type failing the whole body. Plus the conventions that every
// skill's request check shares.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quorvel {

// A JSON value's type as the refusals name it ("texto", "lista", ...).
std::string_view jsonTypeName(const OrderedJson& v);
// "o campo <key> deve ser <want>, não <given>": a field of the wrong type.
Error wrongJsonType(std::string_view key, std::string_view want, std::string_view given);

class LenientObject {
 public:
  // "corpo vazio" for an empty body; JSON null gives an object with every key absent.
  static Result<LenientObject> parse(std::string_view body);

  // The value of the key in any letter case (the last one given), or null.
  const OrderedJson* find(std::string_view key) const;

  // Absent keys and JSON null leave `out` as it is; another JSON type fails.
  Status readString(std::string_view key, std::string& out) const;
  Status readBool(std::string_view key, bool& out) const;
  Status readStringList(std::string_view key, std::vector<std::string>& out) const;
  // Any JSON object (null when absent).
  Status readObject(std::string_view key, OrderedJson& out) const;
  Status readFlexibleInt(std::string_view key, int64_t& out) const;
  // Absent or null: not given.
  Status readOptionalFlexibleInt(std::string_view key, std::optional<int64_t>& out) const;

 private:
  // The body is checked whole once; a member's value is built only when read,
  // so the cost of a body follows its size, not what it holds.
  struct Member {
    std::string key;
    size_t begin = 0, end = 0;  // the value's text in the body
  };
  std::optional<size_t> memberOf(std::string_view key) const;

  std::string body_;
  std::vector<Member> members_;
  std::vector<size_t> slots_;  // open addressing over members, by key in any letter case; 0 is empty
  mutable std::unordered_map<size_t, OrderedJson> built_;
};

// A whole number given as a JSON number or as a JSON text: blanks removed,
// optional sign, decimal; null and the empty text are 0. Fractions,
// exponents, other text and numbers past 64 bits fail.
Result<int64_t> flexibleInt(const OrderedJson& value);
// Null: not given; otherwise flexibleInt.
Result<std::optional<int64_t>> optionalFlexibleInt(const OrderedJson& value);

// Lower case, trimmed, "-" and blanks as "_", runs of "_" as one.
std::string normalizeSkillAction(std::string_view text);

}  // namespace quorvel
