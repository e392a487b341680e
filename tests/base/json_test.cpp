#include "base/json.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(DumpJson, RecordsKeepFieldOrderAndMapsSortKeys) {
  OrderedJson record;
  record["id"] = "x";
  record["name"] = "N";
  record["created_at"] = "2026-03-05 14:07:09";
  EXPECT_EQ(dumpJson(record), R"({"id":"x","name":"N","created_at":"2026-03-05 14:07:09"})");

  Json map;
  map["zeta"] = 1;
  map["alpha"] = 2;
  map["Mid"] = 3;
  EXPECT_EQ(dumpJson(map), R"({"Mid":3,"alpha":2,"zeta":1})");
}

TEST(DumpJson, EscapesForHTMLAndRepairsUTF8) {
  const std::pair<std::string, std::string> cases[] = {
      {"<script>a && b</script>", R"("\u003cscript\u003ea \u0026\u0026 b\u003c/script\u003e")"},
      {"ação ✓", "\"ação ✓\""},
      {"a\xFF" "z", "\"a\xEF\xBF\xBDz\""},
      {"line\xE2\x80\xA8sep\xE2\x80\xA9", R"("line\u2028sep\u2029")"},
      {"q\"\\\n\x01", R"("q\"\\\n\u0001")"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(dumpJson(Json(in)), want) << in;
    EXPECT_EQ(dumpJson(OrderedJson(in)), want) << in;
  }
  // Keys get the same treatment as values.
  OrderedJson keyed;
  keyed["<k>"] = "&";
  EXPECT_EQ(dumpJson(keyed), R"({"\u003ck\u003e":"\u0026"})");
}

TEST(DumpJson, IndentedFormHasNoFinalNewline) {
  OrderedJson o;
  o["observation"] = "a<b";
  EXPECT_EQ(dumpJsonIndented(o), "{\n  \"observation\": \"a\\u003cb\"\n}");
}

TEST(ParseJson, ReturnsTheParserErrorAsAValue) {
  auto good = parseOrderedJson(R"({"b":1,"a":[true,null]})");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->begin().key(), "b");
  auto bad = parseJson("{\"a\":");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("parse error"), std::string::npos) << bad.error().text();
  EXPECT_FALSE(parseJson(""));
  EXPECT_FALSE(parseJson("{} trailing"));
}

TEST(ToValidUtf8, ReplacesEveryInvalidByte) {
  const std::string r = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"ção€😀", "ção€😀"},
      {"\xFF", r},
      {"a\xC3(", "a" + r + "("},
      {"\xC1\xA1", r + r},                  // overlong "a"
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
      {"\xE2\x82", r + r},                  // cut short
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(toValidUtf8(in), want) << in;
}

}  // namespace
}  // namespace quorvel
