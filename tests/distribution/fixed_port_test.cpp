/*
 * Pins down how a distribution build gets a port that stays the same from one build to the next.
 * The app and its identifier yield a repeatable list of candidate ports; the resolver walks that
 * list, passes over ports reserved under other keys, probes the rest and stores the first free one
 * in the catalogue's configuration. Later builds read the reservation back and skip the probe. The
 * resolver tests put FakeProbe in place of real sockets, so the test decides which ports are busy
 * and can check which ones were asked.
 */
#include "distribution/fixed_port.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/http_engine.h"
#include "tests/distribution/catalogue_fixture.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

using DistributionPortTest = CatalogueTest;

// A probe that reports the ports of `busy` taken and records every port asked.
struct FakeProbe {
  std::set<int> busy;
  std::vector<int> asked;
  // The returned function holds `this`, so the probe object must outlive it and stay in place.
  // Changes made to `busy` later are seen by the next call.
  DistributionPortProbe fn() {
    return [this](int port) -> Status {
      asked.push_back(port);
      if (busy.count(port)) return fail("listen tcp 127.0.0.1:" + std::to_string(port) + ": Address already in use");
      return ok();
    };
  }
};

TEST(DistributionPortCandidates, DistinctInOrderFromTheDigest) {
  const auto list = distributionPortCandidates("demo", "ABC", 2);
  EXPECT_EQ(list, (std::vector<int>{58095, 51287}));
  // A count of 0 still yields one candidate.
  EXPECT_EQ(distributionPortCandidates("demo", "", 0), std::vector<int>{51438});
  const auto many = distributionPortCandidates("demo", "ABC", kDistributionPortCandidateCount);
  EXPECT_EQ(many.size(), static_cast<size_t>(kDistributionPortCandidateCount));
  // The set drops repeats, so equal sizes prove that no port is offered twice.
  EXPECT_EQ(std::set<int>(many.begin(), many.end()).size(), many.size());
  for (int port : many) {
    EXPECT_GE(port, 50000);
    EXPECT_LE(port, 61999);
  }
}

TEST(DistributionPortAssignmentKey, NormalisedAppAndUpperCaseIdentifier) {
  // Spellings that mean the same app must reach one reservation: the app part is lower-cased with
  // its space turned into a hyphen, the identifier is trimmed and upper-cased. "Demo" with "ab12"
  // and "demo" with " AB12 " both give demo|AB12.
  const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
      {{"Demo", "ab12"}, "demo|AB12"},
      {{"demo", " AB12 "}, "demo|AB12"},
      {{"Minha Loja", ""}, "minha-loja|"},
      {{"", "x"}, "app|X"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(distributionPortAssignmentKey(in.first, in.second), want) << in.first;
}

TEST(DistributionPortProbe, FreeAndTakenPorts) {
  // Port 0 lets the kernel pick a free port, so the test cannot clash with a service already
  // running on the machine.
  auto taken = listenLoopback(0);
  ASSERT_TRUE(taken);
  const int port = boundPort(taken->get());
  auto busy = distributionPortProbe(port);
  ASSERT_FALSE(busy);
  EXPECT_NE(busy.error().text().find("listen tcp 127.0.0.1:" + std::to_string(port)), std::string::npos);
  // Gives up the listener; the same port number must then probe as free.
  taken = UniqueFd();
  EXPECT_TRUE(distributionPortProbe(port));
}

TEST_F(DistributionPortTest, FirstFreeCandidateIsReservedAndKeptWhileBusy) {
  FakeProbe probe;
  // The candidates for this pair begin 58095, 51287. With the first one busy the second is taken
  // and stored.
  probe.busy = {58095};
  auto first = resolveDistributionBuildPort(db, "demo", "ABC", probe.fn());
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, 51287);
  EXPECT_EQ(*db.getConfig("distribution_port", "demo|ABC"), "51287");

  // The second build reuses the reservation without probing, busy or not.
  probe.busy.insert(51287);
  probe.asked.clear();
  auto second = resolveDistributionBuildPort(db, "demo", "ABC", probe.fn());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 51287);
  EXPECT_TRUE(probe.asked.empty());

  // ab12 and AB12 share a key and so a reservation.
  ASSERT_TRUE(resolveDistributionBuildPort(db, "Demo", "ab12", probe.fn()));
  probe.asked.clear();
  EXPECT_EQ(*resolveDistributionBuildPort(db, "demo", "AB12", probe.fn()), *assignedDistributionPort(db, "demo", "ab12"));
  EXPECT_TRUE(probe.asked.empty());
}

TEST_F(DistributionPortTest, CandidateHeldByAnotherKeyIsNeverProbed) {
  // Reserves the first candidate under a foreign key. The probe would call it free, so only the
  // reservation can rule it out.
  ASSERT_TRUE(db.setConfig("distribution_port", "outro|X", "58095"));
  FakeProbe probe;
  auto port = resolveDistributionBuildPort(db, "demo", "ABC", probe.fn());
  ASSERT_TRUE(port);
  EXPECT_EQ(*port, 51287);
  EXPECT_EQ(probe.asked, std::vector<int>{51287});
  // The map runs from a port to the key that holds it.
  auto held = assignedDistributionPorts(db);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->at(58095), "outro|X");
  EXPECT_EQ(held->at(51287), "demo|ABC");
}

TEST_F(DistributionPortTest, StoredValueThatIsNoPortCountsAsNone) {
  // Each round overwrites the port saved by the round before, so the resolver starts from a bad
  // value every time and must replace it with the first candidate. 70000 lies above the highest
  // port, 65535, and "12x" shows that trailing text is not simply cut off.
  for (const char* stored : {"abc", "0", "-5", "  ", "70000", "12x"}) {
    ASSERT_TRUE(db.setConfig("distribution_port", "demo|ABC", stored));
    EXPECT_EQ(*assignedDistributionPort(db, "demo", "ABC"), 0) << stored;
    FakeProbe probe;
    auto port = resolveDistributionBuildPort(db, "demo", "ABC", probe.fn());
    ASSERT_TRUE(port) << stored;
    EXPECT_EQ(*port, 58095);
    EXPECT_EQ(*db.getConfig("distribution_port", "demo|ABC"), "58095");
  }
  // Spaces around a valid number are tolerated, unlike the letter in "12x" above.
  ASSERT_TRUE(db.setConfig("distribution_port", "demo|ABC", " 51000 "));
  EXPECT_EQ(*assignedDistributionPort(db, "demo", "ABC"), 51000);
}

TEST_F(DistributionPortTest, NoCandidateLeftFailsInWords) {
  FakeProbe probe;
  for (int port : distributionPortCandidates("demo", "ABC", kDistributionPortCandidateCount)) probe.busy.insert(port);
  auto busy = resolveDistributionBuildPort(db, "demo", "ABC", probe.fn());
  ASSERT_FALSE(busy);
  // The error quotes the failure of the last port tried, so the expected text is built from the
  // probe's own record.
  const int last = probe.asked.back();
  EXPECT_EQ(busy.error().text(), std::string(kNoDistributionPortText) + ": listen tcp 127.0.0.1:" +
                                     std::to_string(last) + ": Address already in use");
  // A failed search must leave no reservation behind, or the next build would reuse it without
  // probing.
  EXPECT_FALSE(db.getConfig("distribution_port", "demo|ABC")->size());

  // Every candidate held by other keys: nothing is probed, the plain text.
  int i = 0;
  // The counter gives each port a key of its own (outro-0|, outro-1| and so on). A shared key
  // would hold just the last port written.
  for (int port : distributionPortCandidates("demo", "ABC", kDistributionPortCandidateCount))
    ASSERT_TRUE(db.setConfig("distribution_port", "outro-" + std::to_string(i++) + "|", std::to_string(port)));
  FakeProbe none;
  auto held = resolveDistributionBuildPort(db, "demo", "ABC", none.fn());
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().text(), kNoDistributionPortText);
  EXPECT_TRUE(none.asked.empty());
}

}  // namespace
}  // namespace quorvel
