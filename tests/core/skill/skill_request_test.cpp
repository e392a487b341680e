/*
 * Checks how a JSON request body becomes typed values. LenientObject::parse yields an object or an
 * error, and its read functions then copy single fields into the caller's variables, matching
 * field names without regard to case. The number and action-name helpers are tested by themselves
 * first. The cases fix what is tolerated, such as numbers in quotes, repeated keys and bytes after
 * the first value, and what is refused. Large and deeply nested bodies then hold the parser to a
 * time bound and a depth limit.
 */
#include "core/skill/skill_request.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <string>

namespace quorvel {
namespace {

TEST(FlexibleInt, ReadsNumbersAndNumberTexts) {
  // Spaces are dropped wherever they stand in a text, so " 1 2 " reads as 12, while null and blank
  // texts give 0 instead of an error. Both ends of int64_t must be accepted, the lowest one
  // included, whose digits without the sign do not fit the type.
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
  // A fraction or exponent is refused even when the value is whole, as with 5.0 and 1e3.
  // 9223372036854775808 is one past INT64_MAX, and 18446744073709551615 would turn into -1 if it
  // were simply cast from unsigned.
  for (auto json : {"5.0", "1e3", "\"5.0\"", "\"abc\"", "\"5a\"", "true", "[]", "{}", "\"+-5\"", "\"+\"", "\"-\"",
                    "9223372036854775808", "\"9223372036854775808\"", "18446744073709551615"})
    EXPECT_FALSE(flexibleInt(OrderedJson::parse(json))) << json;
}

TEST(OptionalFlexibleInt, NullMeansNotGiven) {
  // The star unwraps the result, not the optional inside it: null is a success that holds nullopt,
  // while the empty text below is a given value of 0.
  EXPECT_EQ(*optionalFlexibleInt(OrderedJson()), std::nullopt);
  EXPECT_EQ(*optionalFlexibleInt(OrderedJson::parse("\"\"")), std::optional<int64_t>(0));
  EXPECT_EQ(*optionalFlexibleInt(OrderedJson::parse("3")), std::optional<int64_t>(3));
  EXPECT_FALSE(optionalFlexibleInt(OrderedJson::parse("3.5")));
}

TEST(NormalizeSkillAction, FoldsCaseSeparatorsAndRuns) {
  // Outer spaces go before separators are folded, or "  Send-Mail " would gain underscores at its
  // ends. A run such as the " - " in "a - b" becomes one underscore, but underscores at the edges
  // stay.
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
  // The last member wins across spellings: with URL, url and URL in one body the result is "c", so
  // an exact match is not preferred to a later one in other case. A null body or a null field is a
  // success with an empty text.
  const Case cases[] = {
      {"{\"url\":\"a\"}", true, "a", ""},
      {"{\"URL\":\"a\"}", true, "a", ""},
      {"{\"Url\":\"a\",\"extra\":[1,2]}", true, "a", ""},
      {"{\"url\":\"a\",\"url\":\"b\"}", true, "b", ""},
      {"{\"URL\":\"a\",\"url\":\"b\",\"URL\":\"c\"}", true, "c", ""},
      {"{\"url\":\"a\"} trailing bytes", true, "a", ""},
      {"null", true, "", ""},
      {"{\"url\":null}", true, "", ""},
      {"", false, "", "corpo vazio"},
      {"  \n", false, "", "corpo vazio"},
      {"{\"url\":5}", false, "", "o campo url deve ser texto, não número"},
      {"{\"url\":true}", false, "", "o campo url deve ser texto, não booleano"},
      {"[1]", false, "", "o corpo do pedido deve ser um objeto JSON, não lista"},
      {"\"text\"", false, "", "o corpo do pedido deve ser um objeto JSON, não texto"},
      {"{\"url\":", false, "", ""},
      {"{url:1}", false, "", ""},
  };
  for (const auto& c : cases) {
    auto obj = LenientObject::parse(c.body);
    std::string url;
    // A parse error is carried into the same Status as a read error, so the checks below hold
    // whichever step fails.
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
  // The starting values differ from the expected ones, so a read that reports success without
  // writing is caught: port must go from -1 to 25 and limit from 9 to nullopt.
  int64_t port = -1;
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
  // A null in the list becomes an empty text and keeps its place.
  EXPECT_EQ(to, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(payload.dump(), "{\"k\":1}");
  auto bad = LenientObject::parse(R"({"port":"x","tls":"yes"})");
  EXPECT_FALSE(bad->readFlexibleInt("port", port));
  EXPECT_FALSE(bad->readBool("tls", tls));
}

// The processor time of this thread: what the decoding itself costs, whatever
// else the machine runs meanwhile.
std::chrono::nanoseconds threadTime() {
  // The clock counts the calling thread alone, so both readings of a measurement must come from
  // the thread that parses.
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// One pass over the body whatever its shape: each of these costs seconds where
// every member is looked up in its object before it is added. The bound leaves
// room for a machine busy with other work (its cores shared, its caches cold).
TEST(LenientObject, AMebibyteBodyOfAnyShapeDecodesQuickly) {
  constexpr size_t kMiB = 1 << 20;
  // Adds items until the body is within 64 bytes of 1 MiB, then drops the last comma so that the
  // tail closes valid JSON. Tails that add a member bring their own comma.
  auto fill = [&](std::string head, const std::function<std::string(size_t)>& item, std::string tail) {
    std::string body = std::move(head);
    for (size_t i = 0; body.size() < kMiB - 64; ++i) body += item(i);
    if (body.back() == ',') body.pop_back();
    return body + tail;
  };
  // Each shape must end with url equal to "x". In the repeated-key shape the items alternate
  // between x and y, so the closing "Url" settles the value whichever item came last.
  const std::pair<const char*, std::string> shapes[] = {
      {"many short keys", fill("{", [](size_t i) { return "\"k" + std::to_string(i) + "\":1,"; }, ",\"url\":\"x\"}")},
      {"many keys one level down",
       fill("{\"url\":\"x\",\"payload\":{", [](size_t i) { return "\"k" + std::to_string(i) + "\":[],"; }, "}}")},
      {"one key repeated in every case",
       fill("{", [](size_t i) { return i % 2 ? "\"URL\":\"y\"," : "\"url\":\"x\","; }, ",\"Url\":\"x\"}")},
      {"deep nesting",
       fill("{\"url\":\"x\",\"d\":[", [](size_t) { return std::string(5000, '[') + std::string(5000, ']') + ","; }, "]}")},
      {"many small objects", fill("{\"url\":\"x\",\"list\":[", [](size_t) { return std::string("{\"a\":1,\"b\":2},"); }, "]}")},
      {"one long text", "{\"url\":\"x\",\"body\":\"" + std::string(kMiB - 32, 'a') + "\"}"},
  };
  for (const auto& [name, body] : shapes) {
    const auto t0 = threadTime();
    auto obj = LenientObject::parse(body);
    const auto took = threadTime() - t0;
    ASSERT_TRUE(obj) << name << ": " << obj.error().text();
    std::string url;
    EXPECT_TRUE(obj->readString("url", url)) << name;
    EXPECT_EQ(url, "x") << name;
    EXPECT_LT(took, std::chrono::milliseconds(400)) << name << " took "
                                                      << std::chrono::duration<double, std::milli>(took).count() << " ms";
  }
  // Nesting past what any request needs is refused at the limit, not followed down.
  const std::string tooDeep = "{\"d\":" + std::string(kMiB / 2, '[') + std::string(kMiB / 2, ']') + "}";
  const auto t0 = threadTime();
  auto refused = LenientObject::parse(tooDeep);
  EXPECT_LT(threadTime() - t0, std::chrono::milliseconds(400));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "exceeded max depth");
  // The outer object and 9,999 arrays make 10,000 levels, which must still parse.
  EXPECT_TRUE(LenientObject::parse("{\"d\":" + std::string(9999, '[') + std::string(9999, ']') + "}"));
}

TEST(LenientObject, KeepsMembersInTheirOrderWithTheLastValueOfARepeatedKey) {
  auto obj = LenientObject::parse(R"({"payload":{"z":1,"a":2,"z":3,"m":{"y":1,"b":2}},"n":[1,{"q":0}]})");
  ASSERT_TRUE(obj);
  OrderedJson payload;
  ASSERT_TRUE(obj->readObject("payload", payload));
  // The repeated z keeps its first place but takes its last value, 3, and the nested object keeps
  // y before b instead of being sorted.
  EXPECT_EQ(payload.dump(), R"({"z":3,"a":2,"m":{"y":1,"b":2}})");
  ASSERT_NE(obj->find("N"), nullptr);
  EXPECT_EQ(obj->find("n")->dump(), R"([1,{"q":0}])");
}

}  // namespace
}  // namespace quorvel
