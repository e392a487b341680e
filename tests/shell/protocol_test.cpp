#include "shell/protocol.h"

#include <gtest/gtest.h>

#include "shell/front_end_scheme.h"

namespace quorvel::webhost {
namespace {

TEST(MessageReader, HandsOutWholeLinesAcrossChunks) {
  MessageReader r;
  r.feed(R"({"type":"a","n":1})" "\n" R"({"type":"b",)");
  auto first = r.next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((**first)["n"], 1);
  auto partial = r.next();
  ASSERT_TRUE(partial);
  EXPECT_FALSE(*partial);
  r.feed(R"("s":"x\ny"})" "\n");
  auto second = r.next();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((**second)["s"], "x\ny");
  EXPECT_EQ(encodeMessage(**second).find('\n'), encodeMessage(**second).size() - 1);
}

TEST(MessageReader, RefusesMalformedMessagesForGood) {
  const char* cases[] = {"{nope\n", "[1,2]\n", "{\"n\":1}\n", "{\"type\":3}\n"};
  for (const char* bad : cases) {
    MessageReader r;
    r.feed(bad);
    EXPECT_FALSE(r.next()) << bad;
    r.feed("{\"type\":\"ok\"}\n");
    EXPECT_FALSE(r.next()) << bad;
  }
}

TEST(CheckHello, AcceptsOnlyTheSameProtocolVersion) {
  EXPECT_TRUE(checkHello({{"type", "hello"}, {"v", kProtocolVersion}}));
  EXPECT_EQ(checkHello({{"type", "hello"}, {"v", kProtocolVersion + 1}}).error().text(),
            "versão de protocolo incompatível: 2");
  EXPECT_FALSE(checkHello({{"type", "request"}, {"v", kProtocolVersion}}));
  EXPECT_FALSE(checkHello({{"type", "hello"}}));
}

TEST(FrontEndScheme, ServesOnlyFilesInsideTheFrontEnd) {
  const std::pair<const char*, bool> cases[] = {
      {"quorvel://app/", true},                  // index (or the placeholder)
      {"quorvel://app/index.html?x=1#top", true},
      {"quorvel://app/../core/main.cpp", false},
      {"quorvel://app/assets/%2e%2e/%2e%2e/x", false},
      {"quorvel://app//etc/passwd", false},
      {"quorvel://app/assets\\..\\x", false},
      {"quorvel://other/index.html", false},
      {"http://127.0.0.1:49219/index.html", false},
      {"quorvel://app/missing.js", false},
  };
  for (auto [uri, served] : cases) EXPECT_EQ(frontEndFileFor(uri).has_value(), served) << uri;
  auto index = frontEndFileFor("quorvel://app/index.html");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->mimeType, "text/html");
}

}  // namespace
}  // namespace quorvel::webhost
