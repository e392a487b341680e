/*
 * Pins how loosely typed JSON from a page becomes typed values: integers given as numbers or
 * texts, action names, and whole request objects. The integer and action functions are tested
 * alone first, then the object reader that looks up fields by name. A wrong type or an unreadable
 * body must come back as an error, while absent and null values are mostly tolerated.
 */
#include "skills/skill_request.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(FlexibleInt, ReadsNumbersAndNumberTexts) {
  // Spaces are dropped even between digits, so " 1 2 " reads as 12. Null and blank texts read as
  // 0, and both ends of the int64_t range are accepted.
  const std::pair<const char*, int64_t> good[] = {
      {"5", 5},       {"\"5\"", 5},    {"\" 5 \"", 5}, {"\"+5\"", 5},  {"\"-7\"", -7}, {"-7", -7},
      {"null", 0},    {"\"\"", 0},     {"\"  \"", 0},  {"\" 1 2 \"", 12},
      {"9223372036854775807", INT64_MAX}, {"\"-9223372036854775808\"", INT64_MIN},
  };
  for (auto [json, want] : good) {
    auto n = flexibleInt(OrderedJson::parse(json));
    ASSERT_TRUE(n) << json << ": " << n.error().text();
    EXPECT_EQ(*n, want) << json;
  }
  // A fraction or exponent is refused even when the value is whole, as 5.0 and 1e3 are.
  // 9223372036854775808 is one past INT64_MAX and must fail rather than wrap to a negative number.
  for (auto json : {"5.0", "1e3", "\"5.0\"", "\"abc\"", "\"5a\"", "true", "[]", "{}", "\"+-5\"", "\"+\"", "\"-\"",
                    "9223372036854775808", "\"9223372036854775808\"", "18446744073709551615"})
    EXPECT_FALSE(flexibleInt(OrderedJson::parse(json))) << json;
}

TEST(OptionalFlexibleInt, NullMeansNotGiven) {
  // The star unwraps the result; what is compared is the optional inside it. An empty text counts
  // as given and reads as 0, unlike null.
  EXPECT_EQ(*optionalFlexibleInt(OrderedJson()), std::nullopt);
  EXPECT_EQ(*optionalFlexibleInt(OrderedJson::parse("\"\"")), std::optional<int64_t>(0));
  EXPECT_EQ(*optionalFlexibleInt(OrderedJson::parse("3")), std::optional<int64_t>(3));
  EXPECT_FALSE(optionalFlexibleInt(OrderedJson::parse("3.5")));
}

TEST(NormalizeSkillAction, FoldsCaseSeparatorsAndRuns) {
  // In "a - b" the space, hyphen and space form one run and become a single underscore. Outer
  // spaces are trimmed, but outer underscores stay, as in "_x_".
  const std::pair<const char*, const char*> cases[] = {
      {"  Send-Mail ", "send_mail"}, {"a - b", "a_b"}, {"_x_", "_x_"}, {"A__B", "a_b"}, {"", ""}, {"open link", "open_link"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(normalizeSkillAction(in), want) << in;
}

TEST(LenientObject, DecodesTheFirstValueLeniently) {
  struct Case {
    const char* body;
    bool ok;
    const char* url;    // after reading "url"
    const char* error;  // the cause, when it fails (empty: any text)
  };
  // The last of two equal keys wins, and bytes after the first JSON value are ignored. A null body
  // reads as an object without fields, while an empty or blank one fails with "EOF".
  const Case cases[] = {
      {"{\"url\":\"a\"}", true, "a", ""},
      {"{\"URL\":\"a\"}", true, "a", ""},
      {"{\"Url\":\"a\",\"extra\":[1,2]}", true, "a", ""},
      {"{\"url\":\"a\",\"url\":\"b\"}", true, "b", ""},
      {"{\"url\":\"a\"} trailing bytes", true, "a", ""},
      {"null", true, "", ""},
      {"{\"url\":null}", true, "", ""},
      {"", false, "", "EOF"},
      {"  \n", false, "", "EOF"},
      {"{\"url\":5}", false, "", "json: cannot unmarshal number into field url of type string"},
      {"{\"url\":true}", false, "", "json: cannot unmarshal bool into field url of type string"},
      {"[1]", false, "", "json: cannot unmarshal array into the request object"},
      {"\"text\"", false, "", "json: cannot unmarshal string into the request object"},
      {"{\"url\":", false, "", ""},
      {"{url:1}", false, "", ""},
  };
  for (const auto& c : cases) {
    auto obj = LenientObject::parse(c.body);
    std::string url;
    // Parsing and reading share one status, so a row's error may come from either step.
    Status read = obj ? obj->readString("url", url) : Status(std::unexpected(obj.error()));
    EXPECT_EQ(read.has_value(), c.ok) << c.body;
    if (c.ok) EXPECT_EQ(url, c.url) << c.body;
    else if (*c.error) EXPECT_EQ(read.error().text(), c.error) << c.body;
    else EXPECT_FALSE(read.error().text().empty()) << c.body;
  }
}

TEST(LenientObject, ReadsTheOtherFieldKinds) {
  auto obj = LenientObject::parse(R"({"Port":" 25 ","limit":null,"tls":true,"to":["a",null],"payload":{"k":1}})");
  ASSERT_TRUE(obj);
  int64_t port = -1;
  // The 9 must be cleared by the null in the body; wait has no key there and still reads without
  // error.
  std::optional<int64_t> limit = 9, wait;
  bool tls = false;
  std::vector<std::string> to;
  OrderedJson payload;
  EXPECT_TRUE(obj->readFlexibleInt("port", port));
  EXPECT_TRUE(obj->readOptionalFlexibleInt("limit", limit));
  EXPECT_TRUE(obj->readOptionalFlexibleInt("wait", wait));
  EXPECT_TRUE(obj->readBool("TLS", tls));
  EXPECT_TRUE(obj->readStringList("to", to));
  EXPECT_TRUE(obj->readObject("payload", payload));
  EXPECT_EQ(port, 25);
  EXPECT_EQ(limit, std::nullopt);
  EXPECT_EQ(wait, std::nullopt);
  EXPECT_TRUE(tls);
  // A null item becomes an empty text and keeps its place in the list.
  EXPECT_EQ(to, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(payload.dump(), "{\"k\":1}");
  auto bad = LenientObject::parse(R"({"port":"x","tls":"yes"})");
  EXPECT_FALSE(bad->readFlexibleInt("port", port));
  EXPECT_FALSE(bad->readBool("tls", tls));
}

}  // namespace
}  // namespace quorvel
