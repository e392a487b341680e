// The page channel's gate: which messages of a page reach the window's
// process (the secret, the size, the rate), without a display.
#include "shell/page_channel.h"

#include <gtest/gtest.h>

namespace quorvel::webhost {
namespace {

using namespace std::chrono_literals;
using Clock = PageChannelGate::Clock;
using V = PageChannelGate::Verdict;

constexpr std::size_t kMiB = std::size_t{1} << 20;

TEST(PageChannelGate, OnlyTheSecretOpensIt) {
  PageChannelGate closed;
  EXPECT_FALSE(closed.open());
  EXPECT_EQ(closed.admit("", 1, Clock::now()), V::wrongSecret);

  PageChannelGate gate("internal-browser:message", "0123456789abcdef0123");
  const std::pair<std::string_view, V> cases[] = {
      {"0123456789abcdef0123", V::pass},
      {"0123456789abcdef0124", V::wrongSecret},
      {"0123456789abcdef012", V::wrongSecret},
      {"0123456789abcdef01234", V::wrongSecret},
      {"", V::wrongSecret},
  };
  for (auto [secret, want] : cases) EXPECT_EQ(gate.admit(secret, 10, Clock::now()), want) << secret;
  EXPECT_EQ(gate.dropped(), 4u);
  // An empty secret given by the window's process opens nothing.
  EXPECT_FALSE(PageChannelGate("e", "").open());
  EXPECT_EQ(PageChannelGate("e", "").admit("", 1, Clock::now()), V::wrongSecret);
}

TEST(PageChannelGate, TakesTheLargestMessageOfTheBridgeRouteAndNoMore) {
  PageChannelGate gate("e", "s");
  const auto now = Clock::now();
  EXPECT_EQ(gate.admit("s", 64 * kMiB, now), V::pass);
  EXPECT_EQ(gate.admit("s", 64 * kMiB + 1, now), V::tooLarge);
  // A capture piece, far below it.
  EXPECT_EQ(gate.admit("s", 3 * 262144, now), V::pass);
}

TEST(PageChannelGate, ACaptureAtItsLargestPassesWhole) {
  // Two fields of 128 MiB in pieces of 262,144 characters of three bytes,
  // all sent at once, then the capture message.
  PageChannelGate gate("e", "s");
  const auto now = Clock::now();
  const std::size_t piece = 3 * 262144;
  std::size_t sent = 0;
  int refused = 0;
  while (sent < 256 * kMiB) {
    refused += gate.admit("s", piece, now) != V::pass;
    sent += piece;
  }
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(gate.admit("s", 400 * 1024, now), V::pass);
}

TEST(PageChannelGate, AFloodIsHeldToTheRateAndTheBudgetComesBack) {
  PageChannelLimits limits{.largestMessage = 1000, .burstMessages = 10, .messagesPerSecond = 100,
                           .burstBytes = 5000, .bytesPerSecond = 1000};
  PageChannelGate gate("e", "s", limits);
  const auto t0 = Clock::now();
  int passed = 0;
  for (int i = 0; i < 1000; ++i) passed += gate.admit("s", 1, t0) == V::pass;
  EXPECT_EQ(passed, 10);
  EXPECT_EQ(gate.admit("s", 1, t0), V::tooFast);
  // 50 ms later five more messages are due, and no more.
  passed = 0;
  for (int i = 0; i < 100; ++i) passed += gate.admit("s", 1, t0 + 50ms) == V::pass;
  EXPECT_EQ(passed, 5);
  // Bytes the same way: the burst, then the refill.
  PageChannelGate bytes("e", "s", limits);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(bytes.admit("s", 1000, t0), V::pass) << i;
  EXPECT_EQ(bytes.admit("s", 1000, t0), V::tooFast);
  EXPECT_EQ(bytes.admit("s", 1000, t0 + 500ms), V::tooFast);
  EXPECT_EQ(bytes.admit("s", 1000, t0 + 1001ms), V::pass);
  // A refused message takes nothing from the budgets; a clock that steps
  // back gives nothing.
  EXPECT_EQ(bytes.admit("s", 1000, t0), V::tooFast);
  EXPECT_EQ(bytes.admit("s", 2, t0 + 1001ms), V::tooFast);  // out of bytes, not of messages
}

}  // namespace
}  // namespace quorvel::webhost
