/*
 * Checks how JSON is written and parsed and how broken UTF-8 is repaired. The compact writer,
 * dumpJson, is compared with fixed strings and then with dumpJsonIndented at indent -1, which
 * serves as the reference. A change to the escapes therefore has to reach both writers.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel {
namespace {

TEST(DumpJson, RecordsKeepFieldOrderAndMapsSortKeys) {
  OrderedJson record;
  record["id"] = "x";
  record["name"] = "N";
  record["created_at"] = "2026-03-05 14:07:09";
  EXPECT_EQ(dumpJson(record), R"({"id":"x","name":"N","created_at":"2026-03-05 14:07:09"})");

  // Json sorts its keys by byte value, so the capital in "Mid" puts it before "alpha"; OrderedJson
  // above keeps the order of insertion.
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

TEST(DumpJson, WritesWhatTheLibraryWritesWithTheSameEscapes) {
  // The indented form is still the library's own text: the compact one must
  // say the same, byte for byte, for every kind of value and string.
  const std::string bytes[] = {
      "", "plain", "\x7f\x1f\x08\x0c\r\t", "\xC3\xA7\xE2\x82\xAC\xF0\x9F\x98\x80",
      "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x80", "tail\xF0\x9F\x98",
      "\xE2\x80\xA8\xE2\x80\xA7", "\xC2", "a\xFF" "b<c>&d",
  };
  OrderedJson whole = OrderedJson::object();
  std::vector<std::string> strings(std::begin(bytes), std::end(bytes));
  // Long plain runs around them, at every offset within eight bytes.
  for (const auto& b : bytes)
    for (std::size_t pad = 0; pad < 9; ++pad) strings.push_back(std::string(pad, 'p') + b + std::string(17 + pad, 'q') + "\"");
  // Each string is used both as a value and, behind a "k", as a key, so both paths through the
  // escaping are compared.
  for (const auto& b : strings) {
    OrderedJson o = {{"k" + b, b}, {"n", {1, -2, 3.5, nullptr, true}}, {"e", OrderedJson::object()}, {"a", OrderedJson::array()}};
    // An indent of -1 leaves out line breaks and padding, which makes the text comparable with the
    // compact form.
    const std::string library = dumpJsonIndented(o, -1);
    EXPECT_EQ(dumpJson(o), library) << b;
    // Json(o) has sorted keys, so its reference is built from the sorted object as well; turning
    // that back into OrderedJson keeps the sorted order.
    EXPECT_EQ(dumpJson(Json(o)), dumpJsonIndented(OrderedJson(Json(o)), -1)) << b;
    whole[b] = o;
  }
  EXPECT_EQ(dumpJson(whole), dumpJsonIndented(whole, -1));
}

TEST(DumpJson, IndentedFormHasNoFinalNewline) {
  OrderedJson o;
  o["observation"] = "a<b";
  EXPECT_EQ(dumpJsonIndented(o), "{\n  \"observation\": \"a\\u003cb\"\n}");
}

TEST(ParseJson, ReturnsTheParserErrorAsAValue) {
  auto good = parseOrderedJson(R"({"b":1,"a":[true,null]})");
  ASSERT_TRUE(good);
  // The ordered parser keeps "b" in front, where a sorted map would start with "a".
  EXPECT_EQ(good->begin().key(), "b");
  auto bad = parseJson("{\"a\":");
  ASSERT_FALSE(bad);
  // Just a fragment is compared, since the rest of the message is the parser's own wording.
  EXPECT_NE(bad.error().text().find("parse error"), std::string::npos) << bad.error().text();
  EXPECT_FALSE(parseJson(""));
  EXPECT_FALSE(parseJson("{} trailing"));
}

TEST(ToValidUtf8, ReplacesEveryInvalidByte) {
  const std::string r = "\xEF\xBF\xBD";
  // Each bad byte gets its own U+FFFD, not each bad sequence: the three bytes of a surrogate give
  // three marks. A valid byte after a broken start survives, as the "(" after \xC3 does.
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
