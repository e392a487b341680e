#pragma once
// JSON as the program writes it: records keep their field order (OrderedJson),
// maps sort their keys (Json), and every answer escapes "<", ">", "&" and
// replaces invalid UTF-8 so a JSON text can sit inside an HTML page unharmed.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvel {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact text with the HTML-safe escapes and U+FFFD for invalid UTF-8.
std::string dumpJson(const Json& value);
std::string dumpJson(const OrderedJson& value);
// Indented text (two blanks), same escapes, no final newline.
std::string dumpJsonIndented(const OrderedJson& value, int indent = 2);

// Parses a whole JSON text; the error text is the parser's own.
Result<Json> parseJson(std::string_view text);
Result<OrderedJson> parseOrderedJson(std::string_view text);

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string toValidUtf8(std::string_view text);

}  // namespace quorvel
