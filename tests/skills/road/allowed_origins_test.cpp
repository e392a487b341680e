/*
 * Checks how the origin of a web page is turned into the apps it may act for. Each test builds an
 * AllowedOrigins from callbacks that list remote apps and data servers, then asks judge about
 * single origins. One test fixes how origins are compared; the others count callback calls to show
 * when the lists are read again.
 */
#include "skills/road/allowed_origins.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvel {
namespace {

TEST(AllowedOrigins, EverySiteActsOnlyForItsOwnApps) {
  AllowedOrigins origins({
      .remoteApps =
          [] {
            return std::vector<RemoteAppOrigin>{{"Painel", "https://Painel.example.com:443/app/"},
                                                {"vendas", "https://painel.example.com/vendas"},
                                                {"quebrado", "mailto:x@example.com"}};
          },
      .dataServerOrigins =
          [] {
            // "nada" has no scheme or host, so like the mailto entry above it gives no origin to
            // match.
            return std::vector<PageOrigin>{{"http://127.0.0.1:8123/", "loja"}, {"nada", "outro"}, {"http://127.0.0.1:8125", ""}};
          },
      .version = {},
  });
  const struct {
    const char* origin;
    bool allowed;
    std::vector<std::string> only;
  } cases[] = {
      {"http://127.0.0.1:8123", true, {"loja"}},
      {" HTTP://127.0.0.1:8123 ", true, {"loja"}},
      {"http://127.0.0.1:8125", false, {}},  // a server of no app acts for none
      {"https://painel.example.com", true, {"painel", "vendas"}},
      {"https://painel.example.com:8443", false, {}},
      {"http://127.0.0.1:8124", false, {}},
      {"null", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    auto access = origins.judge(c.origin);
    EXPECT_EQ(access.allowed, c.allowed) << c.origin;
    EXPECT_EQ(access.onlyAppIDs, c.only) << c.origin;
  }
}

// The table is built again only when its sources say they changed.
TEST(AllowedOrigins, ReadsTheListsOnlyWhenTheirVersionMoves) {
  std::atomic<int> reads{0};
  std::atomic<std::uint64_t> version{1};
  // Captured by reference, so later edits reach the source at once but the table only after a new
  // read.
  std::vector<RemoteAppOrigin> apps{{"painel", "https://painel.example.com/"}};
  AllowedOrigins origins({
      .remoteApps =
          [&] {
            ++reads;
            return apps;
          },
      .dataServerOrigins = {},
      .version = [&] { return version.load(); },
  });
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(origins.judge("https://painel.example.com").allowed);
  EXPECT_EQ(reads, 1);
  apps.push_back({"novo", "https://novo.example.com/"});
  EXPECT_FALSE(origins.judge("https://novo.example.com").allowed);  // not told yet
  version = 2;
  EXPECT_TRUE(origins.judge("https://novo.example.com").allowed);
  EXPECT_EQ(reads, 2);
  apps.clear();
  // The version is still 2 here, so only invalidate can cause the third read.
  origins.invalidate();
  EXPECT_FALSE(origins.judge("https://painel.example.com").allowed);
  EXPECT_EQ(reads, 3);
}

TEST(AllowedOrigins, WithoutAVersionEveryJudgementReadsTheLists) {
  std::atomic<int> reads{0};
  // An empty version callback gives no sign of change, so two judgements cost two reads.
  AllowedOrigins origins({.remoteApps = {},
                          .dataServerOrigins =
                              [&] {
                                ++reads;
                                return std::vector<PageOrigin>{};
                              },
                          .version = {}});
  origins.judge("http://a.example");
  origins.judge("http://a.example");
  EXPECT_EQ(reads, 2);
}

}  // namespace
}  // namespace quorvel
